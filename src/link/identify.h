// Identifying the target of a link from its signature, by the device table (devices/).
#pragma once

#include <cstdint>

struct avr_t;

// Writes the target's row of the device table into avr->device, replacing the whole row on
// every call (its name is "Unknown" for a signature the table does not hold).
// The vendor code counts only in family 0x01. An unknown part takes the values of its family,
// an unknown family those of the ATmega128; at debug >= 1 a note on stdout says so. Never
// fails.
void avr_identify(std::uint8_t part_family, std::uint8_t vendor, std::uint8_t part_number,
                  avr_t *avr);
