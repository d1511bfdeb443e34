// Opening and closing the programmer link, and what the rest of the program reads of it.
//
// Every failure prints one message and ends the process with status -1 (see fail.h).
#pragma once

#include <cstdint>

#include "devices/device_table.h"

struct avr_t;

// Opens `device` (passed to the port layer unchanged), configures the line, signs on to the
// programmer, enters programming mode and identifies the target. The record goes into `link`
// as soon as the port is open, so that whatever ends the process from then on (a failure
// inside the open among it) can close it with avr_close; the caller owns it and releases it
// with avr_release after avr_close. Every failure ends the process.
void avr_open(const char *device, avr_t *&link);
// Leaves programming mode if it was entered and the line still works (after a failed
// exchange, once the line has settled: avr_settle), restores the line settings found at open
// and closes the port. Returns nonzero when the port closed cleanly; callers may ignore it.
int avr_close(avr_t *avr);
void avr_release(avr_t *avr);

const char *avr_name(const avr_t *avr);   // "Unknown" until the target is identified
std::uint32_t avr_flash_size(const avr_t *avr);
int avr_have_fuses(const avr_t *avr);
// The identified target's row of the device table (its layout: page mode, fuses, lock bits).
const device_t &avr_device(const avr_t *avr);
