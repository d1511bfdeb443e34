// Opening and closing the programmer link, and what the rest of the program reads of it.
//
// Every failure prints one message and ends the process with status -1 (see fail.h).
#pragma once

#include <array>
#include <cstdint>

#include "devices/device_table.h"

struct avr_t;

// Opens `device` (passed to the port layer unchanged), configures the line, signs on to the
// programmer, enters programming mode and identifies the target. The record goes into `link`
// as soon as the port is open, so that whatever ends the process from then on (a failure
// inside the open among it) can close it with avr_close; the caller owns it and releases it
// with avr_release after avr_close. Every failure ends the process.
void avr_open(const char *device, avr_t *&link);
// What avr_close did about programming mode.
enum class avr_leave_t {
    not_due,       // never entered, or the line was gone before: nothing could be sent
    left,          // the programmer confirmed the leave
    not_left,      // it did not confirm it in time, or refused
    line_failed,   // a read or write failed during the leave (its message printed)
};

// Leaves programming mode if it was entered and the line still works (avr_prog_disable),
// restores the line settings found at open and closes the port, whatever the leave did; ends
// nothing. Only for the run's exit (the leave's reads go by the exit's share of a stop).
avr_leave_t avr_close(avr_t *avr);
void avr_release(avr_t *avr);

const char *avr_name(const avr_t *avr);   // "Unknown" until the target is identified
std::uint32_t avr_flash_size(const avr_t *avr);
int avr_have_fuses(const avr_t *avr);
// The identified target's row of the device table (its layout: page mode, fuses, lock bits).
const device_t &avr_device(const avr_t *avr);

// What the link has learnt of the programmer and the target, for the run's record.
struct avr_facts_t {
    bool versions_known = false;     // the programmer signed on and gave its versions
    bool stk500 = false;             // false: an AVRISP
    std::uint8_t hardware = 0;
    std::uint8_t sw_major = 0;
    std::uint8_t sw_minor = 0;
    bool signature_known = false;
    std::array<std::uint8_t, 3> signature{};
    const char *device = nullptr;    // the device table's name; null until identified
    bool late_known = false;         // enough answers were timed for a median
    double late_ms = 0;              // the answers' median lateness
};
avr_facts_t avr_facts(const avr_t *avr);
