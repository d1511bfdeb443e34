// The program's clock: a monotonic count in 100-nanosecond units, and a wait.
#pragma once

#include <cstdint>

// Now, in 100-nanosecond units since an arbitrary fixed point.
std::int64_t clock_now();
// Microseconds elapsed since `stamp` (a clock_now reading).
std::int64_t timer_usec(std::int64_t stamp);
// Returns after at least `usec` microseconds; always yields the processor once.
int delay_usec(std::uint32_t usec);
