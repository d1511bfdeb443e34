// The port layer's part in a stop: the line whose settings a second request puts back at once.
#pragma once

#include <termios.h>

// While a line is held, a second request puts `settings` back on `fd` (and lifts its exclusive
// use) from inside the signal handler, before the process ends. `settings` must stay valid
// until stop_release_line.
void stop_hold_line(int fd, const termios *settings);
void stop_release_line();
