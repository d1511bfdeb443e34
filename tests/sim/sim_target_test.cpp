// Flash semantics of zarvik-sim's target: AND-programming, erase, the page buffer, word mode,
// the extended address, the lock bits where each kind of chip keeps them, the fuse and lock
// instructions a chip lacks, and the write times that keep the chip busy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim_client.h"

namespace {

void start_in_progmode(running &r, std::vector<std::string> arguments = {})
{
    arguments.insert(arguments.begin(), {"--state-dir", "{dir}"});
    start_running(r, arguments);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
}

bytes erase(sim_port &port)
{
    return port_exchange(port, {0x12, 10, 0x00, 0xAC, 0x80, 0x00, 0x00});
}

bytes filled(std::size_t size, std::uint8_t value)
{
    return bytes(size, value);
}

bytes ascending(std::size_t size, std::uint8_t first = 0)
{
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(first + i);
    return data;
}

bytes slice(const bytes &data, std::size_t first, std::size_t count)
{
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(first),
                 data.begin() + static_cast<std::ptrdiff_t>(first + count));
}

constexpr std::uint8_t page_write = 0xA1;   // page mode, value polling, write the page
constexpr std::uint8_t page_load = 0x21;    // page mode, value polling, no write

}  // namespace

TEST(SimTarget, ProgrammingOnlyClearsBits)
{
    running r;
    start_in_progmode(r);
    ASSERT_EQ(erase(r.port), (bytes{0x12, 0x00}));
    load_address(r.port, 0x80000000);
    ASSERT_EQ(program_flash(r.port, page_write, filled(256, 0x0F)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000000);
    ASSERT_EQ(program_flash(r.port, page_write, filled(256, 0xF5)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000000);
    EXPECT_EQ(read_flash(r.port, 256), filled(256, 0x05));
    ASSERT_EQ(erase(r.port), (bytes{0x12, 0x00}));
    load_address(r.port, 0x80000000);
    EXPECT_EQ(read_flash(r.port, 256), filled(256, 0xFF));
}

TEST(SimTarget, ChipEraseClearsFlashLockAndEepromUnlessEesave)
{
    struct {
        const char *fuse_high;
        std::uint8_t eeprom_after;
    } cases[] = {{"99", 0xFF}, {"91", 0x00}};   // high fuse bit 3 is EESAVE
    for (const auto &c : cases) {
        running r;
        bytes image = filled(131072, 0x00);
        std::string flash = sim_write_file(r.sim, "flash-in", image);
        std::string eeprom = sim_write_file(r.sim, "eeprom-in", filled(4096, 0x00));
        start_in_progmode(r, {"--flash-in", flash, "--eeprom-in", eeprom, "--lock", "fc",
                              "--fuse-high", c.fuse_high});
        ASSERT_EQ(erase(r.port), (bytes{0x12, 0x00}));
        EXPECT_EQ(isp(r.port, 0x18, 4, 0x58, 0x00, 0x00, 0x00)[2], 0xFF);
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        EXPECT_EQ(sim_file(r.sim, "flash.bin"), filled(131072, 0xFF));
        EXPECT_EQ(sim_file(r.sim, "eeprom.bin"), filled(4096, c.eeprom_after)) << c.fuse_high;
        EXPECT_EQ(sim_state(r.sim)["erases"], "1");
    }
}

TEST(SimTarget, PageBufferGathersLoadsUntilThePageIsWritten)
{
    running r;
    start_in_progmode(r);
    bytes data = ascending(256, 0x10);
    // First half loaded without writing: flash stays erased.
    load_address(r.port, 0x80000080);
    ASSERT_EQ(program_flash(r.port, page_load, slice(data, 0, 128)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000080);
    EXPECT_EQ(read_flash(r.port, 256), filled(256, 0xFF));
    // The second half, with the write bit, writes the whole page from the buffer.
    load_address(r.port, 0x800000C0);
    ASSERT_EQ(program_flash(r.port, page_write, slice(data, 128, 128)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000080);
    EXPECT_EQ(read_flash(r.port, 256), data);
    EXPECT_EQ(sim_state(r.sim)["pages_written"], "");   // only written at leave/close/exit
    ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
    EXPECT_EQ(sim_state(r.sim)["pages_written"], "1");
}

TEST(SimTarget, PageBufferIsEmptyAfterAPageWrite)
{
    running r;
    start_in_progmode(r, {"--page-size", "64"});
    // Page 0 written from a full buffer of zeros; then only half of page 1 is loaded.
    load_address(r.port, 0x80000000);
    ASSERT_EQ(program_flash(r.port, page_write, filled(64, 0x00)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000020);
    ASSERT_EQ(program_flash(r.port, page_write, filled(32, 0x11)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000000);
    bytes expected = filled(64, 0x00);
    bytes page1 = filled(64, 0xFF);
    std::fill(page1.begin(), page1.begin() + 32, 0x11);
    expected.insert(expected.end(), page1.begin(), page1.end());
    EXPECT_EQ(read_flash(r.port, 128), expected);
}

TEST(SimTarget, PageWriteWaitsByEachMethodOfTheModeByte)
{
    struct {
        std::uint8_t mode;
        std::uint8_t first_byte;
        std::uint8_t status;
    } cases[] = {
        {0xA1, 0x00, 0x00},   // value polling
        {0xC1, 0x00, 0x00},   // RDY/BSY polling
        {0x91, 0x00, 0x00},   // timed delay
        {0x81, 0x00, 0x00},   // no wait at all
        // Byte 0 has a bit stuck at 1 and reads back as the poll value 0xFF: polling times out.
        {0xA1, 0xFE, 0x80},
    };
    for (const auto &c : cases) {
        running r;
        start_in_progmode(r, {"--fault", "stuck:0:0"});
        bytes data = ascending(256, 0x20);
        data[0] = c.first_byte;
        load_address(r.port, 0x80000000);
        EXPECT_EQ(program_flash(r.port, c.mode, data), (bytes{0x13, c.status})) << int(c.mode);
        data[0] |= 0x01;
        load_address(r.port, 0x80000000);
        EXPECT_EQ(read_flash(r.port, 256), data) << int(c.mode);
    }
}

TEST(SimTarget, WordModeWritesEachByteOnlyOnAChipWithoutPages)
{
    struct {
        const char *page_size;
        bool written;
    } cases[] = {{"0", true}, {"256", false}};
    for (const auto &c : cases) {
        running r;
        start_in_progmode(r, {"--page-size", c.page_size});
        bytes data = ascending(256, 0x80);
        data[7] = 0x7F;   // equals the poll value: the programmer waits the delay instead
        load_address(r.port, 0x80000100);
        ASSERT_EQ(program_flash(r.port, 0x04, data), (bytes{0x13, 0x00}));
        load_address(r.port, 0x80000100);
        EXPECT_EQ(read_flash(r.port, 256), c.written ? data : filled(256, 0xFF)) << c.page_size;
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        auto state = sim_state(r.sim);
        EXPECT_EQ(state["flash_bytes_written"], c.written ? "256" : "0");
        EXPECT_EQ(state["pages_written"], "0");
    }
}

TEST(SimTarget, ExtendedAddressReachesFlashAbove64KiWords)
{
    running r;
    bytes image(262144);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i ^ (i >> 9) ^ (i >> 17)) & 0xFF);
    std::string flash = sim_write_file(r.sim, "flash-in", image);
    start_in_progmode(r, {"--flash-size", "262144", "--flash-in", flash});

    // Reading across the 64 Ki-word boundary: the programmer sends Load Extended Address again.
    ASSERT_EQ(load_address(r.port, 0x8000FFF0), (bytes{0x06, 0x00}));
    EXPECT_EQ(read_flash(r.port, 64), slice(image, 0x1FFE0, 64));
    // Without bit 31 no Load Extended Address is sent; the chip's extended address was last
    // loaded with 1, so word 0x10000 + 0x10 is read.
    ASSERT_EQ(load_address(r.port, 0x00000010), (bytes{0x06, 0x00}));
    EXPECT_EQ(read_flash(r.port, 4), slice(image, 0x20020, 4));

    ASSERT_EQ(erase(r.port), (bytes{0x12, 0x00}));
    ASSERT_EQ(load_address(r.port, 0x80010000), (bytes{0x06, 0x00}));
    ASSERT_EQ(program_flash(r.port, page_write, ascending(256)), (bytes{0x13, 0x00}));
    ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
    bytes written = sim_file(r.sim, "flash.bin");
    ASSERT_EQ(written.size(), 262144u);
    EXPECT_EQ(slice(written, 0x20000, 256), ascending(256));
    EXPECT_EQ(slice(written, 0, 256), filled(256, 0xFF));
}

TEST(SimTarget, LockBitsProtectFlashUntilErased)
{
    struct {
        std::uint8_t lock;   // Write Lock Bits data byte
        bool readable;
        bool writable;
    } cases[] = {
        {0xFF, true, true},
        {0xFE, true, false},    // LB1: no further programming
        {0xFC, false, false},   // LB1 and LB2: no verification either
        {0x00, false, false},
    };
    for (const auto &c : cases) {
        running r;
        bytes image = ascending(131072, 0x01);
        std::fill(image.begin(), image.begin() + 256, 0xFF);
        std::string flash = sim_write_file(r.sim, "flash-in", image);
        start_in_progmode(r, {"--flash-in", flash});
        ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, 0xE0, 0x00, c.lock), (bytes{0x18, 0x00, 0x00, 0x00}));
        wait_write_time();

        // On a locked chip the write is ignored; value polling then sees the old 0xFF and
        // times out, unless the chip hides its flash, as a real one would.
        load_address(r.port, 0x80000000);
        bytes status = program_flash(r.port, page_write, filled(256, 0x00));
        ASSERT_EQ(status.size(), 2u);
        if (c.writable) {
            EXPECT_EQ(status[1], 0x00);
        }
        load_address(r.port, 0x80000080);
        bytes readback = read_flash(r.port, 256);
        if (c.readable) {
            EXPECT_EQ(readback, slice(image, 0x100, 256)) << int(c.lock);
        } else {
            EXPECT_NE(readback, slice(image, 0x100, 256)) << int(c.lock);
            EXPECT_NE(readback, filled(256, 0xFF)) << int(c.lock);
        }
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        bytes written = sim_file(r.sim, "flash.bin");
        EXPECT_EQ(slice(written, 0, 256), filled(256, c.writable ? 0x00 : 0xFF)) << int(c.lock);

        // A chip erase lifts every lock.
        ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
        ASSERT_EQ(erase(r.port), (bytes{0x12, 0x00}));
        EXPECT_EQ(isp(r.port, 0x18, 4, 0x58, 0x00, 0x00, 0x00)[2], 0xFF);
        load_address(r.port, 0x80000000);
        ASSERT_EQ(program_flash(r.port, page_write, ascending(256)), (bytes{0x13, 0x00}));
        load_address(r.port, 0x80000000);
        EXPECT_EQ(read_flash(r.port, 256), ascending(256));
    }
}

TEST(SimTarget, FuseWritesAreRefusedOnALockedChip)
{
    running r;
    start_in_progmode(r);
    ASSERT_EQ(port_exchange(r.port, {0x19, 0xAC, 0xE0, 0x00, 0xFE}), (bytes{0x19, 0x00, 0x00}));
    wait_write_time();
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA0, 0x00, 0x00}), (bytes{0x17, 0x00, 0x00}));
    wait_write_time();
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x50, 0x00, 0x00, 0x00)[2], 0xE1);
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    // Refused by the lock, not lost to a busy chip.
    EXPECT_EQ(sim_state(r.sim)["ignored_while_busy"], "0");
    EXPECT_EQ(sim_state(r.sim)["fuse_writes"], "0");
}

