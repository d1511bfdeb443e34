#include "link/lateness.h"

#include <algorithm>

#include "link/platform/clock.h"

namespace {

// One byte at 115200 baud, 8N1: ten bits, in tenths of a microsecond (clock units).
constexpr std::int64_t byte_units = 868;

}  // namespace

void lateness_expect_delay(lateness_t &lateness, std::uint32_t usec)
{
    lateness.next_delay_usec = usec;
}

void lateness_expect_polling(lateness_t &lateness)
{
    lateness.next_polls = true;
}

void lateness_exchange_done(lateness_t &lateness, std::size_t request_bytes,
                            std::size_t answer_bytes, std::int64_t written, std::int64_t answered)
{
    const bool timed = answer_bytes != 0 && !lateness.next_polls;
    const std::int64_t earliest =
        written + static_cast<std::int64_t>(request_bytes + answer_bytes) * byte_units +
        std::int64_t{lateness.next_delay_usec} * (clock_ticks_per_ms / 1000);
    lateness.next_delay_usec = 0;
    lateness.next_polls = false;
    if (!timed)
        return;
    const std::int64_t extra_usec = std::max<std::int64_t>(answered - earliest, 0) /
                                    (clock_ticks_per_ms / 1000);
    const std::size_t bin =
        std::min<std::int64_t>(extra_usec / lateness_bin_usec, lateness_bins - 1);
    lateness.counts[bin]++;
    lateness.answers++;
}

bool lateness_median_ms(const lateness_t &lateness, double &ms)
{
    if (lateness.answers < lateness_least_answers)
        return false;
    // The lower median: the middle one of an odd count, the smaller of the two of an even.
    const std::uint32_t wanted = (lateness.answers - 1) / 2;
    std::uint32_t below = 0;
    std::size_t bin = 0;
    while (below + lateness.counts[bin] <= wanted) {
        below += lateness.counts[bin];
        ++bin;
    }
    ms = static_cast<double>(bin * lateness_bin_usec) / 1000.0;
    return true;
}
