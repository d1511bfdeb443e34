// The device table: what the program needs to know of a target, found by its signature.
//
// A pure lookup: no record of a link, nothing printed. It says how the signature was matched,
// so that a caller can tell the user what was assumed.
#pragma once

#include <array>
#include <cstdint>

struct device_t {
    const char *name;           // static text, never freed; "Unknown" for a part not listed
    std::uint32_t flash_size;   // bytes the image may use
    std::uint16_t page_size;    // bytes; 0: no page mode
    std::uint16_t write_delay;  // ms
    std::uint8_t have_fuses;
    // The extended, high and low fuse bytes have the ATmega128's layout (the fuse option
    // names are that layout's bits).
    bool atmega128_fuses = false;
    // The bits of the lock byte, as the chip reads it out, that hold the two lock bits.
    std::uint8_t lock_bits = 0x03;
};

enum class device_match {
    listed,           // a part of the table, or an old ATmega103 (family 0x01)
    protected_part,   // a locked part (0x00 0x01 0x02): the ATmega103's values, no fuses
    unknown_part,     // a known family: the values of the part named by `assumed`
    unknown_family,   // the ATmega128's values
};

struct device_lookup_t {
    device_t device;
    device_match match;
    const char *assumed;   // unknown_part: the part whose values were taken; null otherwise
};

// Looks up `signature` (vendor, part family, part number: the order the chip reads them out).
// The vendor code counts only in family 0x01. Every signature gives a device.
device_lookup_t find_device(std::array<std::uint8_t, 3> signature);
