#include "link/platform/clock.h"

#include <cerrno>
#include <ctime>

#include <sched.h>

namespace {

void sleep_ms(std::uint32_t ms)
{
    timespec left{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::int64_t clock_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 10000000 + now.tv_nsec / 100;
}

std::int64_t timer_usec(std::int64_t stamp)
{
    return (clock_now() - stamp) / 10;
}

int delay_usec(std::uint32_t usec)
{
    const std::int64_t stamp = clock_now();
    sched_yield();
    const std::int64_t enough = delay_units(usec);
    if (clock_now() - stamp >= enough)
        return 0;
    // Widened, so that a request near the 32-bit limit still rounds up instead of wrapping.
    sleep_ms(static_cast<std::uint32_t>((std::uint64_t{usec} + 999) / 1000));
    while (clock_now() - stamp < enough)
        sleep_ms(1);
    return 0;
}

void clock_sleep_until(std::int64_t until)
{
    // clock_now counts CLOCK_MONOTONIC, so the reading is a wake-up time on that clock.
    const timespec wake{static_cast<std::time_t>(until / 10000000),
                        static_cast<long>(until % 10000000) * 100};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

bool clock_begin_fine_period()
{
    return true;
}

void clock_end_fine_period()
{
}
