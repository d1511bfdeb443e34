#include "run/pass.h"

#include <gtest/gtest.h>

#include "link/clock.h"

#include <chrono>
#include <thread>

namespace {

TEST(Pass, ProgressScaleByImageSize)
{
    struct {
        std::uint32_t total;
        int blocks_per_mark;
        int scale_width;
    } const cases[] = {
        {0, 1, 1},        {100, 1, 1},      {8191, 1, 32},    {8192, 1, 33},
        {16384, 2, 33},   {65280, 4, 64},   {65536, 8, 33},   {131072, 8, 65},
    };
    for (const auto &c : cases) {
        progress_scale_t scale = progress_scale(c.total);
        EXPECT_EQ(scale.blocks_per_mark, c.blocks_per_mark) << c.total;
        EXPECT_EQ(scale.scale_width, c.scale_width) << c.total;
    }
}

TEST(Pass, TimerSecondsTruncatesAndIsNeverZero)
{
    std::int64_t now = clock_now();
    EXPECT_EQ(timer_seconds(now), 1);
    EXPECT_EQ(timer_seconds(now - 25'000'000), 2);   // 2.5 s ago
    EXPECT_EQ(timer_seconds(now - 9'000'000), 1);    // 0.9 s ago
}

// Over real time: a stamp 1.9 s back on the clock and 150 ms of sleep make 2 whole seconds,
// unless the machine stalled for most of a second (then the bounds allow 3). A clock whose
// sub-second part ran slow would count the sleep short and say 1.
TEST(Pass, TimerSecondsCountsRealTime)
{
    using steady = std::chrono::steady_clock;
    auto micros = [](steady::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const steady::time_point outer_start = steady::now();
    const std::int64_t stamp = timer_start() - 19'000'000;
    const steady::time_point inner_start = steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const steady::time_point inner_end = steady::now();
    const std::int32_t seconds = timer_seconds(stamp);
    const steady::time_point outer_end = steady::now();
    EXPECT_GE(seconds, (1'900'000 + micros(inner_end - inner_start)) / 1'000'000);
    EXPECT_LE(seconds, (1'900'000 + micros(outer_end - outer_start)) / 1'000'000);
}

TEST(Pass, PutRepeatedPrintsNothingForZeroOrLess)
{
    testing::internal::CaptureStdout();
    put_repeated('.', 3);
    put_repeated('x', 0);
    put_repeated('y', -2);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "...");
}

}  // namespace
