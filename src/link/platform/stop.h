// A request from outside to end the run: a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) on POSIX;
// Ctrl-C, Ctrl-Break or the console closing on Windows (stop_posix.cpp, stop_win32.cpp; the
// port layer's part in it is stop_line.h).
//
// The run is never cut off where it stands: the first request is only recorded, the wait in
// progress is cut short, and the run then leaves through its normal exit (the chip leaves
// programming mode, the port gets its settings back) before the process ends as the request
// asks: by the same signal, or on Windows with STATUS_CONTROL_C_EXIT. A second request while
// that exit runs gives up on the programmer: the port's settings are put back at once and the
// process ends.
#pragma once

// Installs the handlers and ignores SIGPIPE, so that a closed output (`| head -1`) never stops
// a run half-way: the run finishes and its status is the run's. Call once at start, on the
// main thread (on Windows a further call does nothing).
void stop_install();

// True once a request has come and the run has not yet begun to leave; the waits of the port
// layer and of delay_usec return early then.
bool stop_pending();

// Called where the run starts to leave (its end, or the exit after a stop request): from then
// on a request no longer cuts waits short, so that the exit's own exchanges can finish.
void stop_begin_exit();

// The last step of a run: when a request came, flushes every stream and ends the process as
// the request asks (by the same signal; on Windows with STATUS_CONTROL_C_EXIT). Returns when
// none came.
void stop_end_as_requested();
