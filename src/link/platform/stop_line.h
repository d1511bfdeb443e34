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
#else
#include <termios.h>

// While a line is held, a second request puts `settings` back on `fd` (and lifts its exclusive
// use) from inside the signal handler, before the process ends. `settings` must stay valid
// until stop_release_line.
void stop_hold_line(int fd, const termios *settings);
#endif

void stop_release_line();