TEST(SimTarget, FlashInGivesTheInitialFlashAndTheRestStaysErased)
{
    running r;
    std::string flash = sim_write_file(r.sim, "flash-in", ascending(300, 0x40));
    start_in_progmode(r, {"--flash-in", flash});
    load_address(r.port, 0x80000080);
    bytes expected = slice(ascending(300, 0x40), 256, 44);
    expected.resize(256, 0xFF);
    EXPECT_EQ(read_flash(r.port, 256), expected);
}

namespace {

const bytes read_fuse_extended{0x18, 0x04, 0x50, 0x08, 0x00, 0x00};
const bytes read_fuse_high{0x18, 0x04, 0x58, 0x08, 0x00, 0x00};
const bytes read_lock{0x1A, 0x04, 0x58, 0x00, 0x00, 0x00};

}  // namespace

TEST(SimTarget, FuseWriteKeepsTheChipBusyForItsWriteTime)
{
    for (const char *baud : {"0", "115200"}) {
        for (bool host_waits : {false, true}) {
            SCOPED_TRACE(std::string("baud ") + baud + (host_waits ? ", waiting" : ", no wait"));
            sim_process sim;
            sim_start(sim, {"--baud", baud, "--state-dir", "{dir}", "--log", "{dir}/log"});
            sim_port port;
            ASSERT_TRUE(port_open(port, sim.pty_path));
            ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00}));

            const bytes write_extended{0x17, 0xAC, 0xA4, 0x00, 0xFF};
            const bytes write_high{0x17, 0xAC, 0xA8, 0x00, 0x89};
            if (host_waits) {
                EXPECT_EQ(port_exchange(port, write_extended), (bytes{0x17, 0x00, 0x00}));
                wait_write_time();
                EXPECT_EQ(port_exchange(port, write_high), (bytes{0x17, 0x00, 0x00}));
                wait_write_time();
            } else {
                // Each write is answered at once; the second comes while the first is still
                // being written, and the read after it still sees the old byte.
                port_write_burst(port, {write_extended, write_high, read_fuse_extended});
                EXPECT_EQ(read_answer(port).body, (bytes{0x17, 0x00, 0x00}));
                EXPECT_EQ(read_answer(port).body, (bytes{0x17, 0x00, 0x00}));
                EXPECT_EQ(read_answer(port).body, (bytes{0x18, 0x00, 0xFD, 0x00}));
                wait_write_time();
            }
            EXPECT_EQ(port_exchange(port, read_fuse_extended), (bytes{0x18, 0x00, 0xFF, 0x00}));
            std::uint8_t high = host_waits ? 0x89 : 0x99;
            EXPECT_EQ(port_exchange(port, read_fuse_high), (bytes{0x18, 0x00, high, 0x00}));

            port_close(port);
            ASSERT_EQ(sim_stop(sim), 0);
            auto state = sim_state(sim);
            EXPECT_EQ(state["fuse_writes"], host_waits ? "2" : "1");
            EXPECT_EQ(state["ignored_while_busy"], host_waits ? "0" : "1");
            bool logged = sim_log_text(sim).find(" ignored while busy: ac a8 00 89\n") !=
                          std::string::npos;
            EXPECT_EQ(logged, !host_waits);
        }
    }
}

