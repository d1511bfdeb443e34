/*
 * Turns one STK500v2 command body into its answer body while acting on a simulated target in
 * simulated time. programmer_handle moves the clock to the command's start and picks a handler by
 * the first byte; a handler that reads further fields checks the body length first, drives the
 * target, and appends status and data with message_put. Delays and polls only advance now_ns, so a
 * wait in one command pushes back the commands after it. The address counter and the two
 * extended-address flags also outlive a command: load_address sets them, and consecutive reads or
 * writes carry on from there.
 */
#include "programmer.h"

#include <algorithm>

#include "clock.h"
#include "instructions.h"

namespace {

constexpr std::array<std::uint8_t, 8> stk500_name{'S', 'T', 'K', '5', '0', '0', '_', '2'};
constexpr std::array<std::uint8_t, 8> avrisp_name{'A', 'V', 'R', 'I', 'S', 'P', '_', '2'};
// The largest byte count one read or program command may carry.
constexpr std::size_t max_data_bytes = 256;

// Flash is addressed in 16-bit words, with H_BIT in the instruction picking the high byte; EEPROM
// is addressed in bytes. The handlers below branch on this for addressing, for polling and for
// when the counter advances.
enum class memory { flash, eeprom };

void answer_status(message_t &answer, std::uint8_t id, std::uint8_t status)
{
    message_put(answer, id);
    message_put(answer, status);
}

// Moves the simulated clock only; nothing sleeps. The count is widened to 64 bits before it is
// multiplied.
void wait_ms(programmer_t &programmer, unsigned ms)
{
    programmer.now_ns += static_cast<std::int64_t>(ms) * ns_per_ms;
}

// Sends one four-byte instruction at the current simulated time and returns the four bytes clocked
// back. It leaves now_ns alone, so a caller that must let the chip finish has to wait or poll
// itself.
std::array<std::uint8_t, 4> execute(programmer_t &programmer, std::uint8_t b1, std::uint8_t b2,
                                    std::uint8_t b3, std::uint8_t b4)
{
    return target_execute(programmer.target, {b1, b2, b3, b4}, programmer.now_ns);
}

// Repeats `instruction` until the byte it returns at position 4, masked with `mask`, differs
// from `busy`; false when the poll time-out passes first.
bool poll(programmer_t &programmer, const std::array<std::uint8_t, 4> &instruction,
          std::uint8_t mask, std::uint8_t busy)
{
    const std::int64_t deadline = programmer.now_ns + poll_timeout_ns;
    for (;;) {
        const std::int64_t now = programmer.now_ns;
        std::uint8_t value = target_execute(programmer.target, instruction, now)[3];
        if ((value & mask) != busy)
            return true;
        // The test comes after the read, so a value that turns good exactly at the deadline still
        // counts as success.
        if (now >= deadline)
            return false;
        // A busy chip settles at a known time; a value that stays as it is will never change,
        // and a real programmer would poll it until the time-out.
        std::int64_t next = deadline;
        // With a write that ends 4 ms from now, the first read sees the busy value, the clock
        // jumps 4 ms, and the second read decides. If the chip is not busy, the clock jumps
        // straight to the deadline for one last read.
        if (target_busy(programmer.target, now))
            next = std::min(deadline, programmer.target.busy_until_ns);
        programmer.now_ns = next;
    }
}

// The mask and the busy value are the same constant, so the chip counts as busy while that bit is
// set in the fourth returned byte.
bool poll_ready(programmer_t &programmer)
{
    return poll(programmer, {POLL_RDY_BSY, 0x00, 0x00, 0x00}, RDY_BSY_BUSY, RDY_BSY_BUSY);
}

// Sends address bits 16 to 23, which the ordinary instructions have no room for, and only when
// they are due. Must run before a flash access, as the chip goes on using the last extended byte
// it was given.
void send_extended_address(programmer_t &programmer)
{
    if (!programmer.extended || !programmer.extended_pending)
        return;
    execute(programmer, LOAD_EXTENDED_ADDRESS, 0x00,
            static_cast<std::uint8_t>(programmer.address >> 16), 0x00);
    programmer.extended_pending = false;
}

// Steps the counter by one word or byte and keeps bit 31 out of it. Going from 0xFFFF to 0x10000
// clears the low 16 bits, which marks a new extended address as due. It is only marked here, not
// sent, so a page write that follows the last byte of a segment still goes to the old segment.
void advance_address(programmer_t &programmer)
{
    programmer.address = (programmer.address + 1) & ~ADDRESS_EXTENDED_FLAG;
    if (programmer.extended && (programmer.address & 0xFFFF) == 0)
        programmer.extended_pending = true;
}

// Bits 16 and up are dropped here; for flash they travel through send_extended_address instead.
std::uint8_t address_high(std::uint32_t address)
{
    return static_cast<std::uint8_t>(address >> 8);
}

std::uint8_t address_low(std::uint32_t address)
{
    return static_cast<std::uint8_t>(address);
}

// Waits for a write by the method of `mode`: value polling at the given instruction when
// possible, else RDY/BSY polling, else the timed delay. Returns the answer status.
std::uint8_t wait_for_write(programmer_t &programmer, bool value_poll, bool ready_poll,
                            bool can_value_poll, const std::array<std::uint8_t, 4> &read,
                            std::uint8_t poll_value, unsigned delay_ms)
{
    // Value polling is skipped when the data cannot show the end of the write, even if the mode
    // asks for it; the next method then takes over. The two polls report different time-out codes,
    // while the timed delay cannot fail.
    if (value_poll && can_value_poll)
        return poll(programmer, read, 0xFF, poll_value) ? STATUS_CMD_OK : STATUS_CMD_TOUT;
    if (ready_poll)
        return poll_ready(programmer) ? STATUS_CMD_OK : STATUS_RDY_BSY_TOUT;
    wait_ms(programmer, delay_ms);
    return STATUS_CMD_OK;
}

// The read instruction that polls byte `index` of data written from word/byte `start`.
std::array<std::uint8_t, 4> poll_instruction(memory kind, std::uint8_t read_command,
                                             std::uint32_t start, std::size_t index)
{
    // For flash, index 5 from word 0x100 gives word 0x102 with H_BIT set, the high byte. For
    // EEPROM the same index from byte 0x100 gives byte 0x105.
    std::uint32_t address = start;
    std::uint8_t command = read_command;
    if (kind == memory::flash) {
        address += static_cast<std::uint32_t>(index / 2);
        if (index % 2 == 1)
            command |= H_BIT;
    } else {
        address += static_cast<std::uint32_t>(index);
    }
    return {command, address_high(address), address_low(address), 0x00};
}

// Tells whether reading `value` back can prove that a write has ended. A byte equal to the value
// the chip shows while busy looks the same before and after, so polling it would run into the
// time-out. EEPROM has two such values to avoid, flash only poll1.
bool pollable(memory kind, std::uint8_t value, std::uint8_t poll1, std::uint8_t poll2)
{
    if (kind == memory::flash)
        return value != poll1;
    return value != poll1 && value != poll2;
}

// The answer is 11 bytes: id, status, the name length 8, and the eight characters without a
// terminator.
void sign_on(programmer_t &programmer, message_t &answer)
{
    programmer.signons++;
    answer_status(answer, CMD_SIGN_ON, STATUS_CMD_OK);
    const auto &name = programmer.avrisp ? avrisp_name : stk500_name;
    message_put(answer, static_cast<std::uint8_t>(name.size()));
    for (std::uint8_t c : name)
        message_put(answer, c);
}

void set_parameter(programmer_t &programmer, std::span<const std::uint8_t> body,
                   message_t &answer)
{
    // The length test comes first, so body[1] and body[2] are read only when they exist. A refused
    // request leaves the stored value as it was.
    const parameter_info_t *info = body.size() >= 3 ? parameter_find(body[1]) : nullptr;
    if (info == nullptr || !info->writable || (info->stk500_only && programmer.avrisp)) {
        answer_status(answer, CMD_SET_PARAMETER, STATUS_CMD_FAILED);
        return;
    }
    programmer.parameters[info->id] = body[2];
    answer_status(answer, CMD_SET_PARAMETER, STATUS_CMD_OK);
}

void get_parameter(programmer_t &programmer, std::span<const std::uint8_t> body,
                   message_t &answer)
{
    // Unlike setting, reading ignores `writable`: a read-only parameter is answered, and only an
    // unknown id or one closed to an AVRISP is refused.
    const parameter_info_t *info = body.size() >= 2 ? parameter_find(body[1]) : nullptr;
    if (info == nullptr || (info->stk500_only && programmer.avrisp)) {
        answer_status(answer, CMD_GET_PARAMETER, STATUS_CMD_FAILED);
        return;
    }
    answer_status(answer, CMD_GET_PARAMETER, STATUS_CMD_OK);
    message_put(answer, programmer.parameters[info->id]);
}

void load_address(programmer_t &programmer, std::span<const std::uint8_t> body,
                  message_t &answer)
{
    if (body.size() < 5) {
        answer_status(answer, CMD_LOAD_ADDRESS, STATUS_CMD_FAILED);
        return;
    }
    // The address arrives with its most significant byte first. The bytes 80 01 00 00 give word
    // address 0x10000 with extended addressing on, and the next flash access first sends the
    // extended byte 0x01.
    std::uint32_t address = (static_cast<std::uint32_t>(body[1]) << 24) |
                            (static_cast<std::uint32_t>(body[2]) << 16) |
                            (static_cast<std::uint32_t>(body[3]) << 8) | body[4];
    programmer.extended = (address & ADDRESS_EXTENDED_FLAG) != 0;
    // Marked as due on each load, even if the segment is the same as before, so the chip's
    // extended byte does not depend on earlier commands.
    programmer.extended_pending = programmer.extended;
    programmer.address = address & ~ADDRESS_EXTENDED_FLAG;
    answer_status(answer, CMD_LOAD_ADDRESS, STATUS_CMD_OK);
}

// Body: id, timeout, stabDelay, cmdexeDelay, synchLoops, byteDelay, pollValue, pollIndex,
// cmd1..cmd4.
void enter_progmode(programmer_t &programmer, std::span<const std::uint8_t> body,
                    message_t &answer)
{
    if (body.size() < 12) {
        answer_status(answer, CMD_ENTER_PROGMODE_ISP, STATUS_CMD_FAILED);
        return;
    }
    std::uint8_t timeout_ms = body[1];
    std::uint8_t stabilise_ms = body[2];
    std::uint8_t execute_ms = body[3];
    // A loop count of 0 still gives one attempt.
    unsigned loops = std::max<unsigned>(body[4], 1);
    std::uint8_t poll_value = body[6];
    std::uint8_t poll_index = body[7];

    // Taken before the stabilising delay, so that delay counts towards the time-out.
    const std::int64_t start = programmer.now_ns;
    target_set_reset(programmer.target, true);
    wait_ms(programmer, stabilise_ms);
    bool in_sync = false;
    for (unsigned attempt = 0; attempt < loops && !in_sync; ++attempt) {
        auto echo = execute(programmer, body[8], body[9], body[10], body[11]);
        wait_ms(programmer, execute_ms);
        // pollIndex counts from 1: with 3, the third returned byte must equal pollValue. With 0 no
        // echo is checked and the first attempt succeeds; an index over 4 never matches, and the
        // range test keeps it from reading past the array.
        in_sync = poll_index == 0 ||
                  (poll_index <= echo.size() && echo[poll_index - 1u] == poll_value);
        // With a time-out of 200 ms, a stabilising delay of 100 ms and 25 ms per attempt, this
        // ends the loop after the fourth attempt, whatever the loop count still allows. An attempt
        // that got in sync just as the time ran out still counts, since in_sync is already set.
        if (programmer.now_ns - start >= static_cast<std::int64_t>(timeout_ms) * ns_per_ms)
            break;
    }
    if (!in_sync) {
        // A failed entry releases reset, so the target is not left held; on success it stays held
        // until leave_progmode.
        target_set_reset(programmer.target, false);
        programmer.in_progmode = false;
        answer_status(answer, CMD_ENTER_PROGMODE_ISP, STATUS_CMD_FAILED);
        return;
    }
    programmer.in_progmode = true;
    answer_status(answer, CMD_ENTER_PROGMODE_ISP, STATUS_CMD_OK);
}

// Body: id, preDelay, postDelay.
void leave_progmode(programmer_t &programmer, std::span<const std::uint8_t> body,
                    message_t &answer)
{
    if (body.size() < 3) {
        answer_status(answer, CMD_LEAVE_PROGMODE_ISP, STATUS_CMD_FAILED);
        return;
    }
    // The first delay passes with reset still held and the second after its release, so swapping
    // these steps would change what the target sees.
    wait_ms(programmer, body[1]);
    target_set_reset(programmer.target, false);
    wait_ms(programmer, body[2]);
    programmer.in_progmode = false;
    answer_status(answer, CMD_LEAVE_PROGMODE_ISP, STATUS_CMD_OK);
}

// Body: id, eraseDelay, pollMethod (0: wait the delay, 1: RDY/BSY polling), cmd1..cmd4.
void chip_erase(programmer_t &programmer, std::span<const std::uint8_t> body, message_t &answer)
{
    if (body.size() < 7) {
        answer_status(answer, CMD_CHIP_ERASE_ISP, STATUS_CMD_FAILED);
        return;
    }
    // The instruction goes out before any waiting, and the clock then moves by the fixed delay or
    // by as long as polling takes. Only polling can turn the status into a time-out.
    execute(programmer, body[3], body[4], body[5], body[6]);
    std::uint8_t status = STATUS_CMD_OK;
    if (body[2] == 0)
        wait_ms(programmer, body[1]);
    else if (!poll_ready(programmer))
        status = STATUS_RDY_BSY_TOUT;
    answer_status(answer, CMD_CHIP_ERASE_ISP, status);
}

// Body: id, NumBytes (2), mode, delay, cmd1 (load / write), cmd2 (write page), cmd3 (read),
// poll1, poll2, data.
void program_memory(programmer_t &programmer, memory kind, std::span<const std::uint8_t> body,
                    message_t &answer)
{
    // Safe to read before the length check, because programmer_handle returns early on an empty
    // body.
    std::uint8_t id = body[0];
    std::size_t count = body.size() >= 3 ? (static_cast<std::size_t>(body[1]) << 8) | body[2] : 0;
    // The count is big-endian, so 01 00 means 256, the largest accepted. The last test makes sure
    // that all the announced data is there before subspan takes it; extra bytes at the end are
    // ignored.
    if (body.size() < 10 || count > max_data_bytes || body.size() < 10 + count) {
        answer_status(answer, id, STATUS_CMD_FAILED);
        return;
    }
    std::uint8_t mode = body[3];
    std::uint8_t delay_ms = body[4];
    std::uint8_t load = body[5];
    std::uint8_t write_page = body[6];
    std::uint8_t read = body[7];
    std::uint8_t poll1 = body[8];
    std::uint8_t poll2 = body[9];
    std::span<const std::uint8_t> data = body.subspan(10, count);

    std::uint8_t status = STATUS_CMD_OK;
    // Kept because the loop moves the counter on, while the page write and its poll need the
    // address where the data began.
    std::uint32_t start = programmer.address;
    bool page_mode = (mode & MODE_PAGE) != 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Checked for each byte, so data that runs over a 64 Ki-word boundary switches segment in
        // the middle of the command.
        if (kind == memory::flash)
            send_extended_address(programmer);
        std::uint32_t address = programmer.address;
        std::uint8_t command = load;
        // Flash data alternates low byte, high byte. From word 0x100, bytes 0 and 1 go to word
        // 0x100 and bytes 2 and 3 to word 0x101.
        if (kind == memory::flash && i % 2 == 1)
            command |= H_BIT;
        execute(programmer, command, address_high(address), address_low(address), data[i]);
        if (!page_mode) {
            // Outside page mode each byte is waited for before the next is sent. `address` is
            // already the byte's own word, so the index is 0 and H_BIT is added by hand; passing
            // `i` would count the offset twice.
            std::array<std::uint8_t, 4> read_back = poll_instruction(kind, read, address, 0);
            if (kind == memory::flash && i % 2 == 1)
                read_back[0] |= H_BIT;
            std::uint8_t word_status = wait_for_write(
                programmer, (mode & MODE_WORD_VALUE_POLL) != 0, (mode & MODE_WORD_RDY_POLL) != 0,
                pollable(kind, data[i], poll1, poll2), read_back, poll1, delay_ms);
            // A later success does not clear an earlier time-out; with several, the last one is
            // reported.
            if (word_status != STATUS_CMD_OK)
                status = word_status;
        }
        // A flash word is complete only after its high byte, so the counter moves on every second
        // byte there and on each byte for EEPROM.
        if (kind == memory::eeprom || i % 2 == 1)
            advance_address(programmer);
    }

