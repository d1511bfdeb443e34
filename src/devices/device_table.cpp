/*
 * Turns a three-byte signature into a device record by linear search of constant tables. Family
 * 0x01 is settled first and on its own. For other signatures the family must be found in
 * `families` before `devices` is searched, and a miss at either step falls back to broader default
 * values. The result holds a copy of the record, while its text pointers refer to string literals.
 * No state is kept between calls.
 */
#include "devices/device_table.h"

namespace {

// One listed part, keyed by family and number together. The vendor byte has no place in the key,
// so signatures that differ in vendor alone find the same row.
struct device_row_t {
    std::uint8_t part_family;   // signature byte 1
    std::uint8_t part_number;   // signature byte 2
    device_t device;
};

// What an unknown part of a family is taken for.
struct family_t {
    std::uint8_t part_family;
    std::uint32_t flash_size;
    std::uint16_t page_size;
    // Handed on in the lookup result so that a caller can name the part whose values were taken;
    // the device's own name is then "Unknown".
    const char *assumed;
};

// Also the gate to `devices`: a row whose family is absent here is never reached, so a new family
// needs an entry in both tables. The sizes stay below the full power of two: 0x1F00 is 256 bytes
// short of 8 KiB (0x2000), and 0x1FC00 is 1024 bytes short of 128 KiB (0x20000).
constexpr auto families = std::to_array<family_t>({
    {0x90, 0x400, 32, "ATtiny13"},
    {0x91, 0x800, 32, "ATtiny24"},
    {0x92, 0x1000, 64, "ATtiny44"},
    {0x93, 0x1F00, 64, "ATmega8"},
    {0x94, 0x3F00, 128, "ATmega16"},
    {0x95, 0x7E00, 128, "ATmega32"},
    {0x96, 0xFC00, 256, "ATmega64"},
    {0x97, 0x1FC00, 256, "ATmega128"},
    {0x98, 0x3FC00, 256, "ATmega2560"},
});

// The ATmega103 and ATmega603 read their lock bits out at bits 2:1 of the lock byte (bit 0
// is undefined and may read 1); every other chip at bits 1:0.
constexpr std::uint8_t atmega103_lock_bits = 0x06;

// Rows with five device values leave atmega128_fuses false and lock_bits 0x03. Members are filled
// by position, so a row that sets lock_bits must spell out the `false` before it. The first match
// wins, so a second row with the same family and number would have no effect.
constexpr auto devices = std::to_array<device_row_t>({
    {0x90, 0x01, {"AT90s1200", 0x400, 0, 5, 1}},
    {0x90, 0x04, {"ATtiny11", 0x400, 0, 5, 1}},
    {0x90, 0x05, {"ATtiny12", 0x400, 0, 5, 1}},
    {0x90, 0x06, {"ATtiny15", 0x400, 0, 5, 1}},
    {0x90, 0x07, {"ATtiny13", 0x400, 32, 5, 1}},
    {0x91, 0x01, {"AT90s2313", 0x800, 0, 5, 1}},
    {0x91, 0x02, {"AT90s2323", 0x800, 0, 5, 1}},
    {0x91, 0x03, {"AT90s2343", 0x800, 0, 5, 1}},
    {0x91, 0x06, {"ATtiny22", 0x800, 0, 5, 1}},
    {0x91, 0x07, {"ATtiny28", 0x800, 0, 5, 1}},
    {0x91, 0x08, {"ATtiny25", 0x800, 32, 5, 1}},
    {0x91, 0x09, {"ATtiny26", 0x800, 32, 5, 1}},
    {0x91, 0x0A, {"ATtiny2313", 0x800, 32, 5, 1}},
    {0x91, 0x0B, {"ATtiny24", 0x800, 32, 5, 1}},
    {0x91, 0x0C, {"ATtiny261", 0x800, 32, 5, 1}},
    {0x92, 0x01, {"AT90s4414", 0x1000, 0, 5, 1}},
    {0x92, 0x03, {"AT90s4433", 0x1000, 0, 5, 1}},
    {0x92, 0x05, {"ATmega48", 0x1000, 64, 5, 1}},
    {0x92, 0x06, {"ATtiny45", 0x1000, 64, 5, 1}},
    {0x92, 0x07, {"ATtiny44", 0x1000, 32, 5, 1}},
    {0x92, 0x08, {"ATtiny461", 0x1000, 32, 5, 1}},
    {0x93, 0x01, {"AT90s8515", 0x1F00, 0, 5, 1}},
    {0x93, 0x03, {"AT90s8535", 0x1F00, 0, 5, 1}},
    {0x93, 0x06, {"ATmega8515", 0x1F00, 64, 5, 1}},
    {0x93, 0x07, {"ATmega8", 0x1F00, 64, 5, 1}},
    {0x93, 0x08, {"ATmega8535", 0x1F00, 64, 5, 1}},
    {0x93, 0x0A, {"ATmega88", 0x1F00, 64, 5, 1}},
    {0x93, 0x0B, {"ATtiny85", 0x1F00, 64, 5, 1}},
    {0x93, 0x0C, {"ATtiny84", 0x1F00, 64, 5, 1}},
    {0x93, 0x0D, {"ATtiny861", 0x1F00, 64, 5, 1}},
    {0x94, 0x01, {"ATmega161", 0x3F00, 128, 5, 1}},
    {0x94, 0x02, {"ATmega163", 0x3F00, 128, 5, 1}},
    {0x94, 0x03, {"ATmega16", 0x3F00, 128, 5, 1}},
    {0x94, 0x04, {"ATmega162", 0x3F00, 128, 5, 1}},
    {0x94, 0x05, {"ATmega169", 0x3F00, 128, 5, 1}},
    {0x94, 0x06, {"ATmega168", 0x3F00, 128, 5, 1}},
    {0x94, 0x07, {"ATmega165", 0x3F00, 128, 5, 1}},
    {0x95, 0x01, {"ATmega323", 0x7E00, 128, 5, 1}},
    {0x95, 0x02, {"ATmega32", 0x7E00, 128, 5, 1}},
    {0x95, 0x03, {"ATmega329", 0x7E00, 128, 5, 1}},
    {0x95, 0x04, {"ATmega3290", 0x7E00, 128, 5, 1}},
    {0x95, 0x05, {"ATmega325", 0x7E00, 128, 5, 1}},
    {0x95, 0x06, {"ATmega3250", 0x7E00, 128, 5, 1}},
    {0x95, 0x07, {"ATmega406", 0x7E00, 128, 5, 1}},
    {0x96, 0x01, {"ATmega603", 0x10000, 256, 56, 0, false, atmega103_lock_bits}},
    {0x96, 0x02, {"ATmega64", 0xFC00, 256, 5, 1, true}},
    {0x96, 0x03, {"ATmega649", 0xFC00, 256, 5, 1}},
    {0x96, 0x04, {"ATmega6490", 0xFC00, 256, 5, 1}},
    {0x96, 0x05, {"ATmega645", 0xFC00, 256, 5, 1}},
    {0x96, 0x06, {"ATmega6450", 0xFC00, 256, 5, 1}},
    {0x96, 0x08, {"ATmega640", 0xFC00, 256, 5, 1}},
    {0x96, 0x09, {"ATmega644", 0xFC00, 256, 5, 1}},
    {0x97, 0x01, {"ATmega103", 0x20000, 256, 56, 0, false, atmega103_lock_bits}},
    {0x97, 0x02, {"ATmega128", 0x1FC00, 256, 5, 1, true}},
    {0x97, 0x03, {"ATmega1280", 0x1FC00, 256, 5, 1}},
    {0x97, 0x04, {"ATmega1281", 0x1FC00, 256, 5, 1}},
    {0x98, 0x01, {"ATmega2560", 0x3FC00, 256, 5, 1}},
    {0x98, 0x02, {"ATmega2561", 0x3FC00, 256, 5, 1}},
});

// Family 0x01 is what a locked part reports (vendor 0x00, part 0x02) and what the oldest
// ATmega103 parts report; neither has fuse bytes.
constexpr std::uint8_t old_family = 0x01;

// Flash size and write delay equal those of the ATmega128 row; the lock mask and the absent fuses
// are those of the ATmega103 row.
constexpr device_t locked_part{"Protected", 0x1FC00, 256, 5, 0, false, atmega103_lock_bits};
constexpr device_t old_atmega103{"Old ATmega103", 0x20000, 256, 56, 0, false, atmega103_lock_bits};
// Unlike the ATmega128 row, this leaves atmega128_fuses false: an unidentified chip is not taken
// to have that fuse layout.
constexpr device_t atmega128_values{"Unknown", 0x1FC00, 256, 5, 1};

}  // namespace

