// The lateness of the programmer's answers, on clock readings made up by the test: what is
// left out, what counts as the earliest an answer could have come, and when the median is
// given at all.
#include "link/lateness.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "link/platform/clock.h"

namespace {

constexpr std::int64_t units_per_us = clock_ticks_per_ms / 1000;

// A sign-on: 7 bytes out, 17 back, 24 bytes at 86.8 us: the earliest answer 2083.2 us after
// the write returned.
constexpr std::size_t request = 7;
constexpr std::size_t answer = 17;
constexpr std::int64_t line_units = 24 * 868;

// `count` sign-ons, each answered `extra_us` after the earliest it could have come.
void answer_late(lateness_t &lateness, int count, std::int64_t extra_us)
{
    for (int k = 0; k < count; ++k) {
        const std::int64_t written = 1'000'000 + k * 100'000;
        lateness_exchange_done(lateness, request, answer, written,
                               written + line_units + extra_us * units_per_us);
    }
}

}  // namespace

TEST(Lateness, TheMedianNeedsFiftyAnswersAndIsTheMiddleOne)
{
    struct {
        const char *what;
        int on_time;          // answers with no extra wait
        int late;             // answers 16 ms late
        bool given;
        double median_ms;
    } const cases[] = {
        {"49 answers", 0, 49, false, 0},
        {"50 late answers", 0, 50, true, 16.0},
        {"the late ones one short of half", 25, 25, true, 0.0},
        {"the late ones more than half", 24, 26, true, 16.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lateness_t lateness{};
        answer_late(lateness, c.on_time, 0);
        answer_late(lateness, c.late, 16'000);
        double median_ms = -1;
        EXPECT_EQ(lateness_median_ms(lateness, median_ms), c.given);
        if (c.given) {
            EXPECT_DOUBLE_EQ(median_ms, c.median_ms);
        }
    }
}

// The delays a command asks of the programmer are part of the earliest time; a polled
// exchange, one that brought no answer, and a very late one are handled apart.
TEST(Lateness, DelaysArePartOfTheEarliestTimeAndPolledExchangesAreLeftOut)
{
    lateness_t lateness{};
    for (int k = 0; k < 60; ++k) {
        const std::int64_t written = k * 1'000'000;
        // Entering programming mode: 125 ms of the programmer's own, then 4.3 ms late.
        lateness_expect_delay(lateness, 125'000);
        lateness_exchange_done(lateness, request, answer, written,
                               written + line_units + (125'000 + 4'300) * units_per_us);
        // A page write polls the chip for as long as it takes: not timed, however long.
        lateness_expect_polling(lateness);
        lateness_exchange_done(lateness, 272, 8, written, written + 900'000);
        // No answer at all: nothing to time.
        lateness_exchange_done(lateness, request, 0, written, written + 50'000);
    }
    double median_ms = 0;
    ASSERT_TRUE(lateness_median_ms(lateness, median_ms));
    EXPECT_DOUBLE_EQ(median_ms, 4.3);
    EXPECT_EQ(lateness.answers, 60u);

    // An expectation holds for one exchange only.
    lateness_t once{};
    lateness_expect_delay(once, 125'000);
    lateness_exchange_done(once, request, answer, 0, line_units + 125'000 * units_per_us);
    answer_late(once, 49, 10'000);
    ASSERT_TRUE(lateness_median_ms(once, median_ms));
    EXPECT_DOUBLE_EQ(median_ms, 10.0);
}

// An answer that came sooner than the model allows (a faster line) counts as on time, and one
// later than the bins reach counts in the last.
TEST(Lateness, EarlyAnswersCountAsOnTimeAndVeryLateOnesInTheLastBin)
{
    lateness_t early{};
    for (int k = 0; k < 50; ++k)
        lateness_exchange_done(early, request, answer, 10'000'000, 10'000'000 + 10);
    double median_ms = -1;
    ASSERT_TRUE(lateness_median_ms(early, median_ms));
    EXPECT_DOUBLE_EQ(median_ms, 0.0);

    lateness_t late{};
    answer_late(late, 50, 3'000'000);
    ASSERT_TRUE(lateness_median_ms(late, median_ms));
    EXPECT_DOUBLE_EQ(median_ms, 100.0);
}