    // Without MODE_WRITE_PAGE the bytes are only loaded and the answer is OK at once, so a host
    // can fill one page with several commands and ask for the write in the last.
    if (page_mode && (mode & MODE_WRITE_PAGE) != 0) {
        execute(programmer, write_page, address_high(start), address_low(start), 0x00);
        // Finds the first byte whose read-back can show the end of the page write. In flash data
        // FF FF 12 with poll1 0xFF that is index 2, the low byte of the second word. If no byte
        // qualifies, the index equals the size, value polling is ruled out, and the instruction
        // built below is never sent.
        std::size_t index = 0;
        while (index < data.size() && !pollable(kind, data[index], poll1, poll2))
            ++index;
        status = wait_for_write(programmer, (mode & MODE_PAGE_VALUE_POLL) != 0,
                                (mode & MODE_PAGE_RDY_POLL) != 0, index < data.size(),
                                poll_instruction(kind, read, start, index), poll1, delay_ms);
    }
    answer_status(answer, id, status);
}

// Body: id, NumBytes (2), cmd1 (read instruction).
void read_memory(programmer_t &programmer, memory kind, std::span<const std::uint8_t> body,
                 message_t &answer)
{
    std::uint8_t id = body[0];
    std::size_t count = body.size() >= 3 ? (static_cast<std::size_t>(body[1]) << 8) | body[2] : 0;
    if (body.size() < 4 || count > max_data_bytes) {
        answer_status(answer, id, STATUS_CMD_FAILED);
        return;
    }
    std::uint8_t read = body[3];
    // The first status goes out before any data is read, since nothing after this point can fail.
    // A full read makes 259 bytes: id, status, 256 data bytes and the closing status.
    answer_status(answer, id, STATUS_CMD_OK);
    for (std::size_t i = 0; i < count; ++i) {
        if (kind == memory::flash)
            send_extended_address(programmer);
        std::uint32_t address = programmer.address;
        bool high = kind == memory::flash && i % 2 == 1;
        std::uint8_t command = high ? static_cast<std::uint8_t>(read | H_BIT) : read;
        std::uint8_t value =
            execute(programmer, command, address_high(address), address_low(address), 0x00)[3];
        // This call takes a byte address, so the word address is doubled: the high byte of word
        // 0x10 is 0x21. When it returns true, the byte just read is replaced by 0xFF.
        if (kind == memory::flash &&
            target_take_slow_read(programmer.target, address * 2 + (high ? 1 : 0)))
            value = 0xFF;
        message_put(answer, value);
        if (kind == memory::eeprom || high)
            advance_address(programmer);
    }
    message_put(answer, STATUS_CMD_OK);
}

