// A request from outside to end the run: a signal on POSIX (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU); Ctrl-C, Ctrl-Break or the console
// closing on Windows (stop_posix.cpp, stop_win32.cpp; the port layer's part in it is
// stop_line.h).
//
// The run is never cut off where it stands: the first request is only recorded. The answer in
// flight is still taken as it comes, the run then leaves through its normal exit (the chip
// leaves programming mode, the port gets its settings back) and the process ends as the
// request asks: by the same signal, or on Windows with STATUS_CONTROL_C_EXIT. Every read after
// the request ends by stop_read_deadline, so that all this is over within stop_bound_ms
// whatever the line does. A second request while that exit runs gives up on the programmer:
// the port's settings are put back at once and the process ends.
#pragma once

#include <cstdint>

// A stopped run ends within this time of the first request; its reads end stop_restore_ms
// before that, which leaves the time to put the port's settings back and close it.
constexpr std::int64_t stop_bound_ms = 4000;
constexpr std::int64_t stop_restore_ms = 500;

// Installs the handlers and ignores SIGPIPE and SIGXFSZ, so that a closed output
// (`| head -1`) or one past the file-size limit never stops a run half-way: the writes fail
// and the run goes on, its status the run's. Call once at start, on the main thread (on
// Windows a further call does nothing).
void stop_install();

// True once a request has come and the run has not yet begun to leave: the next exchange then
// leaves instead of sending its frame.
bool stop_pending();

// The clock reading (clock.h) by which every read has to be over, once a request has come:
// stop_bound_ms - stop_restore_ms after the first one. clock_never before any request.
std::int64_t stop_read_deadline();

// Called where the run starts to leave (its end, or the exit after a stop request).
void stop_begin_exit();

// The last step of a run: when a request came, flushes every stream and ends the process as
// the request asks (by the same signal; on Windows with STATUS_CONTROL_C_EXIT). Returns when
// none came.
void stop_end_as_requested();