TEST(SimTarget, LockWriteIsAnsweredAtOnceAndLostWhileASlowPageWriteIsBusy)
{
    running r;
    start_in_progmode(r, {"--page-write-time", "40500", "--log", "{dir}/log"});
    const bytes write_lock{0x18, 0x00, 0xAC, 0xF9, 0x00, 0x00};

    // A last block of 0xFF cannot be value-polled: the programmer waits only the 10 ms delay,
    // and the slow chip is still writing when the lock write comes.
    load_address(r.port, 0x80000000);
    ASSERT_EQ(program_flash(r.port, page_write, filled(256, 0xFF)), (bytes{0x13, 0x00}));
    EXPECT_EQ(port_exchange(r.port, write_lock), (bytes{0x18, 0x00, 0x00, 0x00}));
    std::this_thread::sleep_for(std::chrono::microseconds(40500));
    EXPECT_EQ(port_exchange(r.port, read_lock), (bytes{0x1A, 0x00, 0xFF, 0x00}));

    // Once the chip is idle the write lands, but only after its own write time: the read
    // sent right behind it still sees the old byte.
    port_write_burst(r.port, {write_lock, read_lock});
    EXPECT_EQ(read_answer(r.port).body, (bytes{0x18, 0x00, 0x00, 0x00}));
    EXPECT_EQ(read_answer(r.port).body, (bytes{0x1A, 0x00, 0xFF, 0x00}));
    wait_write_time();
    EXPECT_EQ(port_exchange(r.port, read_lock), (bytes{0x1A, 0x00, 0xC0, 0x00}));

    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["lock"], "c0");
    EXPECT_EQ(state["lock_writes"], "1");
    EXPECT_EQ(state["ignored_while_busy"], "1");
    EXPECT_NE(sim_log_text(r.sim).find(" ignored while busy: ac f9 00 00\n"), std::string::npos);
}