// Body: id, cmd1..cmd4. Answered as soon as the instruction is clocked out, as a real STK500
// does: waiting out the chip's write time is the host's business.
void program_fuse_or_lock(programmer_t &programmer, std::span<const std::uint8_t> body,
                          message_t &answer)
{
    std::uint8_t id = body[0];
    if (body.size() < 5) {
        answer_status(answer, id, STATUS_CMD_FAILED);
        return;
    }
    // The clock stays where it is, so the host's next command may reach the chip while this write
    // is still running.
    execute(programmer, body[1], body[2], body[3], body[4]);
    answer_status(answer, id, STATUS_CMD_OK);
    message_put(answer, STATUS_CMD_OK);
}

// Body: id, RetAddr (1 to 4: which of the four returned bytes to answer with), cmd1..cmd4.
void read_one_byte(programmer_t &programmer, std::span<const std::uint8_t> body,
                   message_t &answer)
{
    std::uint8_t id = body[0];
    if (body.size() < 6) {
        answer_status(answer, id, STATUS_CMD_FAILED);
        return;
    }
    std::uint8_t position = body[1];
    auto out = execute(programmer, body[2], body[3], body[4], body[5]);
    answer_status(answer, id, STATUS_CMD_OK);
    // Position 0 names no byte; the host uses it when it only wants the instruction done.
    message_put(answer, position >= 1 && position <= out.size() ? out[position - 1u] : 0x00);
    message_put(answer, STATUS_CMD_OK);
}

