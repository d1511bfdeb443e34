// The simulated AVR target behind the programmer's ISP lines: flash, EEPROM, fuse and lock
// bytes, and the ATmega128 serial programming instruction set, driven one SPI byte at a time.
// Where an older chip's instructions differ (the lock bits' places, missing fuse and lock
// reads), its signature picks its own (chip_model_t).
//
// The SPI exchange is modelled as a real shift register: while the host clocks byte k of an
// instruction in, the target clocks out the byte it received before (byte k-1, or the last
// byte of the previous instruction), except for the fourth byte of a read instruction, where it
// clocks out the data read. An instruction takes effect once its fourth byte is in.
//
// Flash addresses inside instructions are word addresses (byte address / 2); the H bit (0x08 in
// the first instruction byte) selects the high byte of a word. EEPROM addresses are byte
// addresses. Times are nanoseconds on CLOCK_MONOTONIC (see clock.h).
//
// Writes and erases keep the chip busy for its datasheet times, whether or not the line is
// paced. While it is busy, every write instruction is ignored (and kept for the log), flash and
// EEPROM reads give the busy answer, and fuse and lock reads give the byte as it was before the
// write: a fuse or lock write takes effect only when its write time is over.
//
// The instructions by name are in instructions.h; those not listed there are clocked through
// without effect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A fuse or lock write time not given: the one of the chip the signature names.
constexpr std::int64_t chip_write_time = -1;

// The chip as configured on the command line.
struct chip_config_t {
    std::array<std::uint8_t, 3> signature{0x1E, 0x97, 0x02};
    std::uint32_t flash_size = 131072;   // bytes, even, at least 2
    std::uint32_t page_size = 256;       // bytes, even; 0: no page mode (0x40/0x48 write a byte)
    std::uint32_t eeprom_size = 4096;    // bytes, at least 1
    std::uint8_t fuse_extended = 0xFD;
    std::uint8_t fuse_high = 0x99;
    std::uint8_t fuse_low = 0xE1;
    std::uint8_t lock = 0xFF;
    // Busy time of one flash page write, or of one byte on a chip without page mode; longer
    // than the datasheet's for a slow chip.
    std::int64_t page_write_ns = 4'500'000;
    // Busy time of a fuse or lock write; chip_write_time: the chip's own (chip_model_t).
    std::int64_t fuse_write_ns = chip_write_time;
};

// Where a chip keeps its lock bits, as its serial programming instructions give them. The
// lock byte is held as Read Lock Bits shows it: the bits the chip does not have read 1.
struct lock_layout_t {
    std::size_t write_byte;   // the byte of Write Lock Bits (0 to 3) that carries the bits
    std::uint8_t bits;        // the lock bits the chip has
    std::uint8_t lb1;         // LB1: programmed (0), no further programming
    std::uint8_t lb2;         // LB2: programmed, no verification either
};

// What a chip understands of the instructions that differ between the AVR generations.
struct chip_model_t {
    lock_layout_t lock;
    bool reads_lock = true;              // has Read Lock Bits
    bool lock_read_needs_byte2 = true;   // Read Lock Bits is 58 00 (58 08: Read Fuse High Bits)
    bool has_fuses = true;               // has the fuse read and write instructions
    std::int64_t fuse_write_ns = 4'500'000;   // busy time of a fuse or lock write (t_WD_FUSE)
};

// The model of the chip whose signature (vendor, family, part) is `signature`; the vendor
// byte is not looked at.
chip_model_t target_chip_model(const std::array<std::uint8_t, 3> &signature);

// The bytes a fuse or lock write instruction reaches.
enum class config_byte { fuse_low, fuse_high, fuse_extended, lock };

// A flash bit that programming cannot clear.
struct stuck_bit_t {
    std::uint32_t address;   // byte address
    std::uint8_t mask;       // the one bit that stays 1
};

// Faults of the chip itself, by command-line option.
struct chip_faults_t {
    bool refuses_programming = false;   // never answers Programming Enable with the 0x53 echo
    bool protected_signature = false;   // signature reads 00 01 02 until the chip is erased
    std::vector<stuck_bit_t> stuck;
    // After byte `slow_address` is programmed, the next `slow_reads` host reads of it see 0xFF.
    bool slow = false;
    std::uint32_t slow_address = 0;
    std::uint32_t slow_reads = 0;
    bool ignores_lock_writes = false;   // every lock-bit write instruction is ignored
    // Fuse bits that cannot be programmed: they always read 1.
    std::uint8_t fixed_fuse_low = 0;
    std::uint8_t fixed_fuse_high = 0;
    std::uint8_t fixed_fuse_extended = 0;
    // Lock bits that cannot be programmed, as Read Lock Bits shows them: they always read 1.
    std::uint8_t fixed_lock = 0;
};

