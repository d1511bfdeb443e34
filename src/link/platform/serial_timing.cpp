#include "link/platform/serial_timing.h"

#include <algorithm>
#include <array>

#include "link/platform/clock.h"
#include "link/platform/stop.h"

namespace {

// One byte time of the line, 10 bits at 115200 baud, in clock_now() units.
constexpr std::int64_t byte_ticks = 10 * 10000000LL / 115200;

// A line that hands its bytes over one by one would wake the reader once a byte. While `missing`
// bytes are still to come, sleep for the time all but the last of them need on the line, so
// that a block costs a few wake-ups and its last byte is still taken as it arrives. Never past
// `deadline`, so the time-outs stay as they are; bytes that came in a burst are read at once.
void await_rest(std::size_t missing, std::int64_t deadline)
{
    if (missing < 2)
        return;
    clock_sleep_until(
        std::min(clock_now() + static_cast<std::int64_t>(missing - 1) * byte_ticks, deadline));
}

// Waits for something to read until `deadline`, and after a stop request no later than its
// read deadline. 1: there is something to read; 0: `deadline` came first; -1 as
// platform_wait_readable; serial_interrupted: the stop's deadline came first and the run has
// not begun to leave (once it has, that deadline ends the wait as a time-out).
int wait_under_stop(serial_t *port, std::int64_t deadline)
{
    for (;;) {
        const std::int64_t stop = stop_read_deadline();
        const int ready = platform_wait_readable(port, std::min(deadline, stop));
        if (ready == platform_woken)
            continue;
        if (ready == 0 && stop < deadline && stop_pending())
            return static_cast<int>(serial_interrupted);
        return ready;
    }
}

// After a look that found nothing after all (another reader took it): whether the wait is
// over, at `deadline` or at the stop's. Once it is, what the line does then cannot keep the
// read spinning on a line that polls readable and reads empty.
bool time_is_up(std::int64_t deadline)
{
    return clock_now() >= std::min(deadline, stop_read_deadline());
}

// A read under the time-outs; `more`: the interval runs from the last byte of the read before.
std::ptrdiff_t read_timed(serial_t *port, std::span<std::uint8_t> buffer, bool more)
{
    serial_timing_t &timing = platform_timing(port);
    const serial_timeouts_t &limits = timing.timeouts;
    const std::int64_t total_ms = std::int64_t{limits.total_per_byte_ms} *
                                      static_cast<std::int64_t>(buffer.size()) +
                                  limits.total_constant_ms;
    const std::int64_t total_deadline = clock_now() + total_ms * clock_ticks_per_ms;
    std::size_t got = 0;
    while (got < buffer.size()) {
        std::int64_t deadline = total_deadline;
        if ((got > 0 || more) && limits.interval_ms != 0)
            deadline =
                std::min(deadline, timing.last_byte + limits.interval_ms * clock_ticks_per_ms);
        const int ready = wait_under_stop(port, deadline);
        if (ready < 0)
            return ready;
        if (ready == 0)
            break;
        const std::ptrdiff_t now_got = platform_read_available(port, buffer.subspan(got));
        if (now_got < 0)
            return now_got;
        if (now_got == 0) {
            if (time_is_up(deadline))
                break;
            continue;
        }
        got += static_cast<std::size_t>(now_got);
        timing.last_byte = clock_now();
        await_rest(buffer.size() - got, std::min(deadline, stop_read_deadline()));
    }
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

bool serial_timing_set(serial_timing_t &timing, const serial_timeouts_t &timeouts)
{
    if (timeouts.total_per_byte_ms == 0 && timeouts.total_constant_ms == 0)
        return false;
    timing.timeouts = timeouts;
    return true;
}

std::ptrdiff_t serial_read(serial_t *port, std::span<std::uint8_t> buffer)
{
    return read_timed(port, buffer, false);
}

std::ptrdiff_t serial_read_more(serial_t *port, std::span<std::uint8_t> buffer)
{
    return read_timed(port, buffer, true);
}

std::ptrdiff_t serial_read_until(serial_t *port, std::span<std::uint8_t> buffer,
                                 std::int64_t deadline)
{
    for (;;) {
        const int ready = wait_under_stop(port, deadline);
        if (ready <= 0)
            return ready;
        const std::ptrdiff_t got = platform_read_available(port, buffer);
        if (got != 0 || time_is_up(deadline))
            return got;
    }
}

std::ptrdiff_t serial_discard(serial_t *port, std::size_t limit, std::uint32_t quiet_ms)
{
    std::array<std::uint8_t, 256> scratch;
    std::size_t gone = 0;
    std::int64_t quiet_until = clock_now() + quiet_ms * clock_ticks_per_ms;
    while (gone < limit) {
        const int ready = wait_under_stop(port, quiet_until);
        if (ready < 0)
            return ready;
        if (ready == 0)
            break;
        const std::size_t room = std::min(scratch.size(), limit - gone);
        const std::ptrdiff_t now_got =
            platform_read_available(port, std::span(scratch).first(room));
        if (now_got < 0)
            return now_got;
        if (now_got == 0) {
            if (time_is_up(quiet_until))
                break;
            continue;
        }
        gone += static_cast<std::size_t>(now_got);
        quiet_until = clock_now() + quiet_ms * clock_ticks_per_ms;
    }
    return static_cast<std::ptrdiff_t>(gone);
}

namespace {

// The leave's frame takes under a millisecond at 115200 baud.
constexpr std::int64_t close_drain_ms = stop_restore_ms / 2;

}  // namespace

void serial_drain_output(serial_t *port)
{
    const std::int64_t share = close_drain_ms * clock_ticks_per_ms;
    const std::int64_t stop_end = stop_end_deadline();
    const std::int64_t until =
        std::min(clock_now() + share, stop_end == clock_never ? clock_never : stop_end - share);
    for (;;) {
        if (platform_output_queued(port) <= 0)
            return;
        const std::int64_t now = clock_now();
        if (now >= until)
            return;
        // A look a millisecond; delay_usec waits the whole of it where the system sleeps in
        // whole milliseconds (Windows), where a sleep until now + 1 ms would round down to
        // none and the wait would spin.
        if (until - now > clock_ticks_per_ms)
            delay_usec(1000);
        else
            clock_sleep_until(until);
    }
}