// For example, 0x1E 0x93 0x07 finds family 0x93, then the ATmega8 row. 0x1E 0x93 0xFF finds the
// family but no row, so it gets 0x1F00 bytes, 64-byte pages and ATmega8 as `assumed`. 0xFF 0xFF
// 0xFF finds no family and takes the ATmega128 values.
device_lookup_t find_device(std::array<std::uint8_t, 3> signature)
{
    const std::uint8_t vendor = signature[0];
    const std::uint8_t part_family = signature[1];
    const std::uint8_t part_number = signature[2];
    // Must come before the search: family 0x01 is in neither table and would end as
    // unknown_family, with fuses and lock mask 0x03.
    if (part_family == old_family) {
        if (vendor == 0x00 && part_number == 0x02)
            return {locked_part, device_match::protected_part, nullptr};
        return {old_atmega103, device_match::listed, nullptr};
    }
    for (const family_t &family : families) {
        if (family.part_family != part_family)
            continue;
        for (const device_row_t &row : devices)
            if (row.part_family == part_family && row.part_number == part_number)
                return {row.device, device_match::listed, nullptr};
        // The delay of 5 ms, the fuses and the default lock mask are the same for every family;
        // only the sizes and the assumed name vary.
        return {{"Unknown", family.flash_size, family.page_size, 5, 1}, device_match::unknown_part,
                family.assumed};
    }
    return {atmega128_values, device_match::unknown_family, nullptr};
}
