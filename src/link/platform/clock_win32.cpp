#include "link/platform/clock.h"

#include <windows.h>

namespace {

std::int64_t counter_frequency()
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

}  // namespace

std::int64_t clock_now()
{
    static const std::int64_t frequency = counter_frequency();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so that the scaling cannot overflow.
    const std::int64_t seconds = counter.QuadPart / frequency;
    const std::int64_t rest = counter.QuadPart % frequency;
    return seconds * 10000000 + rest * 10000000 / frequency;
}

std::int64_t timer_usec(std::int64_t stamp)
{
    return (clock_now() - stamp) / 10;
}

int delay_usec(std::uint32_t usec)
{
    const std::int64_t stamp = clock_now();
    Sleep(0);
    const std::int64_t enough = delay_units(usec);
    for (;;) {
        const std::int64_t left = enough - (clock_now() - stamp);
        if (left <= 0)
            return 0;
        Sleep(static_cast<DWORD>((left + 9999) / 10000));
    }
}

void clock_sleep_until(std::int64_t until)
{
    const std::int64_t ms = (until - clock_now()) / 10000;
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

bool clock_begin_fine_period()
{
    return timeBeginPeriod(1) == TIMERR_NOERROR;
}

void clock_end_fine_period()
{
    timeEndPeriod(1);
}
