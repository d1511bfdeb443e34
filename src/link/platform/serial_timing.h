// The portable half of the port layer (serial.h): the deadlines of a read under the time-outs,
// the wait for the rest of a block, and the discard loop, all on the clock (clock.h).
// serial_timing.cpp defines serial_read, serial_read_more, serial_discard and the close's
// wait for the output with them. Each platform's port layer (serial_posix.cpp,
// serial_win32.cpp) keeps a serial_timing_t in its serial_t and defines the four platform_
// calls at the end, its own way of waiting, reading and looking at its output queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/platform/serial.h"

// What the reads of one port go by.
struct serial_timing_t {
    serial_timeouts_t timeouts;
    std::int64_t last_byte;   // clock_now() when the latest read last brought something
};

// Keeps `timeouts` for the reads to come. False, keeping nothing, for a set without a total
// limit (both total terms 0), which could wait for ever.
bool serial_timing_set(serial_timing_t &timing, const serial_timeouts_t &timeouts);

// The port's timing record.
serial_timing_t &platform_timing(serial_t *port);

// What platform_wait_readable returns when a stop request (stop.h) came while it waited and
// the stop's read deadline is earlier than `deadline`: the caller waits again, under that.
constexpr int platform_woken = 2;

// Waits until `port` has something to read, or until the clock shows `deadline` (a clock_now
// reading). When the deadline has passed, on entry too, it looks once more, without waiting,
// at what has arrived: a host that was not scheduled for a while must not fail a read whose
// bytes came in time. 1: there is something to read; 0: the deadline came first; -1: error or
// hang-up; platform_woken.
int platform_wait_readable(serial_t *port, std::int64_t deadline);
// Called after platform_wait_readable returned 1: reads what is there without waiting for
// more, up to buffer.size() (> 0) bytes. Returns the count, 0 when nothing was there after
// all (another program reading the line took it: the caller waits again), or -1 when the
// read fails or the line has hung up.
std::ptrdiff_t platform_read_available(serial_t *port, std::span<std::uint8_t> buffer);
// The bytes still queued for output on `port`, or -1 when the driver cannot say.
std::ptrdiff_t platform_output_queued(serial_t *port);

// For serial_close, before the settings are put back: waits until nothing is queued for output
// on `port`, at most half the restore's share of a stop's bound (stop.h; a stalled device could
// hold a drain for ever), and after a stop request never past that half before the bound, so
// that the restore keeps its time. What is still queued then is the caller's to throw away.
void serial_drain_output(serial_t *port);