TEST(SimTarget, UnpacedChipStillTakesItsPageWriteTime)
{
    struct {
        const char *page_size;
        std::uint8_t mode;          // no polling: the programmer waits its 10 ms delay
        std::size_t count;
        std::uint8_t busy_answer;   // what a flash read gives during the write
    } cases[] = {{"256", 0x81, 256, 0xFF}, {"0", 0x00, 1, 0x7F}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page_size);
        running r;
        start_in_progmode(r, {"--page-size", c.page_size, "--page-write-time", "200000"});
        bytes data = ascending(c.count, 0x20);
        load_address(r.port, 0x80000000);
        ASSERT_EQ(program_flash(r.port, c.mode, data), (bytes{0x13, 0x00}));
        load_address(r.port, 0x80000000);
        EXPECT_EQ(read_flash(r.port, c.count), filled(c.count, c.busy_answer));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        load_address(r.port, 0x80000000);
        EXPECT_EQ(read_flash(r.port, c.count), data);
    }
}

namespace {

std::string hex_byte(std::uint8_t value)
{
    static const char digits[] = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 0xF]};
}

// A lock write on the ATmega103 kind of chip keeps it busy for 56 ms, on any other 4.5 ms.
constexpr auto slow_lock_write = std::chrono::milliseconds(56);

