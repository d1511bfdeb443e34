// The program's clock: a monotonic count in 100-nanosecond units, and a wait.
#pragma once

#include <cstdint>

// Now, in 100-nanosecond units since an arbitrary fixed point (a monotonic clock, so a change
// of the wall clock cannot stretch or cut a wait).
std::int64_t clock_now();
// Microseconds elapsed since `stamp` (a clock_now reading), truncated.
std::int64_t timer_usec(std::int64_t stamp);
// Returns after at least `usec` microseconds. Always yields the processor once, then sleeps
// the request rounded up to whole milliseconds, then tops up in 1 ms sleeps until the clock
// shows the full time; 0 returns right after the yield. A pending stop (stop.h) cuts the wait
// short. Always returns 0.
int delay_usec(std::uint32_t usec);
