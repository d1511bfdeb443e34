// The port layer's part in a stop on Windows: the line whose settings a second request puts
// back at once.
#pragma once

#include <windows.h>

// While a line is held, a second request puts `settings` back on `handle` from the console
// handler's thread, before the process ends. `settings` must stay valid until
// stop_release_line.
void stop_hold_line(HANDLE handle, const DCB *settings);
void stop_release_line();