bool atmega103_kind(const std::string &signature)
{
    return signature == "1e9701" || signature == "1e9601" || signature.substr(2, 2) == "01";
}

}  // namespace

// The Write Lock Bits instruction ac f9 00 00 programs LB1 and LB2 on either kind of chip: an
// ATmega128 takes its lock bits from byte 4 (`11ii iiii`), an ATmega103 from bits 2:1 of byte 2
// (`1111 1211`); each reads them back where it keeps them, once its write time is over: the
// ATmega103 kind is still busy after the ATmega128's 4.5 ms.
TEST(SimTarget, LockWriteWithEveryBitProgrammedLocksEachKindOfChip)
{
    struct {
        const char *signature;
        std::uint8_t locked;   // Read Lock Bits afterwards
    } const cases[] = {
        {"1e9702", 0xC0},   // ATmega128: bits 7:6 do not exist and read 1
        {"1e9307", 0xC0},   // ATmega8
        {"1e9701", 0xF9},   // ATmega103: only bits 2:1 exist
        {"1e9601", 0xF9},   // ATmega603
        {"1e0101", 0xF9},   // an ATmega103 of the oldest family
        {"000102", 0xF9},   // the signature a locked part reports, given as the chip's own
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        const bool slow = atmega103_kind(c.signature);
        running r;
        bytes image = ascending(131072, 0x01);
        std::string flash = sim_write_file(r.sim, "flash-in", image);
        start_in_progmode(r, {"--signature", c.signature, "--flash-in", flash});
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00), (bytes{0x1A, 0x00, 0xFF, 0x00}));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, 0xF9, 0x00, 0x00), (bytes{0x18, 0x00, 0x00, 0x00}));
        const auto answered = std::chrono::steady_clock::now();
        wait_write_time();
        if (slow) {
            const bytes early = isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00);
            if (std::chrono::steady_clock::now() - sent < slow_lock_write) {
                EXPECT_EQ(early, (bytes{0x1A, 0x00, 0xFF, 0x00}));
            }
            std::this_thread::sleep_until(answered + slow_lock_write);
        }
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00),
                  (bytes{0x1A, 0x00, c.locked, 0x00}));
        // LB2 is programmed: the flash can no longer be read back.
        load_address(r.port, 0x80000000);
        EXPECT_NE(read_flash(r.port, 256), slice(image, 0, 256));
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        EXPECT_EQ(sim_state(r.sim)["lock"], hex_byte(c.locked));
    }
}

