// Identifying the target of a link from its signature, by the device table (devices/).
#pragma once

#include <cstdint>

struct avr_t;

// Writes the target's name (static text, never freed; "Unknown" for a signature the table
// does not hold), flash_size (bytes the image may use), page_size (bytes; 0 for a device
// without page mode), write_delay (ms) and have_fuses into `avr`, all five on every call.
// The vendor code counts only in family 0x01. An unknown part takes the values of its family,
// an unknown family those of the ATmega128; at debug >= 1 a note on stdout says so. Never
// fails.
void avr_identify(std::uint8_t part_family, std::uint8_t vendor, std::uint8_t part_number,
                  avr_t *avr);
