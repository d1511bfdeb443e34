// The line beneath the exchange in virtual time: its reads, drain and settle under the link's
// time-outs, and what a read error or a stop does to them.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "debug.h"
#include "link/avr.h"
#include "link/line.h"
#include "link/platform/stop.h"
#include "virtual_clock.h"
#include "virtual_line.h"

#ifdef _WIN32
constexpr int link_failure_status = -1;
#else
constexpr int link_failure_status = 255;
#endif

namespace {

struct line_test : testing::Test {
    avr_t avr{};
    void SetUp() override
    {
        debug = 0;
        virtual_line_attach(avr);
    }
    void TearDown() override { debug = 0; }
};

TEST_F(line_test, ASilentReadReportsTheProgrammerNotRespondingAtItsTimeOut)
{
    debug = 2;
    std::array<std::uint8_t, 5> header{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(avr_read(&avr, header), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "avr-send: programmer is not responding\n");
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(30000));
}

TEST_F(line_test, TheRestOfAnAnswerIsGivenUpOneIntervalAfterItsLastByte)
{
    virtual_line_bytes_at(0, {1, 2, 3, 4, 5});
    std::array<std::uint8_t, 5> header{};
    ASSERT_EQ(avr_read(&avr, header), 5u);
    std::array<std::uint8_t, 259> body{};
    EXPECT_EQ(avr_read_more(&avr, body), 0u);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(5000));
}

TEST_F(line_test, TheDrainWaitsForFiveQuietSecondsAndLeavesTheLineEmpty)
{
    virtual_line_bytes_at(0, std::vector<std::uint8_t>(20, 0x1B));
    virtual_line_bytes_at(4000, std::vector<std::uint8_t>(20, 0x1B));
    avr_drain(&avr);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(9000));
    EXPECT_EQ(virtual_line_unread(), 0u);
}

TEST_F(line_test, TheDrainGivesUpAChatteringLineAfter300Bytes)
{
    for (int ms = 0; ms < 60000; ms += 1000)
        virtual_line_bytes_at(ms, std::vector<std::uint8_t>(20, 0x1B));
    avr_drain(&avr);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(14000));
    EXPECT_EQ(virtual_line_unread(), 60u * 20 - 300);
}

TEST_F(line_test, TheSettleTakesALateAnswerAndMarksTheLineSettled)
{
    avr.line_unsettled = true;
    virtual_line_bytes_at(50, {0x1B, 0x01, 0x00, 0x02, 0x0E, 0x10, 0x00, 0x08});
    avr_settle(&avr);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(150));
    EXPECT_EQ(virtual_line_unread(), 0u);
    EXPECT_FALSE(avr.line_unsettled);
}

TEST_F(line_test, AReadErrorEndsTheRunAndMarksTheLineGone)
{
    virtual_line_hang_up_at(2000);
    std::array<std::uint8_t, 5> header{};
    EXPECT_EXIT(
        {
            avr_read(&avr, header);
            std::_Exit(0);
        },
        testing::ExitedWithCode(link_failure_status), "^avr-send: read error\n$");
}

#ifndef _WIN32
const avr_t *left_link = nullptr;

// A stop at 1000 ms; two bytes of the header at 3000 ms, the rest never.
void read_under_a_stop(avr_t &avr)
{
    stop_install();
    virtual_clock_signal_at(1000, SIGTERM);
    left_link = &avr;
    std::atexit([] {
        std::fprintf(stderr, "left at %lld ms, unsettled %d\n",
                     static_cast<long long>(virtual_clock_elapsed() / virtual_ms(1)),
                     left_link->line_unsettled);
    });
    virtual_line_bytes_at(3000, {0x1B, 0x01});
    std::array<std::uint8_t, 5> header{};
    avr_read(&avr, header);
    std::_Exit(0);
}

TEST_F(line_test, AnAnswerCutShortByAStopLeavesTheRunWithTheLineUnsettled)
{
    EXPECT_EXIT(read_under_a_stop(avr), testing::ExitedWithCode(link_failure_status),
                "^left at 3500 ms, unsettled 1\n$");
}
#endif

}  // namespace
