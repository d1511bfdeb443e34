// The Windows port layer's look at the output still queued (serial_win32.cpp), which
// serial_close makes, and waits on, before it puts the settings back: through
// serial_output_queue, so that a test can watch when it comes. A line of wine's on a
// pseudo-terminal always answers with nothing queued.
#pragma once

#include <windows.h>

struct serial_output_queue_t {
    // The bytes still queued for output on `handle` into `bytes`; false when the driver
    // cannot say.
    bool (*queued)(HANDLE handle, DWORD &bytes);
};

// The call in use; ClearCommError's count unless a test put another in place.
extern serial_output_queue_t serial_output_queue;
