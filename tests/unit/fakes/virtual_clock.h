// A virtual clock for the unit tests, linked in place of the platform's (clock.h): it stands
// still until something waits, and a wait moves it on at once to where the wait would end. So
// a 30 s time-out takes microseconds, and a test can say to the 100 ns when it ended.
#pragma once

#include <cstdint>

// Where the clock starts after virtual_clock_reset: not 0, so that a reading taken for "never
// read" cannot pass for the start.
constexpr std::int64_t virtual_clock_start = 1'000'000'000'000;

// Puts the clock back to its start and forgets the signals to come.
void virtual_clock_reset();
// Moves the clock on to `until` (nothing when it is there already), raising on its way every
// signal due by then, each with the clock at its own time.
void virtual_clock_advance_to(std::int64_t until);
// The clock units since the start.
std::int64_t virtual_clock_elapsed();
// Milliseconds in clock units, for the tests' expectations.
constexpr std::int64_t virtual_ms(std::int64_t ms)
{
    return ms * 10000;
}

// POSIX: raises `signal_number` when the clock reaches `ms` after its start (a stop request,
// stop.h, arriving then); one at a time, in the order of their times.
void virtual_clock_signal_at(std::int64_t ms, int signal_number);
// The time of the next signal to come, or clock_never.
std::int64_t virtual_clock_next_signal();
