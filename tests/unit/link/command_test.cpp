// One command and its answer in virtual time: every way an answer can fail or be slow, each
// with what the exchange reports and how long it takes (the drain's 5 s of quiet, the
// interval and total time-outs), and the answers that are slow but in time.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "debug.h"
#include "link/avr.h"
#include "link/command.h"
#include "link/lateness.h"
#include "link/port.h"
#include "virtual_clock.h"
#include "virtual_line.h"

namespace {

// The frame of the answer {0x10, 0x00} to the first frame (sequence 1), with changes.
std::vector<std::uint8_t> answer_frame(std::uint8_t start = 0x1B, std::uint8_t sequence = 1,
                                       std::uint8_t high = 0, std::uint8_t low = 2,
                                       std::uint8_t token = 0x0E, bool good_sum = true)
{
    std::vector<std::uint8_t> frame{start, sequence, high, low, token, 0x10, 0x00};
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : frame)
        sum ^= byte;
    frame.push_back(good_sum ? sum : static_cast<std::uint8_t>(sum ^ 0x01));
    return frame;
}

struct answer_case_t {
    const char *name;
    std::vector<std::uint8_t> bytes;      // empty: silence
    std::int64_t after_ms;
    std::vector<virtual_pause_t> pauses;
    bool ok;
    std::string out;
    std::int64_t ends_ms;                 // when the command returns
    std::size_t left;                     // bytes of the answer still to be read then
};

void PrintTo(const answer_case_t &c, std::ostream *out)
{
    *out << c.name;
}

const answer_case_t answer_cases[] = {
    {"in_time", answer_frame(), 10, {}, true, "", 10, 0},
    {"six_seconds_late_is_waited_for", answer_frame(), 6000, {}, true, "", 6000, 0},
    {"just_in_time_for_the_header", answer_frame(), 29999, {}, true, "", 29999, 0},
    {"silent", {}, 0, {}, false, "", 30000, 0},
    {"too_late_for_the_header", answer_frame(), 30001, {}, false, "", 30000, 8},
    {"bad_checksum_is_drained", answer_frame(0x1B, 1, 0, 2, 0x0E, false), 0, {}, false,
     "invalid reply checksum\n", 5000, 0},
    {"wrong_sequence_is_drained", answer_frame(0x1B, 2), 0, {}, false,
     "got invalid header: 1b-2-0-2-e\n", 5000, 0},
    {"bad_start_is_drained", answer_frame(0x1A), 0, {}, false,
     "got invalid header: 1a-1-0-2-e\n", 5000, 0},
    {"bad_token_is_drained", answer_frame(0x1B, 1, 0, 2, 0x0D), 0, {}, false,
     "got invalid header: 1b-1-0-2-d\n", 5000, 0},
    {"zero_length_is_drained", answer_frame(0x1B, 1, 0, 0), 0, {}, false,
     "invalid reply length=0, expecting 2 bytes\n", 5000, 0},
    {"too_long_is_drained", answer_frame(0x1B, 1, 0x01, 0x2C), 0, {}, false,
     "invalid reply length=300, expecting 2 bytes\n", 5000, 0},
    // The drain's quiet time runs from the last byte it threw away.
    {"the_drain_waits_for_a_trickle", answer_frame(0x1B, 2), 0, {{6, 4000}, {7, 4000}}, false,
     "got invalid header: 1b-2-0-2-e\n", 13000, 0},
    {"truncated_after_the_header", {0x1B, 0x01, 0x00, 0x02, 0x0E, 0x10}, 0, {}, false, "", 5000,
     0},
    {"bytes_4_s_apart_are_slow_but_fine", answer_frame(), 0,
     {{1, 4000}, {2, 4000}, {3, 4000}, {4, 4000}, {5, 4000}, {6, 4000}, {7, 4000}}, true, "",
     28000, 0},
    {"bytes_6_s_apart_end_the_answer", answer_frame(), 0, {{1, 6000}}, false, "", 5000, 7},
    {"a_stall_after_the_header", answer_frame(), 0, {{5, 7000}}, false, "", 5000, 3},
    {"a_stall_before_the_checksum", answer_frame(), 0, {{7, 7000}}, false, "", 5000, 1},
    {"a_checksum_just_too_late", answer_frame(), 0, {{7, 5001}}, false, "", 5000, 1},
    {"a_checksum_just_in_time", answer_frame(), 0, {{7, 4999}}, true, "", 4999, 0},
};

