// The sim's state on disk (--state-dir DIR), written after every CMD_LEAVE_PROGMODE_ISP, when a
// host closes the port, on SIGUSR1 and at exit:
//   flash.bin   the flash, flash-size bytes, byte address order
//   eeprom.bin  the EEPROM, eeprom-size bytes
//   state.txt   key=value lines: bytes as two lowercase hex digits (the signature as six),
//               counters in decimal, line settings as pty_describe() gives them ("none" until
//               recorded)
// Each file is written under a temporary name and renamed into place, so that a reader never
// sees half of one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "programmer.h"

// Counters of the line, kept by the serving loop.
struct line_counters_t {
    std::uint64_t runs = 0;              // host opens of the port
    std::uint64_t frames = 0;            // frames received, bad checksums included
    std::uint64_t checksum_errors = 0;
    std::uint64_t garbage_bytes = 0;     // bytes skipped between frames
    std::uint64_t dropped_headers = 0;   // headers with a bad token or an absurd size
    std::uint64_t dropped_partial = 0;   // frames that stalled half-way
    std::uint64_t answers = 0;           // answers put on the line, faulty ones included
    std::uint64_t faults = 0;            // answers a fault changed or suppressed
    std::uint64_t flood_bytes = 0;       // garbage put on the line by a flood fault
};

// Line settings recorded for state.txt.
struct line_records_t {
    std::string initial = "none";    // the found settings, at start
    std::string at_signon = "none";  // at the first sign-on of the latest run
    std::string at_close = "none";   // when the latest host closed the port
};

// Writes the three files into `dir`; ends the process when that fails.
void state_write(const std::string &dir, const programmer_t &programmer,
                 const line_counters_t &counters, const line_records_t &lines);

// Reads a whole file of at most `limit` bytes; ends the process when it cannot be read or is
// larger.
std::vector<std::uint8_t> state_read_image(const char *path, std::size_t limit);
