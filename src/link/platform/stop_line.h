// The port layer's part in a stop (stop.h), within this folder: the line whose settings a
// second request puts back at once. Defined by stop_posix.cpp and stop_win32.cpp, called by
// the port layer of the same platform.
#pragma once

#if defined(_WIN32)
#include <windows.h>

// While a line is held, a second request puts `settings` back on `handle` from the console
// handler's thread, before the process ends. `settings` must stay valid until
// stop_release_line.
void stop_hold_line(HANDLE handle, const DCB *settings);

// Bracket every ReadFile of the port layer, on the main thread. The console handler cancels
// the main thread's I/O only between the two, so that a frame being written is always written
// whole.
void stop_read_begin();
void stop_read_end();
// The handler's cancel: cancels the main thread's I/O if it is inside a read, the test and
// the cancel under the same lock as the bracket. True when it did. (For the tests; the handler
// calls it on the first request.)
bool stop_cancel_read();
#else
#include <termios.h>

// While a line is held, a second request puts `settings` back on `fd` (and lifts its exclusive
// use) from inside the signal handler, before the process ends. `settings` must stay valid
// until stop_release_line.
void stop_hold_line(int fd, const termios *settings);

struct serial_struct;
// While held (with the line), a second request also puts the driver's `settings` back on the
// line (TIOCSSERIAL): the low latency asked for at open. `settings` must stay valid until
// stop_release_driver, which returns whether they were held, so that they are put back once.
void stop_hold_driver(const serial_struct *settings);
bool stop_release_driver();
#endif

void stop_release_line();
