#include "run/pass.h"

#include <gtest/gtest.h>

#include "link/clock.h"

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
