/*
 * Keeps time as a number that moves only when something waits or a test pushes it. Sleeps and
 * delays go through virtual_clock_advance_to, which also raises the queued signals on the way. The
 * time and the queue outlive a test, so a test that needs a fresh start calls virtual_clock_reset.
 */
#include "virtual_clock.h"

#include <algorithm>
#include <csignal>
#include <vector>

#include "link/platform/clock.h"

namespace {

struct signal_t {
    std::int64_t at;
    int signal_number;
};

std::int64_t now = virtual_clock_start;
std::vector<signal_t> signals;   // in the order of their times

}  // namespace

void virtual_clock_reset()
{
    now = virtual_clock_start;
    signals.clear();
}

void virtual_clock_advance_to(std::int64_t until)
{
    while (!signals.empty() && signals.front().at <= until) {
        const signal_t due = signals.front();
        // Off the queue first, so the handler, which runs inside std::raise, no longer finds it
        // there.
        signals.erase(signals.begin());
        // A signal asked for at a time already past does not turn the clock back.
        now = std::max(now, due.at);
        std::raise(due.signal_number);
    }
    now = std::max(now, until);
}

std::int64_t virtual_clock_elapsed()
{
    return now - virtual_clock_start;
}

void virtual_clock_signal_at(std::int64_t ms, int signal_number)
{
    const signal_t request{virtual_clock_start + virtual_ms(ms), signal_number};
    // Signals with equal times keep the order they were asked for.
    const auto later =
        std::upper_bound(signals.begin(), signals.end(), request,
                         [](const signal_t &a, const signal_t &b) { return a.at < b.at; });
    signals.insert(later, request);
}

std::int64_t virtual_clock_next_signal()
{
    return signals.empty() ? clock_never : signals.front().at;
}

// The clock's interface (clock.h), on the virtual time.

std::int64_t clock_now()
{
    return now;
}

std::int64_t timer_usec(std::int64_t stamp)
{
    return (now - stamp) / 10;
}

int delay_usec(std::uint32_t usec)
{
    virtual_clock_advance_to(now + delay_units(usec));
    return 0;
}

void clock_sleep_until(std::int64_t until)
{
    virtual_clock_advance_to(until);
}

bool clock_begin_fine_period()
{
    return true;
}

void clock_end_fine_period()
{
}
