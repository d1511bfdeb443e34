#include "target.h"

#include <algorithm>
#include <utility>

#include "instructions.h"

namespace {

// The lock bits by chip. The ATmega128 and its kind take them from byte 4 of Write Lock Bits
// (`11ii iiii`: boot lock bits 5:2, LB2 bit 1, LB1 bit 0) and read them back at the same places
// (`xxii iiii`). The ATmega103 and ATmega603 take LB1 and LB2 from byte 2 (`1111 1211`: bits 1
// and 2, bytes 3 and 4 don't care) and read them back at bits 2:1 (`xxxx x21x`); they have no
// boot lock bits. A 0 programs a bit; the bits a chip does not have read 1.
constexpr lock_layout_t lock_in_byte4{3, 0x3F, 0x01, 0x02};
constexpr lock_layout_t lock_in_byte2{1, 0x06, 0x02, 0x04};

constexpr chip_model_t atmega128_model{.lock = lock_in_byte4};
// Read Lock Bits is `0101 1000 xxxx xxxx`: byte 2 is not looked at. The fuse instructions are
// left as the ATmega128's. These are slow chips: a fuse or lock write keeps one busy for 56 ms,
// where an ATmega128 takes 4.5 ms.
constexpr chip_model_t atmega103_model{
    .lock = lock_in_byte2, .lock_read_needs_byte2 = false, .fuse_write_ns = 56'000'000};
// Serial programming knows neither fuses nor a lock read on these: such instructions pass
// through the shift register like any other the chip does not know. Their lock bits are kept
// as the ATmega128's.
constexpr chip_model_t classic_model{
    .lock = lock_in_byte4, .reads_lock = false, .has_fuses = false};

struct chip_row_t {
    std::uint8_t family;   // signature byte 1
    bool whole_family;     // any part number
    std::uint8_t part;     // signature byte 2
    chip_model_t model;
};

// Every signature not listed is a chip of the ATmega128's kind.
constexpr std::array<chip_row_t, 7> chip_rows{{
    {0x01, true, 0x00, atmega103_model},    // the oldest ATmega103s, and a locked part's 00 01 02
    {0x96, false, 0x01, atmega103_model},   // ATmega603
    {0x97, false, 0x01, atmega103_model},   // ATmega103
    {0x90, false, 0x01, classic_model},     // AT90S1200
    {0x91, false, 0x01, classic_model},     // AT90S2313
    {0x92, false, 0x01, classic_model},     // AT90S4414
    {0x93, false, 0x01, classic_model},     // AT90S8515
}};

// High fuse bit 3, EESAVE: programmed (0), the chip erase leaves the EEPROM alone.
constexpr std::uint8_t fuse_high_eesave = 0x08;

// What a flash read returns while a write is in progress: 0xFF on a chip with pages; 0x7F on
// the older chips without, which hosts poll with 0x7F accordingly.
constexpr std::uint8_t flash_busy_paged = 0xFF;
constexpr std::uint8_t flash_busy_unpaged = 0x7F;

constexpr std::array<std::uint8_t, 3> protected_signature_bytes{0x00, 0x01, 0x02};

bool write_protected(const target_t &target)
{
    const lock_layout_t &layout = target.model.lock;
    return (target.lock & layout.lb1) == 0 || (target.lock & layout.lb2) == 0;
}

bool read_protected(const target_t &target)
{
    return (target.lock & target.model.lock.lb2) == 0;
}

// What a read-protected chip returns instead of its memory: a fixed scramble of the address,
// so that neither the data nor an erased 0xFF can be mistaken for a good read.
std::uint8_t protected_read(std::uint32_t address)
{
    return static_cast<std::uint8_t>((address * 0x9Du + 0x3Bu) ^ (address >> 8));
}

std::uint32_t flash_word(const target_t &target, std::uint8_t high, std::uint8_t low)
{
    std::uint32_t words = target.config.flash_size / 2;
    std::uint32_t word = (static_cast<std::uint32_t>(high) << 8) | low;
    if (words > 0x10000)
        word |= static_cast<std::uint32_t>(target.extended_address) << 16;
    return word % words;
}

std::uint32_t eeprom_address(const target_t &target, std::uint8_t high, std::uint8_t low)
{
    std::uint32_t address = (static_cast<std::uint32_t>(high) << 8) | low;
    return address % target.config.eeprom_size;
}

void apply_stuck_bits(target_t &target)
{
    for (const stuck_bit_t &bit : target.faults.stuck)
        if (bit.address < target.flash.size())
            target.flash[bit.address] |= bit.mask;
}

void arm_slow_byte(target_t &target, std::uint32_t first, std::uint32_t count)
{
    if (target.faults.slow && target.faults.slow_address >= first &&
        target.faults.slow_address < first + count)
        target.slow_reads_left = target.faults.slow_reads;
}

void start_busy(target_t &target, std::int64_t now_ns, std::int64_t duration_ns)
{
    target.busy_until_ns = now_ns + duration_ns;
}

const std::uint8_t &config_value(const target_t &target, config_byte which)
{
    switch (which) {
    case config_byte::fuse_low: return target.fuse_low;
    case config_byte::fuse_high: return target.fuse_high;
    case config_byte::fuse_extended: return target.fuse_extended;
    case config_byte::lock: return target.lock;
    }
    return target.lock;
}

std::uint8_t &config_value(target_t &target, config_byte which)
{
    return const_cast<std::uint8_t &>(config_value(std::as_const(target), which));
}

std::uint8_t fixed_bits(const chip_faults_t &faults, config_byte which)
{
    switch (which) {
    case config_byte::fuse_low: return faults.fixed_fuse_low;
    case config_byte::fuse_high: return faults.fixed_fuse_high;
    case config_byte::fuse_extended: return faults.fixed_fuse_extended;
    case config_byte::lock: return faults.fixed_lock;
    }
    return 0;
}

// The byte takes its new value only when the write time is over; reads until then see the old.
void start_config_write(target_t &target, config_byte which, std::uint8_t value,
                        std::int64_t now_ns)
{
    target.write_pending = true;
    target.pending_byte = which;
    target.pending_value = value | fixed_bits(target.faults, which);
    start_busy(target, now_ns, target.config.fuse_write_ns);
}

void ignore(target_t &target, const std::array<std::uint8_t, 4> &in, std::int64_t now_ns,
            bool busy)
{
    if (busy)
        target.counters.ignored_while_busy++;
    target.ignored.push_back({in, now_ns, busy});
}

// Programming Enable and Chip Erase ---------------------------------------------------------------

void chip_erase(target_t &target, std::int64_t now_ns)
{
    std::fill(target.flash.begin(), target.flash.end(), 0xFF);
    if ((target.fuse_high & fuse_high_eesave) != 0)
        std::fill(target.eeprom.begin(), target.eeprom.end(), 0xFF);
    target.lock = 0xFF;
    target.signature_protected = false;
    target.slow_reads_left = 0;
    target.counters.erases++;
    start_busy(target, now_ns, chip_erase_ns);
}

// Flash -------------------------------------------------------------------------------------------

std::uint32_t flash_byte_address(const target_t &target, const std::array<std::uint8_t, 4> &in)
{
    return flash_word(target, in[1], in[2]) * 2 + (in[0] & H_BIT ? 1 : 0);
}

std::uint8_t read_program_memory(const target_t &target, const std::array<std::uint8_t, 4> &in,
                                 bool busy)
{
    std::uint32_t address = flash_byte_address(target, in);
    if (busy)
        return target.config.page_size != 0 ? flash_busy_paged : flash_busy_unpaged;
    if (read_protected(target))
        return protected_read(address);
    return target.flash[address];
}

void write_flash_page(target_t &target, std::uint32_t word, std::int64_t now_ns)
{
    std::uint32_t page_size = target.config.page_size;
    std::uint32_t first = (word * 2) / page_size * page_size;
    for (std::uint32_t i = 0; i < page_size && first + i < target.flash.size(); ++i)
        target.flash[first + i] &= target.page_buffer[i];
    std::fill(target.page_buffer.begin(), target.page_buffer.end(), 0xFF);
    apply_stuck_bits(target);
    arm_slow_byte(target, first, page_size);
    target.counters.pages_written++;
    start_busy(target, now_ns, target.config.page_write_ns);
}

void write_flash_byte(target_t &target, std::uint32_t address, std::uint8_t value,
                      std::int64_t now_ns)
{
    target.flash[address] &= value;
    apply_stuck_bits(target);
    arm_slow_byte(target, address, 1);
    target.counters.flash_bytes_written++;
    start_busy(target, now_ns, target.config.page_write_ns);
}

// Load Program Memory Page; on a chip without pages, Write Program Memory.
void load_program_memory(target_t &target, const std::array<std::uint8_t, 4> &in,
                         std::int64_t now_ns)
{
    std::uint32_t address = flash_byte_address(target, in);
    if (target.config.page_size != 0) {
        target.page_buffer[address % target.config.page_size] = in[3];
        return;
    }
    if (!write_protected(target))
        write_flash_byte(target, address, in[3], now_ns);
}

void write_program_memory_page(target_t &target, const std::array<std::uint8_t, 4> &in,
                               std::int64_t now_ns)
{
    if (target.config.page_size == 0)
        return;
    if (write_protected(target)) {
        std::fill(target.page_buffer.begin(), target.page_buffer.end(), 0xFF);
        return;
    }
    write_flash_page(target, flash_word(target, in[1], in[2]), now_ns);
}

// Only chips with more than 64 Ki words know it.
void load_extended_address(target_t &target, const std::array<std::uint8_t, 4> &in)
{
    if (target.config.flash_size / 2 > 0x10000 && in[1] == 0x00)
        target.extended_address = in[2];
}

// EEPROM ------------------------------------------------------------------------------------------

std::uint8_t read_eeprom_memory(const target_t &target, const std::array<std::uint8_t, 4> &in,
                                bool busy)
{
    std::uint32_t address = eeprom_address(target, in[1], in[2]);
    if (busy)
        return 0xFF;
    if (read_protected(target))
        return protected_read(address);
    return target.eeprom[address];
}

void write_eeprom_memory(target_t &target, const std::array<std::uint8_t, 4> &in,
                         std::int64_t now_ns)
{
    if (write_protected(target))
        return;
    target.eeprom[eeprom_address(target, in[1], in[2])] = in[3];
    target.counters.eeprom_bytes_written++;
    start_busy(target, now_ns, eeprom_write_ns);
}

// Fuses and lock ----------------------------------------------------------------------------------

// The fuse and lock instructions: bytes 1 and 2, and the byte they reach.
struct config_instruction_t {
    std::uint8_t byte1;
    std::uint8_t byte2;
    config_byte which;
};

constexpr std::array<config_instruction_t, 3> fuse_reads{{
    {READ_FUSE_BITS, READ_FUSE_BITS_BYTE2, config_byte::fuse_low},
    {READ_FUSE_BITS, READ_EXTENDED_FUSE_BITS_BYTE2, config_byte::fuse_extended},
    {READ_LOCK_BITS, READ_FUSE_HIGH_BITS_BYTE2, config_byte::fuse_high},
}};

// Write Lock Bits is known by the top bits of byte 2 alone (see instructions.h).
constexpr std::array<config_instruction_t, 3> fuse_writes{{
    {PROGRAMMING_ENABLE, WRITE_FUSE_BITS_BYTE2, config_byte::fuse_low},
    {PROGRAMMING_ENABLE, WRITE_FUSE_HIGH_BITS_BYTE2, config_byte::fuse_high},
    {PROGRAMMING_ENABLE, WRITE_EXTENDED_FUSE_BITS_BYTE2, config_byte::fuse_extended},
}};

const config_instruction_t *find_config_instruction(std::span<const config_instruction_t> table,
                                                    const std::array<std::uint8_t, 4> &in)
{
    for (const config_instruction_t &row : table)
        if (row.byte1 == in[0] && row.byte2 == in[1])
            return &row;
    return nullptr;
}

bool is_lock_read(const target_t &target, const std::array<std::uint8_t, 4> &in)
{
    return in[0] == READ_LOCK_BITS &&
           (in[1] == READ_LOCK_BITS_BYTE2 || !target.model.lock_read_needs_byte2);
}

// Read Fuse Bits, Read Extended Fuse Bits, Read Lock Bits, Read Fuse High Bits; false for a
// byte 2 that names none of them, or an instruction the chip does not have.
bool read_fuse_lock(const target_t &target, const std::array<std::uint8_t, 4> &in,
                    std::uint8_t &out)
{
    if (is_lock_read(target, in)) {
        if (!target.model.reads_lock)
            return false;
        out = target.lock;
        return true;
    }
    const config_instruction_t *row = find_config_instruction(fuse_reads, in);
    if (row == nullptr || !target.model.has_fuses)
        return false;
    out = config_value(target, row->which);
    return true;
}

// A Write Fuse instruction the chip has, or nullptr.
const config_instruction_t *find_fuse_write(const target_t &target,
                                            const std::array<std::uint8_t, 4> &in)
{
    return target.model.has_fuses ? find_config_instruction(fuse_writes, in) : nullptr;
}

void write_lock_bits(target_t &target, const std::array<std::uint8_t, 4> &in, std::int64_t now_ns)
{
    if (target.faults.ignores_lock_writes) {
        ignore(target, in, now_ns, false);
        return;
    }
    // Lock bits can only be programmed further; only a chip erase clears them.
    const lock_layout_t &layout = target.model.lock;
    std::uint8_t given = in[layout.write_byte] | static_cast<std::uint8_t>(~layout.bits);
    target.counters.lock_writes++;
    start_config_write(target, config_byte::lock, target.lock & given, now_ns);
}

void write_fuse_bits(target_t &target, config_byte fuse, std::uint8_t value, std::int64_t now_ns)
{
    if (write_protected(target))
        return;
    target.counters.fuse_writes++;
    start_config_write(target, fuse, value, now_ns);
}

// Signature and calibration -----------------------------------------------------------------------

std::uint8_t read_signature_byte(const target_t &target, const std::array<std::uint8_t, 4> &in)
{
    std::uint8_t index = in[2] & 0x03;
    if (index == 3)
        return 0xFF;
    if (target.signature_protected)
        return protected_signature_bytes[index];
    return target.config.signature[index];
}

std::uint8_t read_calibration_byte(const target_t &target, const std::array<std::uint8_t, 4> &in)
{
    return target.calibration[in[2] & 0x03];
}

// Polling -----------------------------------------------------------------------------------------

std::uint8_t poll_rdy_bsy(bool busy)
{
    return busy ? 0xFF : static_cast<std::uint8_t>(0xFF & ~RDY_BSY_BUSY);
}

// The instruction set by byte 1 -------------------------------------------------------------------

// Instructions that change the chip, which a busy chip ignores. Loading the page buffer is
// not among them: it only fills the buffer.
bool writes(const target_t &target, const std::array<std::uint8_t, 4> &in)
{
    bool paged = target.config.page_size != 0;
    switch (in[0]) {
    case PROGRAMMING_ENABLE:
        return (in[1] & BYTE2_TOP_BITS) == CHIP_ERASE_BYTE2 ||
               (in[1] & BYTE2_TOP_BITS) == WRITE_LOCK_BITS_BYTE2 ||
               find_fuse_write(target, in) != nullptr;
    case LOAD_PROGRAM_MEMORY_PAGE_LOW:
    case LOAD_PROGRAM_MEMORY_PAGE_HIGH: return !paged;
    case WRITE_PROGRAM_MEMORY_PAGE: return paged;
    case WRITE_EEPROM_MEMORY: return true;
    default: return false;
    }
}

// The data a read instruction clocks out as its fourth byte; false for any other instruction.
bool read_result(const target_t &target, const std::array<std::uint8_t, 4> &in,
                 std::int64_t now_ns, std::uint8_t &out)
{
    bool busy = target_busy(target, now_ns);
    switch (in[0]) {
    case READ_PROGRAM_MEMORY_LOW:
    case READ_PROGRAM_MEMORY_HIGH: out = read_program_memory(target, in, busy); return true;
    case READ_EEPROM_MEMORY: out = read_eeprom_memory(target, in, busy); return true;
    case READ_FUSE_BITS:
    case READ_LOCK_BITS: return read_fuse_lock(target, in, out);
    case READ_SIGNATURE_BYTE: out = read_signature_byte(target, in); return true;
    case READ_CALIBRATION_BYTE: out = read_calibration_byte(target, in); return true;
    case POLL_RDY_BSY: out = poll_rdy_bsy(busy); return true;
    default: return false;
    }
}

// The instructions that share byte 0xAC, by byte 2. Programming Enable again (already
// enabled) and an unknown byte 2 have no effect.
void execute_programming_enable_group(target_t &target, const std::array<std::uint8_t, 4> &in,
                                      std::int64_t now_ns)
{
    if ((in[1] & BYTE2_TOP_BITS) == CHIP_ERASE_BYTE2)
        chip_erase(target, now_ns);
    else if ((in[1] & BYTE2_TOP_BITS) == WRITE_LOCK_BITS_BYTE2)
        write_lock_bits(target, in, now_ns);
    else if (const config_instruction_t *row = find_fuse_write(target, in))
        write_fuse_bits(target, row->which, in[3], now_ns);
}

// Carries out a complete instruction; only called once Programming Enable was accepted.
// Unknown instructions are clocked through without effect.
void execute(target_t &target, const std::array<std::uint8_t, 4> &in, std::int64_t now_ns)
{
    if (target_busy(target, now_ns) && writes(target, in)) {
        ignore(target, in, now_ns, true);
        return;
    }
    switch (in[0]) {
    case PROGRAMMING_ENABLE: execute_programming_enable_group(target, in, now_ns); return;
    case LOAD_PROGRAM_MEMORY_PAGE_LOW:
    case LOAD_PROGRAM_MEMORY_PAGE_HIGH: load_program_memory(target, in, now_ns); return;
    case WRITE_PROGRAM_MEMORY_PAGE: write_program_memory_page(target, in, now_ns); return;
    case LOAD_EXTENDED_ADDRESS: load_extended_address(target, in); return;
    case WRITE_EEPROM_MEMORY: write_eeprom_memory(target, in, now_ns); return;
    default: return;
    }
}

}  // namespace

