// The time a run must take on its serial line, worked out from the frame log of zarvik-sim
// (--log). The STK500v2 exchange is strictly one frame out, one answer back, so a run can be
// no faster than the sum of:
//   line    every frame in both directions, body + 6 bytes, at 10 bit times a byte (8N1)
//   sim     the waits the stand-in takes before it answers, as the command asks for them and
//           as its chip behaves: CMD_ENTER_PROGMODE_ISP its stabilisation delay plus one
//           command execution delay (the chip is in sync at the first try);
//           CMD_LEAVE_PROGMODE_ISP both its delays; CMD_CHIP_ERASE_ISP its erase delay (9 ms
//           when RDY/BSY-polled); CMD_PROGRAM_FLASH_ISP 4.5 ms per page write (per byte in word
//           mode) when a byte can be value-polled or RDY/BSY polling is asked for, else the
//           command's delay; CMD_PROGRAM_FUSE_ISP and CMD_PROGRAM_LOCK_ISP 4.5 ms
//   host    the waits zarvik takes itself: write_delay ms after every page programmed, and
//           10 ms after every settle poll (a 2-byte CMD_READ_FLASH_ISP) that read 0xFF
// A settle poll read 0xFF when another settle poll follows it; the 50th and last one of a
// block when its answer holds an 0xFF.
//
// This models a healthy chip and a run that succeeded; faults, failed commands and time-outs
// are outside it.
#pragma once

#include <cstdint>
#include <string_view>

struct wire_line_t {
    double baud = 115200;
    double write_delay_ms = 5;   // the target's write delay from zarvik's device table
};

struct wire_model_t {
    std::uint64_t frames = 0;         // both directions
    std::uint64_t line_bytes = 0;     // both directions, headers and checksums included
    std::uint64_t answer_bytes = 0;   // of those, the stand-in's
    std::uint32_t pages = 0;          // CMD_PROGRAM_FLASH_ISP frames sent
    std::uint32_t settle_waits = 0;   // settle polls that read 0xFF
    double line_s = 0;
    double sim_wait_s = 0;
    double host_wait_s = 0;
};

// Reads the frames of one run from `log` (the whole text of a zarvik-sim log; lines that are
// no frame, such as events and skipped bytes, are passed over).
wire_model_t wire_model_of_log(std::string_view log, const wire_line_t &line);

// line_s + sim_wait_s + host_wait_s.
double wire_model_seconds(const wire_model_t &model);
