#include "link/platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

std::int64_t micros(steady::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// In the clock's units, 100 ns, truncated as its readings are.
std::int64_t clock_units(steady::duration d)
{
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
               d)
        .count();
}

// The clock's unit is 100 ns: over a real sleep timer_usec lies between the monotonic time
// measured just inside and just outside its own stamp and reading. Two readings truncated to
// 100 ns may lie one unit further apart than the times they were taken at, which in whole
// microseconds can make one more: the outer bound is held in clock units.
TEST(Clock, TimerUsecCountsMicrosecondsOfTheMonotonicClock)
{
    for (const int ms : {3, 50, 250}) {
        SCOPED_TRACE(ms);
        const steady::time_point outer_start = steady::now();
        const std::int64_t stamp = clock_now();
        const steady::time_point inner_start = steady::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const steady::time_point inner_end = steady::now();
        const std::int64_t elapsed = timer_usec(stamp);
        const steady::time_point outer_end = steady::now();
        EXPECT_GE(elapsed, micros(inner_end - inner_start));
        EXPECT_LE(elapsed * 10, clock_units(outer_end - outer_start) + 1);
        EXPECT_GE(elapsed, ms * 1000);
    }
}

// Never early, whatever the request: below a millisecond, on the millisecond and above.
TEST(Clock, DelayUsecNeverReturnsEarly)
{
    for (const std::uint32_t usec : {0u, 1u, 2u, 999u, 1000u, 1001u, 1500u, 10000u, 25000u}) {
        SCOPED_TRACE(usec);
        // The shortest waits often: they end within a unit or two of the clock, where a
        // truncated reading would let one end early.
        const int repeats = usec <= 2 ? 2000 : 3;
        for (int repeat = 0; repeat < repeats; repeat++) {
            const steady::time_point start = steady::now();
            EXPECT_EQ(delay_usec(usec), 0);
            EXPECT_GE(micros(steady::now() - start), static_cast<std::int64_t>(usec));
        }
    }
}

}  // namespace