class command_answer_test : public testing::TestWithParam<answer_case_t> {};

TEST_P(command_answer_test, EndsAsTheAnswerAllows)
{
    const answer_case_t &c = GetParam();
    debug = 0;
    avr_t avr{};
    virtual_line_attach(avr);
    if (c.bytes.empty())
        virtual_line_no_answer();
    else
        virtual_line_answer_bytes(c.bytes, c.after_ms, c.pauses);
    const std::array<std::uint8_t, 3> body{0x10, 0xC8, 0x64};
    std::array<std::uint8_t, 2> reply{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(avr_command_ok(&avr, body, reply, {1}), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(c.ends_ms));
    EXPECT_EQ(virtual_line_unread(), c.left);
    EXPECT_EQ(avr.line_unsettled, !c.ok);
}

INSTANTIATE_TEST_SUITE_P(command, command_answer_test, testing::ValuesIn(answer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// An answer after the header's time-out is the next exchange's first bytes: refused by its
// sequence number and drained with that exchange's own answer; the one after is clean.
TEST(CommandTiming, ALateAnswerIsRefusedByTheNextExchangeAndDrainedWithItsAnswer)
{
    debug = 0;
    avr_t avr{};
    virtual_line_attach(avr);
    virtual_line_answer_bytes(answer_frame(), 31000);
    virtual_line_answer({0x10, 0x00}, 1001);
    virtual_line_answer({0x10, 0x00});
    const std::array<std::uint8_t, 3> body{0x10, 0xC8, 0x64};
    std::array<std::uint8_t, 2> reply{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(avr_command_ok(&avr, body, reply, {1}));
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(30000));
    EXPECT_FALSE(avr_command_ok(&avr, body, reply, {1}));
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(31001 + 5000));
    EXPECT_EQ(virtual_line_unread(), 0u);
    EXPECT_TRUE(avr_command_ok(&avr, body, reply, {1}));
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(36001));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "got invalid header: 1b-1-0-2-e\n");
}

// The exchange's own stamps: a request of 9 bytes and an answer of 8 take 17 x 86.8 us on a
// direct line, so answers 16 ms after the write are 14.5 ms late (to the 0.1 ms), and the close
// says so; answers as early as the line allows are not late at all.
TEST(CommandTiming, LateAnswersAreTimedFromTheWriteAndNotedAtTheClose)
{
    for (const auto &[after_ms, late] : {std::pair{16, true}, std::pair{0, false}}) {
        SCOPED_TRACE(after_ms);
        debug = 0;
        avr_t avr{};
        virtual_line_attach(avr);
        avr.device_name = "virtual";
        const std::array<std::uint8_t, 3> body{0x10, 0xC8, 0x64};
        std::array<std::uint8_t, 2> reply{};
        for (int k = 0; k < 60; ++k) {
            virtual_line_answer({0x10, 0x00}, after_ms);
            ASSERT_TRUE(avr_command_ok(&avr, body, reply, {1}));
        }
        double median_ms = -1;
        ASSERT_TRUE(lateness_median_ms(avr.lateness, median_ms));
        EXPECT_DOUBLE_EQ(median_ms, late ? 14.5 : 0.0);
        testing::internal::CaptureStderr();
        avr_close(&avr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Answers came 14.5 ms late (median): a USB serial adapter's latency "
                           "timer may be slowing this run.\n") == 0,
                  late)
            << err;
        if (!late) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(CommandTiming, AFailedCommandEndsTheRunWithItsMessage)
{
    avr_t avr{};
    virtual_line_attach(avr);
    const std::array<std::uint8_t, 3> body{0x10, 0xC8, 0x64};
    std::array<std::uint8_t, 2> reply{};
    EXPECT_EXIT(
        {
            avr_command(&avr, body, reply, {1}, "Cannot enter programming mode.\n");
            std::_Exit(0);
        },
#ifdef _WIN32
        testing::ExitedWithCode(-1),
#else
        testing::ExitedWithCode(255),
#endif
        "^Cannot enter programming mode\\.\n$");
}

}  // namespace
