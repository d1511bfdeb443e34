// The program's clock: a monotonic count in 100-nanosecond units, waits, and the timer period
// they run under.
#pragma once

#include <cstdint>
#include <limits>

// clock_now units in a millisecond.
constexpr std::int64_t clock_ticks_per_ms = 10000;
// A clock reading no time reaches.
constexpr std::int64_t clock_never = std::numeric_limits<std::int64_t>::max();

// Now, in 100-nanosecond units since an arbitrary fixed point (a monotonic clock, so a change
// of the wall clock cannot stretch or cut a wait).
std::int64_t clock_now();
// Microseconds elapsed since `stamp` (a clock_now reading), truncated.
std::int64_t timer_usec(std::int64_t stamp);
// Returns after at least `usec` microseconds. Always yields the processor once, then sleeps
// the request rounded up to whole milliseconds, then tops up in 1 ms sleeps until the clock
// shows the full time; 0 returns right after the yield. Always returns 0. A stop request
// (stop.h) never cuts it short: the waits of the program let the chip finish a write (a page,
// a fuse or lock byte), and leaving programming mode during one would cut the write short.
int delay_usec(std::uint32_t usec);
// The clock units a wait of `usec` must see pass: a reading is truncated to its 100 ns, so a
// difference of n units may stand for as little as n - 1 of them, and one more is counted.
constexpr std::int64_t delay_units(std::uint32_t usec)
{
    return usec == 0 ? 0 : std::int64_t{usec} * 10 + 1;
}
// Sleeps until the clock shows `until` (a clock_now reading); at once when it already does.
// POSIX wakes on the 100 ns; Windows sleeps the whole milliseconds left, truncated.
void clock_sleep_until(std::int64_t until);

// Asks for the fine timer period of 1 ms for the rest of the run, so that sleeps and read
// time-outs keep to the millisecond instead of Windows' default tick of about 15.6 ms. True
// when granted; each grant is given back with clock_end_fine_period. POSIX has no such period:
// true, and both calls do nothing.
bool clock_begin_fine_period();
void clock_end_fine_period();
