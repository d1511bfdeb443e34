// The page buffer: flash bytes are gathered per page and each page goes out in one exchange.
//
// Failures end the process as the operations do (operations.h); a programming time-out status
// only prints a warning, since the read-back of the pass tells whether the page took.
#pragma once

#include <cstdint>

struct avr_t;

// Puts `value` at byte `address` of the page buffer, first programming the page held when
// `address` lies in another one. A device without page mode gathers 256-byte blocks.
void avr_write_byte(avr_t *avr, std::uint32_t address, std::uint8_t value);
// Programs the page held, if any, and waits the write delay.
void avr_flush_write_buffer(avr_t *avr);
