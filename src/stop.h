// A request from outside to end the run: a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) on POSIX.
//
// The run is never cut off where it stands: the first request is only recorded, the wait in
// progress is cut short, and the run then leaves through its normal exit (the chip leaves
// programming mode, the port gets its settings back) before the process ends as the request
// asks, by the same signal. A second request while that exit runs gives up on the programmer:
// the port's settings are put back at once and the process ends.
#pragma once

// Installs the handlers and ignores SIGPIPE, so that a closed output (`| head -1`) never stops
// a run half-way: the run finishes and its status is the run's. Call once at start.
void stop_install();

// True once a request has come and the run has not yet begun to leave; the waits of the port
// layer and of delay_usec return early then.
bool stop_pending();

// Called where the run starts to leave (the exit handler, or stop_run): from then on a request
// no longer cuts waits short, so that the exit's own exchanges can finish.
void stop_begin_exit();

// Leaves through the normal exit (the exit handlers run) and then ends the process by the
// signal that asked for it.
[[noreturn]] void stop_run();