TEST(SimTarget, LockBitsComeFromTheInstructionByteTheChipTakesThemFrom)
{
    struct {
        const char *signature;
        std::uint8_t byte2, byte4;   // of Write Lock Bits
        std::uint8_t lock;           // the lock byte as read afterwards
        bool readable, writable;
    } const cases[] = {
        {"1e9702", 0xFF, 0xFE, 0xFE, true, false},    // LB1 from byte 4
        {"1e9702", 0xF9, 0xFF, 0xFF, true, true},     // byte 2 carries nothing
        {"1e9702", 0xE0, 0xF3, 0xF3, true, true},     // boot lock bits: stored only
        {"1e9701", 0xFF, 0x00, 0xFF, true, true},     // byte 4 carries nothing
        {"1e9701", 0xFD, 0xFF, 0xFD, true, false},    // LB1 from byte 2 bit 1
        {"1e9701", 0xFB, 0xFF, 0xFB, false, false},   // LB2 from byte 2 bit 2
        {"1e9701", 0xE0, 0x00, 0xF9, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.signature) + " ac " + hex_byte(c.byte2) + " 00 " +
                     hex_byte(c.byte4));
        running r;
        bytes image = ascending(131072, 0x01);
        std::fill(image.begin(), image.begin() + 256, 0xFF);
        std::string flash = sim_write_file(r.sim, "flash-in", image);
        start_in_progmode(r, {"--signature", c.signature, "--flash-in", flash});
        ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, c.byte2, 0x00, c.byte4),
                  (bytes{0x18, 0x00, 0x00, 0x00}));
        if (atmega103_kind(c.signature))
            std::this_thread::sleep_for(slow_lock_write);
        else
            wait_write_time();
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00)[2], c.lock);

        load_address(r.port, 0x80000000);
        program_flash(r.port, page_write, filled(256, 0x00));
        load_address(r.port, 0x80000080);
        EXPECT_EQ(read_flash(r.port, 256) == slice(image, 0x100, 256), c.readable);
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        EXPECT_EQ(sim_state(r.sim)["lock"], hex_byte(c.lock));
        EXPECT_EQ(slice(sim_file(r.sim, "flash.bin"), 0, 256),
                  filled(256, c.writable ? 0x00 : 0xFF));
    }
}

