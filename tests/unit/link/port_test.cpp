#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/port.h"
#include "scripted_link.h"

namespace {

using bytes = std::vector<std::uint8_t>;

using PortTest = unprobed_link_test;

TEST_F(PortTest, OpenConfiguresTheLineAndProbes)
{
    fake_serial_reset();
    fake_serial_reply_probe({0x1E, 0x97, 0x02});
    avr_t *opened = nullptr;
    avr_open("/dev/ttyUSB7", opened);
    ASSERT_NE(opened, nullptr);
    const fake_port_t &port = fake_serial_port();
    EXPECT_EQ(port.device, "/dev/ttyUSB7");
    EXPECT_TRUE(port.line_set);
    EXPECT_EQ(port.timeouts.interval_ms, 5000u);
    EXPECT_EQ(port.timeouts.total_per_byte_ms, 5000u);
    EXPECT_EQ(port.timeouts.total_constant_ms, 5000u);
    EXPECT_EQ(port.written[1], 1) << "the first frame carries sequence number 1";
    EXPECT_STREQ(avr_name(opened), "ATmega128");
    EXPECT_EQ(avr_flash_size(opened), 0x1FC00u);
    EXPECT_EQ(avr_have_fuses(opened), 1);
    avr_release(opened);
}

// The record the open hands over as soon as the port is open, closed at exit as the run does.
avr_t *opening = nullptr;

// A failure inside the open leaves the record with the caller, whose exit puts the line back.
TEST(OpenTest, EveryFailureEndsTheOpenWithItsMessageAndTheExitPutsTheLineBack)
{
    struct open_case {
        fake_failure step;
        const char *message;
        const char *port_after;
    };
    const open_case cases[] = {
        {fake_failure::open, "^/dev/zz: Cannot open\nScripted open failure\n", "closed=0 restored=0"},
        {fake_failure::save_state, "^/dev/zz: Cannot get state\nScripted state failure\n", "closed=1 restored=0"},
        {fake_failure::set_state, "^/dev/zz: Cannot set state\n", "closed=1 restored=1"},
        {fake_failure::set_timeouts, "^/dev/zz: Cannot set timeouts\n", "closed=1 restored=1"},
        {fake_failure::none, "^No response from device.\n", "closed=1 restored=1"},
    };
    // A fresh process for each case, so that every case starts with no record handed over.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.message);
        fake_serial_reset();
        fake_serial_fail(c.step);
        EXPECT_EXIT(
            {
                std::atexit([] {
                    if (opening != nullptr)
                        avr_close(opening);
                    std::fprintf(stderr, "closed=%d restored=%d\n",
                                 fake_serial_port().closed ? 1 : 0,
                                 fake_serial_port().restored ? 1 : 0);
                });
                avr_open("/dev/zz", opening);
            },
            testing::ExitedWithCode(link_failure_status), std::string(c.message) + c.port_after + "\n$");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(OpenTest, AFailedOpenAddsThePortLayersReasonOnItsOwnLineAtEveryDebugLevel)
{
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        fake_serial_reset();
        fake_serial_fail(fake_failure::open);
        EXPECT_EXIT(
            {
                debug = level;
                avr_open("/dev/zz", opening);
            },
            testing::ExitedWithCode(link_failure_status), "^/dev/zz: Cannot open\nScripted open failure\n$");
    }
}

TEST_F(PortTest, CloseLeavesProgrammingModeAndRestoresTheLine)
{
    fake_serial_reply({0x11, 0x00});
    avr.in_progmode = true;
    EXPECT_EQ(avr_close(&avr), avr_leave_t::left);
    EXPECT_EQ(fake_serial_sent_bodies(), std::vector<bytes>{(bytes{0x11, 0x01, 0x01})});
    EXPECT_TRUE(fake_serial_port().restored);
    EXPECT_FALSE(avr.in_progmode);
    EXPECT_EQ(avr.port, nullptr);
}

TEST_F(PortTest, CloseBeforeIdentificationSendsNothing)
{
    EXPECT_STREQ(avr_name(&avr), "Unknown");
    EXPECT_EQ(avr_close(&avr), avr_leave_t::not_due);
    EXPECT_TRUE(fake_serial_port().written.empty());
    EXPECT_TRUE(fake_serial_port().restored);
}

const bytes leave_body{0x11, 0x01, 0x01};

// What the line holds for the exit's leave after a failed exchange (the line unsettled): what
// the settle meets, then what comes after the leave was sent.
struct unsettled_leave_case {
    const char *name;
    std::vector<bytes> before_settle;   // arrivals the settle throws away
    std::vector<bytes> after_leave;     // raw arrivals once the leave is out
    bool own_answer;                    // then the leave's own answer, status OK
    avr_leave_t leave;
};

void PrintTo(const unsettled_leave_case &c, std::ostream *out)
{
    *out << c.name;
}

class UnsettledLeaveTest : public unprobed_link_test,
                           public testing::WithParamInterface<unsettled_leave_case> {};

// The sequence numbers the leave will not have: the failed exchange's (5) and an older one.
const unsettled_leave_case unsettled_leave_cases[] = {
    {"own_answer_after_a_quiet_line", {}, {}, true, avr_leave_t::left},
    {"late_rest_and_a_stale_answer_are_skipped",
     {{0x00, 0x13}},
     {{0x42, 0x1B}, fake_serial_frame(5, bytes{0x14, 0x00}), {0x1B, 0x06, 0x00}},
     true, avr_leave_t::left},
    // A frame of the right sequence number but a bad checksum is no answer; nothing after it.
    {"own_number_with_a_bad_checksum_is_not_taken", {},
     {{0x1B, 0x06, 0x00, 0x02, 0x0E, 0x11, 0x00, 0x55}}, false, avr_leave_t::not_left},
    {"only_stale_answers", {}, {fake_serial_frame(5, bytes{0x11, 0x00})}, false,
     avr_leave_t::not_left},
};

TEST_P(UnsettledLeaveTest, TakesOnlyItsOwnAnswer)
{
    const unsettled_leave_case &c = GetParam();
    avr.in_progmode = true;
    avr.line_unsettled = true;
    avr.sequence = 5;
    for (const bytes &arrival : c.before_settle)
        fake_serial_bytes(arrival);
    fake_serial_gap();
    for (const bytes &arrival : c.after_leave)
        fake_serial_bytes(arrival);
    if (c.own_answer)
        fake_serial_reply({0x11, 0x00});
    EXPECT_EQ(avr_close(&avr), c.leave);
    EXPECT_EQ(fake_serial_sent_bodies(), std::vector<bytes>{leave_body});
    EXPECT_EQ(fake_serial_port().written[1], 6) << "the leave's own sequence number";
    EXPECT_TRUE(fake_serial_port().restored);
}

INSTANTIATE_TEST_SUITE_P(Close, UnsettledLeaveTest, testing::ValuesIn(unsettled_leave_cases),
                         [](const testing::TestParamInfo<unsettled_leave_case> &info) {
                             return std::string(info.param.name);
                         });

// A refused leave, or a read or write that fails inside it, ends nothing: the port is still
// restored and closed, and the result goes to the exit.
TEST_F(PortTest, AFailedLeaveStillRestoresTheLine)
{
    struct failed_leave_case {
        const char *name;
        void (*script)();
        avr_leave_t leave;
        const char *err;
    };
    const failed_leave_case cases[] = {
        {"refused", [] { fake_serial_reply({0x11, 0xC0}); }, avr_leave_t::not_left, ""},
        {"silent", [] {}, avr_leave_t::not_left, ""},
        {"read error", [] { fake_serial_read_error(); }, avr_leave_t::line_failed,
         "avr-send: read error\n"},
        {"write error", [] { fake_serial_fail(fake_failure::write); }, avr_leave_t::line_failed,
         "avr-send: write error\n"},
    };
    for (const failed_leave_case &c : cases) {
        SCOPED_TRACE(c.name);
        avr = avr_t{};
        fake_serial_attach(avr);
        avr.in_progmode = true;
        c.script();
        testing::internal::CaptureStderr();
        EXPECT_EQ(avr_close(&avr), c.leave);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_TRUE(fake_serial_port().restored);
        EXPECT_EQ(avr.port, nullptr);
    }
}

// The answers of an AVRISP's probe up to programming mode: three sign-ons, the ISP clock and
// four parameters.
void reply_probe_before_the_enter()
{
    for (int i = 0; i < 3; i++)
        fake_serial_reply({0x01, 0x00, 8, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'});
    fake_serial_reply({0x02, 0x00});
    for (int i = 0; i < 4; i++)
        fake_serial_reply({0x03, 0x00, 0x01});
}

// An ENTER whose answer went missing on the line may have been carried out: the exit leaves
// programming mode. One the programmer refused was not: nothing is sent after it.
TEST(OpenTest, ALostEnterAnswerGetsALeaveARefusedOneDoesNot)
{
    struct enter_case {
        const char *name;
        void (*answer)();
        const char *sent_after;
    };
    const enter_case cases[] = {
        {"no answer", [] {}, "leave=1"},
        {"bad checksum", [] { fake_serial_bytes({0x1B, 0x09, 0x00, 0x02, 0x0E, 0x10, 0x00, 0x00}); },
         "leave=1"},
        {"wrong sequence number", [] { fake_serial_bytes(fake_serial_frame(3, bytes{0x10, 0x00})); },
         "leave=1"},
        {"refused", [] { fake_serial_reply({0x10, 0xC0}); }, "leave=0"},
    };
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const enter_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_serial_reset();
        reply_probe_before_the_enter();
        c.answer();
        EXPECT_EXIT(
            {
                std::atexit([] {
                    if (opening != nullptr)
                        avr_close(opening);
                    const std::vector<bytes> sent = fake_serial_sent_bodies();
                    std::fprintf(stderr, "leave=%d\n", !sent.empty() && sent.back() == leave_body);
                });
                avr_open("/dev/zz", opening);
            },
            testing::ExitedWithCode(link_failure_status),
            std::string("Cannot enter programming mode.\n") + c.sent_after + "\n$");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
