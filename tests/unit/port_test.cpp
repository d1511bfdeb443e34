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
        {fake_failure::save_state, "^/dev/zz: Cannot get state\n", "closed=1 restored=0"},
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
    EXPECT_EQ(avr_close(&avr), 1);
    EXPECT_EQ(fake_serial_sent_bodies(), std::vector<bytes>{(bytes{0x11, 0x01, 0x01})});
    EXPECT_TRUE(fake_serial_port().restored);
    EXPECT_FALSE(avr.in_progmode);
    EXPECT_EQ(avr.port, nullptr);
}

TEST_F(PortTest, CloseBeforeIdentificationSendsNothing)
{
    EXPECT_STREQ(avr_name(&avr), "Unknown");
    EXPECT_EQ(avr_close(&avr), 1);
    EXPECT_TRUE(fake_serial_port().written.empty());
    EXPECT_TRUE(fake_serial_port().restored);
}

}  // namespace