// The ATmega103's Read Lock Bits does not look at byte 2; on an ATmega128, 58 08 is Read Fuse
// High Bits.
TEST(SimTarget, ReadLockBitsOfAnATmega103TakesAnyByte2)
{
    struct {
        const char *signature;
        std::uint8_t answer;
    } const cases[] = {{"1e9702", 0x99}, {"1e9701", 0xFD}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        running r;
        start_in_progmode(r, {"--signature", c.signature, "--lock", "fd"});
        EXPECT_EQ(isp(r.port, 0x18, 4, 0x58, 0x08, 0x00, 0x00)[2], c.answer);
    }
}

// The classic AT90S parts have no fuse instructions and no lock read in serial programming: the
// chip does not know them, and clocks out what it was given before, as for any instruction it
// does not know.
TEST(SimTarget, ClassicPartsKnowNoFuseInstructionsNorALockRead)
{
    struct {
        const char *signature;
        bool has_fuses;
    } const cases[] = {
        {"1e9001", false},   // AT90S1200
        {"1e9101", false},   // AT90S2313
        {"1e9201", false},   // AT90S4414
        {"1e9301", false},   // AT90S8515
        {"1e9307", true},    // ATmega8
        {"1e9702", true},    // ATmega128
    };
    struct {
        std::uint8_t b1, b2;
        std::uint8_t value;   // the byte read on a chip with fuses
    } const reads[] = {{0x50, 0x00, 0xE1}, {0x58, 0x08, 0x99}, {0x50, 0x08, 0xFD}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        running r;
        start_in_progmode(r, {"--signature", c.signature, "--page-size", "0", "--flash-size",
                              "8192"});
        for (const auto &read : reads)
            EXPECT_EQ(isp(r.port, 0x18, 4, read.b1, read.b2, 0x5A, 0x00)[2],
                      c.has_fuses ? read.value : 0x5A)
                << int(read.b1) << " " << int(read.b2);
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x3C, 0x00)[2], c.has_fuses ? 0xFF : 0x3C);
        ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA0, 0x00, 0x3F}), (bytes{0x17, 0x00, 0x00}));
        wait_write_time();
        ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, 0xF9, 0x00, 0x00), (bytes{0x18, 0x00, 0x00, 0x00}));
        wait_write_time();
        ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
        auto state = sim_state(r.sim);
        EXPECT_EQ(state["fuse_low"], c.has_fuses ? "3f" : "e1");
        EXPECT_EQ(state["fuse_writes"], c.has_fuses ? "1" : "0");
        EXPECT_EQ(state["lock"], "c0");
    }
}

TEST(SimTarget, FuseWriteTimeSetsHowLongAFuseOrLockWriteKeepsTheChipBusy)
{
    constexpr auto write_time = std::chrono::milliseconds(400);
    running r;
    start_in_progmode(r, {"--fuse-write-time", "400000", "--log", "{dir}/log"});
    // The high fuse write lands only after 400 ms; a low fuse write meanwhile is lost.
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA8, 0x00, 0x89}), (bytes{0x17, 0x00, 0x00}));
    EXPECT_EQ(port_exchange(r.port, read_fuse_high), (bytes{0x18, 0x00, 0x99, 0x00}));
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA0, 0x00, 0x3F}), (bytes{0x17, 0x00, 0x00}));
    std::this_thread::sleep_for(write_time);
    EXPECT_EQ(port_exchange(r.port, read_fuse_high), (bytes{0x18, 0x00, 0x89, 0x00}));
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x50, 0x00, 0x00, 0x00)[2], 0xE1);

    ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, 0xF9, 0x00, 0x00), (bytes{0x18, 0x00, 0x00, 0x00}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(port_exchange(r.port, read_lock), (bytes{0x1A, 0x00, 0xFF, 0x00}));
    std::this_thread::sleep_for(write_time);
    EXPECT_EQ(port_exchange(r.port, read_lock), (bytes{0x1A, 0x00, 0xC0, 0x00}));

    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["ignored_while_busy"], "1");
    EXPECT_EQ(state["fuse_writes"], "1");
    EXPECT_NE(sim_log_text(r.sim).find(" ignored while busy: ac a0 00 3f\n"), std::string::npos);
}