// Body: id, NumTx, NumRx, RxStartAddr, TxData. Clocks max(NumTx, RxStartAddr + NumRx) bytes,
// 0x00 after the transmit data, and answers with the NumRx bytes from RxStartAddr on.
void spi_multi(programmer_t &programmer, std::span<const std::uint8_t> body, message_t &answer)
{
    // The second test needs body[1], which the first one guarantees. Once both pass, all the
    // transmit data is present.
    if (body.size() < 4 || body.size() < 4u + body[1]) {
        answer_status(answer, CMD_SPI_MULTI, STATUS_CMD_FAILED);
        return;
    }
    std::size_t transmit = body[1];
    std::size_t receive = body[2];
    std::size_t receive_start = body[3];
    // Four bytes to send and one to receive from position 4 make five transfers, the last sending
    // 0x00. Going byte by byte, rather than through execute, allows lengths that are not a
    // multiple of four.
    std::size_t total = std::max(transmit, receive_start + receive);
    answer_status(answer, CMD_SPI_MULTI, STATUS_CMD_OK);
    for (std::size_t k = 0; k < total; ++k) {
        std::uint8_t mosi = k < transmit ? body[4 + k] : 0x00;
        std::uint8_t miso = target_transfer(programmer.target, mosi, programmer.now_ns);
        if (k >= receive_start && k < receive_start + receive)
            message_put(answer, miso);
    }
    message_put(answer, STATUS_CMD_OK);
}

}  // namespace

