#include "run/fuses.h"

#include <cstdio>

#include "fail.h"
#include "link/platform/clock.h"
#include "link/operations.h"
#include "link/port.h"

namespace {

constexpr fuse_byte fuse_bytes_in_order[] = {fuse_byte::extended, fuse_byte::high, fuse_byte::low};

bool byte_named(const fuse_options_t &options, fuse_byte byte)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++)
        if (fuse_option_table[row].byte == byte && options.value[row] != 0)
            return true;
    return false;
}

std::uint8_t &held_byte(fuse_bytes_t &bytes, fuse_byte byte)
{
    switch (byte) {
    case fuse_byte::extended: return bytes.extended;
    case fuse_byte::high: return bytes.high;
    default: return bytes.low;
    }
}

const char *byte_title(fuse_byte byte)
{
    switch (byte) {
    case fuse_byte::extended: return "Extended";
    case fuse_byte::high: return "High";
    default: return "Low";
    }
}

std::uint8_t read_from_chip(avr_t *avr, fuse_byte byte)
{
    switch (byte) {
    case fuse_byte::extended: return avr_read_fuse_extended(avr);
    case fuse_byte::high: return avr_read_fuse_high(avr);
    default: return avr_read_fuse(avr);
    }
}

// Every byte read goes into `seen` (when given): the last read of each is what the chip holds.
std::uint8_t read_fuse_byte(avr_t *avr, fuse_byte byte, fuse_read_t *seen)
{
    const std::uint8_t value = read_from_chip(avr, byte);
    if (seen != nullptr) {
        held_byte(seen->bytes, byte) = value;
        seen->known[static_cast<std::size_t>(byte)] = true;
    }
    return value;
}

void write_fuse_byte(avr_t *avr, fuse_byte byte, std::uint8_t value)
{
    switch (byte) {
    case fuse_byte::extended: avr_write_fuse_extended(avr, value); return;
    case fuse_byte::high: avr_write_fuse_high(avr, value); return;
    default: avr_write_fuse(avr, value); return;
    }
}

// Writes `value` (after which the write operation has waited the write time) and reads the
// byte until its defined bits are as written. A slow chip still gives the old byte for a
// while; it is only ever read again, never written again. Returns the last byte read.
std::uint8_t write_until_it_reads_back(avr_t *avr, fuse_byte byte, std::uint8_t value,
                                       fuse_read_t *seen)
{
    const std::int64_t written_at = clock_now();
    const std::int64_t settle_usec =
        std::int64_t{fuse_settle_write_times} * avr_write_time_usec(avr);
    const std::uint8_t defined = fuse_defined_bits(byte);
    write_fuse_byte(avr, byte, value);
    std::uint8_t read = read_fuse_byte(avr, byte, seen);
    while ((read & defined) != (value & defined)) {
        if (timer_usec(written_at) >= settle_usec)
            die(exit_link, stderr,
                "%s fuse not set: wrote 0x%02X, read 0x%02X.\n",
                byte_title(byte), value, read);
        // A stop does not cut the wait short: the chip may still be writing the byte.
        delay_usec(fuse_reread_usec);
        read = read_fuse_byte(avr, byte, seen);
    }
    return read;
}

}  // namespace

fuse_bytes_t apply_fuse_options(const fuse_options_t &options)
{
    fuse_bytes_t bytes;
    for (std::size_t row = 0; row < fuse_option_table.size(); row++) {
        const fuse_option_t &option = fuse_option_table[row];
        std::uint8_t &held = held_byte(bytes, option.byte);
        if (options.value[row] > 0)
            held |= option.mask;
        else if (options.value[row] < 0)
            held &= static_cast<std::uint8_t>(~option.mask);
    }
    return bytes;
}

void fuse_step(avr_t *avr, const fuse_options_t &options, fuse_read_t *seen)
{
    if (!avr_have_fuses(avr)) {
        if (options.given)
            std::puts("WARNING: device has no fuses");
        return;
    }
    // The option table is the ATmega128's fuse layout; other chips keep other bits in the same
    // places (an ATmega8's high byte holds RSTDISBL, whose programming ends ISP for good), and
    // the classic AT90S parts cannot read their fuses at all.
    if (!avr_device(avr).atmega128_fuses) {
        if (options.given)
            std::puts("WARNING: fuse options apply to the ATmega128 and ATmega64 only");
        return;
    }

    // Every bit of a written byte that no option names goes back to its built-in value: the
    // chip's fuses are not read before a write.
    fuse_bytes_t wanted = apply_fuse_options(options);
    fuse_bytes_t chip;
    for (const fuse_byte byte : fuse_bytes_in_order)
        held_byte(chip, byte) = byte_named(options, byte)
                                    ? write_until_it_reads_back(avr, byte, held_byte(wanted, byte), seen)
                                    : read_fuse_byte(avr, byte, seen);

    std::fputs("Fuses:", stdout);
    for (const fuse_option_t &option : fuse_option_table)
        if (!(held_byte(chip, option.byte) & option.mask))
            std::fwrite(option.report_name.data(), 1, option.report_name.size(), stdout);
    std::putchar('\n');
}