chip_model_t target_chip_model(const std::array<std::uint8_t, 3> &signature)
{
    for (const chip_row_t &row : chip_rows)
        if (row.family == signature[1] && (row.whole_family || row.part == signature[2]))
            return row.model;
    return atmega128_model;
}

void target_init(target_t &target, const chip_config_t &config, const chip_faults_t &faults)
{
    target = target_t{};
    target.config = config;
    target.faults = faults;
    target.flash.assign(config.flash_size, 0xFF);
    target.eeprom.assign(config.eeprom_size, 0xFF);
    target.page_buffer.assign(config.page_size, 0xFF);
    target.fuse_extended = config.fuse_extended | faults.fixed_fuse_extended;
    target.fuse_high = config.fuse_high | faults.fixed_fuse_high;
    target.fuse_low = config.fuse_low | faults.fixed_fuse_low;
    target.model = target_chip_model(config.signature);
    if (config.fuse_write_ns == chip_write_time)
        target.config.fuse_write_ns = target.model.fuse_write_ns;
    target.lock = config.lock | static_cast<std::uint8_t>(~target.model.lock.bits) |
                  faults.fixed_lock;
    target.signature_protected = faults.protected_signature;
    apply_stuck_bits(target);
}

void target_load_flash(target_t &target, std::span<const std::uint8_t> image)
{
    std::size_t count = std::min(image.size(), target.flash.size());
    std::copy_n(image.begin(), count, target.flash.begin());
    apply_stuck_bits(target);
}

