#include "run/fuses.h"

#include <cstdio>

#include "link/operations.h"
#include "link/port.h"

static bool byte_named(const fuse_options_t &options, fuse_byte byte)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++)
        if (fuse_option_table[row].byte == byte && options.value[row] != 0)
            return true;
    return false;
}

static std::uint8_t &held_byte(fuse_bytes_t &bytes, fuse_byte byte)
{
    switch (byte) {
    case fuse_byte::extended: return bytes.extended;
    case fuse_byte::high: return bytes.high;
    default: return bytes.low;
    }
}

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

void fuse_step(avr_t *avr, const fuse_options_t &options)
{
    if (!avr_have_fuses(avr)) {
        if (options.given)
            std::puts("WARNING: device has no fuses");
        return;
    }
    // The option table is the ATmega128's fuse layout; other chips keep other bits in the same
    // places (an ATmega8's high byte holds RSTDISBL, whose programming ends ISP for good).
    if (options.given && !avr_device(avr).atmega128_fuses) {
        std::puts("WARNING: fuse options apply to the ATmega128 and ATmega64 only");
        return;
    }

    fuse_bytes_t held;
    if (options.given) {
        // Every bit of a written byte that no option names goes back to its built-in value:
        // the target's fuses are never read before a write.
        fuse_bytes_t wanted = apply_fuse_options(options);
        if (byte_named(options, fuse_byte::extended)) {
            avr_write_fuse_extended(avr, wanted.extended);
            held.extended = avr_read_fuse_extended(avr);
        }
        if (byte_named(options, fuse_byte::high)) {
            avr_write_fuse_high(avr, wanted.high);
            held.high = avr_read_fuse_high(avr);
        }
        if (byte_named(options, fuse_byte::low)) {
            avr_write_fuse(avr, wanted.low);
            held.low = avr_read_fuse(avr);
        }
    }

    std::fputs("Fuses:", stdout);
    for (const fuse_option_t &option : fuse_option_table)
        if (!(held_byte(held, option.byte) & option.mask))
            std::fwrite(option.report_name.data(), 1, option.report_name.size(), stdout);
    std::putchar('\n');
}
