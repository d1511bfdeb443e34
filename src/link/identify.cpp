/*
 * Turns a signature into a device row for the link record, reporting guesses only when debugging.
 */
#include "link/identify.h"

#include <cstdio>

#include "debug.h"
#include "devices/device_table.h"
#include "link/avr.h"

void avr_identify(std::uint8_t part_family, std::uint8_t vendor, std::uint8_t part_number,
                  avr_t *avr)
{
    // Vendor comes first here but second in the parameters, and all three are bytes, so a swap
    // compiles: (0x97, 0x1E, 0x02) becomes {0x1E, 0x97, 0x02}.
    const device_lookup_t found = find_device({vendor, part_family, part_number});
    if (debug != 0) {
        switch (found.match) {
        case device_match::listed:
            break;
        case device_match::protected_part:
            std::printf("Device is protected, assuming ATmega103.\n");
            break;
        case device_match::unknown_part:
            std::printf("Unknown part number %#x, assuming %s.\n", part_number, found.assumed);
            break;
        case device_match::unknown_family:
            std::printf("Unknown part family %#x, assuming ATmega128.\n", part_family);
            break;
        }
    }
    // An assumed row is stored too, whatever debug is.
    avr->device = found.device;
}