void message_put(message_t &message, std::uint8_t byte)
{
    if (message.size < message.bytes.size())
        message.bytes[message.size++] = byte;
}

// The pointer refers to the constant table, so it stays valid for the whole run and callers need
// not copy the entry.
const parameter_info_t *parameter_find(std::uint8_t id)
{
    for (const parameter_info_t &info : parameter_table)
        if (info.id == id)
            return &info;
    return nullptr;
}

void programmer_init(programmer_t &programmer, bool avrisp,
                     const std::array<std::uint8_t, 256> &parameters,
                     const std::array<bool, 256> &parameter_set)
{
    programmer.avrisp = avrisp;
    programmer.parameters.fill(0);
    // Only ids in the table take a given value; one marked in `parameter_set` but absent from the
    // table stays 0. The target is not touched here.
    for (const parameter_info_t &info : parameter_table)
        programmer.parameters[info.id] = parameter_set[info.id] ? parameters[info.id]
                                                                : info.initial;
    programmer.address = 0;
    programmer.extended = false;
    programmer.extended_pending = false;
    programmer.in_progmode = false;
    programmer.signons = 0;
    programmer.now_ns = 0;
}

void programmer_handle(programmer_t &programmer, std::span<const std::uint8_t> body,
                       message_t &answer, std::int64_t start_ns)
{
    // If the last command ended at 5 ms and this one arrives at 3 ms, it starts at 5 ms; if it
    // arrives at 8 ms, it starts at 8 ms.
    programmer.now_ns = std::max(programmer.now_ns, start_ns);
    // Cleared first, so the caller can reuse one message_t, and an empty body yields an empty
    // answer.
    answer.size = 0;
    if (body.empty())
        return;
    switch (body[0]) {
    case CMD_SIGN_ON:
        sign_on(programmer, answer);
        return;
    case CMD_SET_PARAMETER:
        set_parameter(programmer, body, answer);
        return;
    case CMD_GET_PARAMETER:
        get_parameter(programmer, body, answer);
        return;
    case CMD_LOAD_ADDRESS:
        load_address(programmer, body, answer);
        return;
    case CMD_ENTER_PROGMODE_ISP:
        enter_progmode(programmer, body, answer);
        return;
    case CMD_LEAVE_PROGMODE_ISP:
        leave_progmode(programmer, body, answer);
        return;
    case CMD_CHIP_ERASE_ISP:
        chip_erase(programmer, body, answer);
        return;
    case CMD_PROGRAM_FLASH_ISP:
        program_memory(programmer, memory::flash, body, answer);
        return;
    case CMD_READ_FLASH_ISP:
        read_memory(programmer, memory::flash, body, answer);
        return;
    case CMD_PROGRAM_EEPROM_ISP:
        program_memory(programmer, memory::eeprom, body, answer);
        return;
    case CMD_READ_EEPROM_ISP:
        read_memory(programmer, memory::eeprom, body, answer);
        return;
    case CMD_PROGRAM_FUSE_ISP:
    case CMD_PROGRAM_LOCK_ISP:
        program_fuse_or_lock(programmer, body, answer);
        return;
    case CMD_READ_FUSE_ISP:
    case CMD_READ_LOCK_ISP:
    case CMD_READ_SIGNATURE_ISP:
    case CMD_READ_OSCCAL_ISP:
        read_one_byte(programmer, body, answer);
        return;
    case CMD_SPI_MULTI:
        spi_multi(programmer, body, answer);
        return;
    default:
        answer_status(answer, body[0], STATUS_CMD_UNKNOWN);
        return;
    }
}