// Serial programming write times of an ATmega128 (t_WD_EEPROM, t_WD_ERASE; the flash's
// t_WD_FLASH and the fuses' t_WD_FUSE are in chip_config_t).
constexpr std::int64_t eeprom_write_ns = 9'000'000;
constexpr std::int64_t chip_erase_ns = 9'000'000;

// Counters for the state file.
struct target_counters_t {
    std::uint64_t erases = 0;
    std::uint64_t pages_written = 0;
    std::uint64_t flash_bytes_written = 0;   // Write Program Memory on a chip without pages
    std::uint64_t eeprom_bytes_written = 0;
    std::uint64_t fuse_writes = 0;
    std::uint64_t lock_writes = 0;
    std::uint64_t instructions = 0;           // complete 4-byte instructions clocked in
    std::uint64_t ignored_while_busy = 0;     // writes lost because the chip was still busy
};

// A write instruction the chip did not carry out, kept until the serving loop logs it.
struct ignored_instruction_t {
    std::array<std::uint8_t, 4> bytes;
    std::int64_t at_ns;
    bool busy;   // the chip was still busy; false: a lock write refused by the nolock fault
};

struct target_t {
    chip_config_t config;
    chip_faults_t faults;
    chip_model_t model;                      // by config.signature
    std::vector<std::uint8_t> flash;         // config.flash_size bytes
    std::vector<std::uint8_t> eeprom;        // config.eeprom_size bytes
    std::vector<std::uint8_t> page_buffer;   // config.page_size bytes, 0xFF when empty
    std::uint8_t fuse_extended = 0xFF;
    std::uint8_t fuse_high = 0xFF;
    std::uint8_t fuse_low = 0xFF;
    std::uint8_t lock = 0xFF;                // as Read Lock Bits shows it (model.lock)
    std::array<std::uint8_t, 4> calibration{0xA8, 0xA9, 0xAA, 0xAB};   // 1, 2, 4, 8 MHz
    bool signature_protected = false;
    bool reset_active = false;          // RESET held by the programmer: serial programming
    bool programming_enabled = false;   // Programming Enable accepted since RESET went active
    std::uint8_t extended_address = 0;  // Load Extended Address, flash above 64 Ki words
    std::uint8_t shift_register = 0;    // the byte clocked out next
    std::array<std::uint8_t, 4> instruction{};
    std::size_t position = 0;           // bytes of `instruction` received so far, 0 to 3
    std::int64_t busy_until_ns = 0;
    // A fuse or lock write in progress: `pending_value` goes into `pending_byte` at
    // busy_until_ns.
    bool write_pending = false;
    config_byte pending_byte = config_byte::lock;
    std::uint8_t pending_value = 0xFF;
    std::uint32_t slow_reads_left = 0;
    target_counters_t counters;
    std::vector<ignored_instruction_t> ignored;   // since the serving loop last took them
};

// Sets up a blank chip (flash and EEPROM 0xFF) with the configured fuses (fixed fuse bits
// reading 1) and lock byte (the bits the chip does not have, and fixed lock bits, reading 1);
// a fuse write time not given becomes the chip's own.
void target_init(target_t &target, const chip_config_t &config, const chip_faults_t &faults);

// Copies `image` to the start of flash (at most flash_size bytes); the stuck bits still read 1.
void target_load_flash(target_t &target, std::span<const std::uint8_t> image);
void target_load_eeprom(target_t &target, std::span<const std::uint8_t> image);

// The programmer drives RESET. Going active starts serial programming afresh: the target waits
// for Programming Enable, the page buffer is empty and the extended address is 0. Going
// inactive ends programming mode; the target then ignores the SPI lines and MISO reads 0xFF.
void target_set_reset(target_t &target, bool active);

// Clocks one byte in and returns the byte clocked out during it.
std::uint8_t target_transfer(target_t &target, std::uint8_t mosi, std::int64_t now_ns);

// Clocks a whole 4-byte instruction and returns the four bytes clocked out.
std::array<std::uint8_t, 4> target_execute(target_t &target,
                                           const std::array<std::uint8_t, 4> &instruction,
                                           std::int64_t now_ns);

// Whether a write or an erase is still in progress at `now_ns`.
bool target_busy(const target_t &target, std::int64_t now_ns);

// Completes a fuse or lock write whose write time is over by `now_ns`. Every SPI byte does
// this first; call it before showing the bytes (the state file).
void target_settle(target_t &target, std::int64_t now_ns);

// For the host's flash reads: true when this read of `byte_address` must show 0xFF because of
// the slow-byte fault; counts the read.
bool target_take_slow_read(target_t &target, std::uint32_t byte_address);
