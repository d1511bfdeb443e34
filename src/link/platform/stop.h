// A request from outside to end the run: on POSIX every signal whose default ends the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
// SIGPWR, SIGIO, SIGSTKFLT where it exists, SIGRTMIN to SIGRTMAX), except those that report a
// fault of the process itself; Ctrl-C, Ctrl-Break or the console closing on Windows
// (stop_posix.cpp, stop_win32.cpp; the port layer's part in it is stop_line.h).
//
// The run is never cut off where it stands: the first request is only recorded. The answer in
// flight is still taken as it comes, the run then leaves through its normal exit (the chip
// leaves programming mode, the port gets its settings back) and the process ends as the
// request asks: by the same signal, or on Windows with STATUS_CONTROL_C_EXIT. Every read after
// the request ends by stop_read_deadline, so that all this is over within stop_bound_ms
// whatever the line does: the answer in flight has until stop_in_flight_ms, the leave of
// programming mode its own stop_leave_ms from its start (never past stop_leave_end_ms), the
// restore of the port the rest. A second request while that exit runs gives up on the programmer:
// the port's settings are put back at once and the process ends.
#pragma once

#include <algorithm>
#include <cstdint>

#include "link/platform/clock.h"

// A stopped run ends within this time of the first request; its reads end stop_restore_ms
// before that, which leaves the time to put the port's settings back and close it.
constexpr std::int64_t stop_bound_ms = 4000;
constexpr std::int64_t stop_restore_ms = 500;
// From the request: the answer in flight is waited for until stop_in_flight_ms; the leave of
// programming mode that follows gets stop_leave_ms from its start, its settle included, but
// its reads end by stop_leave_end_ms whenever it started.
constexpr std::int64_t stop_in_flight_ms = 2500;
constexpr std::int64_t stop_leave_ms = 1000;
constexpr std::int64_t stop_leave_end_ms = stop_bound_ms - stop_restore_ms;
static_assert(stop_in_flight_ms + stop_leave_ms <= stop_leave_end_ms);

// The read deadline (clock readings) of a run whose first request came at `request`, and
// whose leave began at `leave_start` (clock_never: not yet). A leave that began before the
// request keeps going until stop_leave_end_ms after it.
constexpr std::int64_t stop_deadline_of(std::int64_t request, std::int64_t leave_start)
{
    if (request == clock_never)
        return clock_never;
    const std::int64_t leave_end = request + stop_leave_end_ms * clock_ticks_per_ms;
    if (leave_start == clock_never)
        return request + stop_in_flight_ms * clock_ticks_per_ms;
    if (leave_start <= request)
        return leave_end;
    return std::min(leave_start + stop_leave_ms * clock_ticks_per_ms, leave_end);
}

// Installs the handlers and ignores SIGPIPE and SIGXFSZ, so that a closed output
// (`| head -1`) or one past the file-size limit never stops a run half-way: the writes fail
// and the run goes on, its status the run's. Call once at start, on the main thread (on
// Windows a further call does nothing).
void stop_install();

// True once a request has come and the run has not yet begun to leave: the next exchange then
// leaves instead of sending its frame.
bool stop_pending();

// True once a request has come, whether or not the run has begun to leave.
bool stop_requested();

// The clock reading (clock.h) by which every read and write has to be over, once a request has
// come (stop_deadline_of). clock_never before any request.
std::int64_t stop_read_deadline();
// The clock reading by which the process has to be gone: stop_bound_ms after the first
// request; clock_never before any.
std::int64_t stop_end_deadline();

// The first request as the user knows it: the signal's name as `kill -l` writes it, with SIG
// ("SIGINT"); on Windows "Ctrl-C", "Ctrl-Break" or "the console closing". Null when none came.
const char *stop_request_name();

// Called where the run starts to leave (its end, or the exit after a stop request).
void stop_begin_exit();
// Called where the exit's leave of programming mode starts, before its settle: from then on
// the reads after a request go by the leave's own share of the bound.
void stop_begin_leave();

// The last step of a run: when a request came, flushes every stream and ends the process as
// the request asks (by the same signal; on Windows with STATUS_CONTROL_C_EXIT). Returns when
// none came.
void stop_end_as_requested();