void target_load_eeprom(target_t &target, std::span<const std::uint8_t> image)
{
    std::size_t count = std::min(image.size(), target.eeprom.size());
    std::copy_n(image.begin(), count, target.eeprom.begin());
}

void target_set_reset(target_t &target, bool active)
{
    target.reset_active = active;
    target.programming_enabled = false;
    target.position = 0;
    target.shift_register = 0;
    target.extended_address = 0;
    std::fill(target.page_buffer.begin(), target.page_buffer.end(), 0xFF);
}

std::uint8_t target_transfer(target_t &target, std::uint8_t mosi, std::int64_t now_ns)
{
    target_settle(target, now_ns);
    if (!target.reset_active)
        return 0xFF;
    if (target.faults.refuses_programming && !target.programming_enabled)
        return 0xFF;

    std::uint8_t miso = target.shift_register;
    std::uint8_t data = 0;
    if (target.position == 3 && target.programming_enabled &&
        read_result(target, target.instruction, now_ns, data))
        miso = data;

    target.instruction[target.position] = mosi;
    target.shift_register = mosi;
    target.position++;
    if (target.position == target.instruction.size()) {
        target.position = 0;
        target.counters.instructions++;
        if (target.programming_enabled)
            execute(target, target.instruction, now_ns);
        else if (target.instruction[0] == PROGRAMMING_ENABLE &&
                 target.instruction[1] == PROGRAMMING_ENABLE_BYTE2)
            target.programming_enabled = true;
    }
    return miso;
}

std::array<std::uint8_t, 4> target_execute(target_t &target,
                                           const std::array<std::uint8_t, 4> &instruction,
                                           std::int64_t now_ns)
{
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < instruction.size(); ++i)
        out[i] = target_transfer(target, instruction[i], now_ns);
    return out;
}

bool target_busy(const target_t &target, std::int64_t now_ns)
{
    return now_ns < target.busy_until_ns;
}

void target_settle(target_t &target, std::int64_t now_ns)
{
    if (!target.write_pending || target_busy(target, now_ns))
        return;
    config_value(target, target.pending_byte) = target.pending_value;
    target.write_pending = false;
}

bool target_take_slow_read(target_t &target, std::uint32_t byte_address)
{
    if (!target.faults.slow || byte_address != target.faults.slow_address ||
        target.slow_reads_left == 0)
        return false;
    target.slow_reads_left--;
    return true;
}
