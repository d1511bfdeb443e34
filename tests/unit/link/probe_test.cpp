/*
 * Scripts a programmer's answers on a fake serial line and checks what the probe, the board report
 * and the chip erase send, print and store. Answers are taken in the order they were queued, so a
 * test lines them up as the code will ask: sign-ons, clock setting, parameters, programming mode,
 * signature. The probe fills the record that the board report prints, and a successful erase runs
 * the probe again. Results are read from the sent bodies, the record's fields and captured stdout;
 * where a failure ends the process, a death test checks the exit status and stderr.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/operations.h"
#include "link/probe.h"
#include "scripted_link.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Command echo, status 0x00, name length 8, then the eight characters: 11 bytes, the length the
// probe insists on.
const bytes stk500_answer{0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'};
const bytes avrisp_answer{0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'};

// Answers to everything after the sign-on.
void queue_after_sign_on(bool stk500, std::array<std::uint8_t, 3> signature = {0x1E, 0x97, 0x02})
{
    // Accepts the SCK duration the probe sets right after the sign-on; the four parameter reads
    // come next.
    fake_serial_reply({0x02, 0x00});
    for (const std::uint8_t value : {2, 2, 10, 2})   // hardware, major, minor, SCK duration
        fake_serial_reply({0x03, 0x00, value});
    // Only an STK500 is asked for these five, so queuing them for an AVRISP would shift every
    // later answer. They are read as 0x9A, then 0x94 to 0x97: card 0xAA, target 5.1 V, AREF 5.0 V,
    // prescaler 1, compare match 0.
    if (stk500)
        for (const std::uint8_t value : {0xAA, 51, 50, 1, 0})   // card, volts, oscillator
            fake_serial_reply({0x03, 0x00, value});
    fake_serial_reply({0x10, 0x00});
    // One answer for each signature byte, since the probe reads them with three separate messages.
    for (const std::uint8_t byte : signature)
        fake_serial_reply({0x18, 0x00, byte, 0x00});
}

struct ProbeTest : unprobed_link_test {
    std::size_t sign_ons() const
    {
        std::size_t count = 0;
        for (const bytes &body : fake_serial_sent_bodies())
            count += body == bytes{0x01};
        return count;
    }
};

// Failed sign-on attempts of every kind the probe meets.
void queue_failed_attempt(int kind)
{
    // The remainder lets a plain loop counter choose the kind: 5 is silence again and 6 the wrong
    // name again, so six attempts cover all five kinds.
    switch (kind % 5) {
    case 0:
        fake_serial_gap();   // nothing comes
        break;
    case 1: {
        // Right length and status, but the name reads STK500_1: only a comparison of the text can
        // reject it.
        bytes other = stk500_answer;
        other[10] = '1';
        fake_serial_reply(other);
        break;
    }
    case 2: {
        // The first 11 bytes are correct, so only the length of 12 gives this answer away.
        bytes longer = stk500_answer;
        longer.push_back(0x00);
        fake_serial_reply(longer);
        break;
    }
    case 3:
        // The opposite case, 10 bytes: the final '2' of the name is missing.
        fake_serial_reply(bytes(stk500_answer.begin(), stk500_answer.end() - 1));
        break;
    case 4: {
        // Everything matches except the status byte, 0xC0 in place of 0x00.
        bytes refused = stk500_answer;
        refused[1] = 0xC0;
        fake_serial_reply(refused);
        break;
    }
    }
}

TEST_F(ProbeTest, ThreeGoodAnswersAfterSixFailuresSignOn)
{
    // Six failures are the most the probe bears before its first good answer; the next test adds
    // the seventh.
    for (int i = 0; i < 6; ++i)
        queue_failed_attempt(i);
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(stk500_answer);
    queue_after_sign_on(true);
    debug = 2;
    CaptureStdout();
    avr_probe(&avr);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(sign_ons(), 9u);
    // A missing "error 6" line would make the first find return npos, the largest value, and fail
    // the comparison.
    EXPECT_LT(out.find("avr-probe: error 6, ok 0\n"), out.find("avr-probe: ok 1\n"));
    EXPECT_NE(out.find("avr-probe: ok 3\n"), std::string::npos);
    EXPECT_NE(out.find("invalid reply length=12, expecting 11 bytes\n"), std::string::npos);
    EXPECT_EQ(avr.stk500, 1);
    EXPECT_STREQ(avr.device.name, "ATmega128");
}

TEST_F(ProbeTest, SeventhFailureEndsTheProbe)
{
    for (int i = 0; i < 7; ++i)
        queue_failed_attempt(i);
    // These would complete a sign-on, so a probe that went on after the seventh failure would not
    // end with the expected message.
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(stk500_answer);
    debug = 2;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            avr_probe(&avr);
        },
        testing::ExitedWithCode(link_failure_status), "avr-probe: error 7, ok 0\nNo response from device.\n$");
}

TEST_F(ProbeTest, FailureAfterAGoodAnswerEndsTheProbe)
{
    // Once an answer was good, the allowance of six failures is gone: two successes and one
    // silence end the probe, although three more good answers wait behind.
    fake_serial_reply(stk500_answer);
    fake_serial_reply(stk500_answer);
    fake_serial_gap();
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(stk500_answer);
    debug = 2;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            avr_probe(&avr);
        },
        testing::ExitedWithCode(link_failure_status),
        "avr-probe: ok 2\nsend \\[7\\] 1b-3-0-1-e-1-16\navr-send: programmer is not responding\n"
        "avr-probe: error 1, ok 2\nNo response from device.\n$");
}

TEST_F(ProbeTest, SilentProgrammerIsGivenUpAfterSevenAttempts)
{
    debug = 2;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            avr_probe(&avr);
        },
        testing::ExitedWithCode(link_failure_status), "avr-probe: error 7, ok 0\nNo response from device.\n$");
}

TEST_F(ProbeTest, StkBoardIsReportedInFullAtDebugOne)
{
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(stk500_answer);
    queue_after_sign_on(true);
    debug = 1;
    CaptureStdout();
    avr_probe(&avr);
    EXPECT_EQ(GetCapturedStdout(),
              "Hardware Version: 2\n"
              "Firmware Version: 2.10\n"
              "      SCK Period: 2.2 usec\n"
              "        Top Card: STK501\n"
              "  Target Voltage: 5.1 V\n"
              "    AREF Voltage: 5.0 V\n"
              "      Oscillator: 3.686 MHz\n"
              "Vendor Code = 1e, Part Family = 97, Part Number = 2\n");
    // The exact order matters, because the queued answers carry no parameter number: swapping two
    // reads would store each value in the other's field.
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    const std::vector<bytes> expected{
        {0x01}, {0x01}, {0x01}, {0x02, 0x98, 0x02},
        {0x03, 0x90}, {0x03, 0x91}, {0x03, 0x92}, {0x03, 0x98},
        {0x03, 0x9A}, {0x03, 0x94}, {0x03, 0x95}, {0x03, 0x96}, {0x03, 0x97},
        {0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, 0x53, 0x03, 0xAC, 0x53, 0x00, 0x00},
        {0x18, 0x04, 0x30, 0x00, 0x00, 0x00},
        {0x18, 0x04, 0x30, 0x00, 0x01, 0x00},
        {0x18, 0x04, 0x30, 0x00, 0x02, 0x00},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(avr.vtarget, 51);
    EXPECT_EQ(avr.topcard, 0xAA);
}

TEST_F(ProbeTest, AvrispHasNoBoardParametersToReadOrReport)
{
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(avrisp_answer);
    queue_after_sign_on(false, {0x1E, 0x93, 0x07});
    avr.topcard = 0x55;   // kept, not read again
    debug = 1;
    CaptureStdout();
    avr_probe(&avr);
    EXPECT_EQ(GetCapturedStdout(),
              "Hardware Version: 2\n"
              "Firmware Version: 2.10\n"
              "      SCK Period: 2.2 usec\n"
              "Vendor Code = 1e, Part Family = 93, Part Number = 7\n");
    // Sign-ons, clock setting, parameters, enter, signature: 12 messages, five fewer than for the
    // STK500.
    EXPECT_EQ(fake_serial_sent_bodies().size(), 3u + 1 + 4 + 1 + 3);
    EXPECT_EQ(avr.stk500, 0);
    EXPECT_EQ(avr.topcard, 0x55);
    EXPECT_STREQ(avr.device.name, "ATmega8");
    EXPECT_EQ(avr.device.page_size, 64);
}

TEST_F(ProbeTest, QuietAtDebugZeroEmptiesTheCacheAndLeavesThePageBuffer)
{
    fake_serial_reply_probe({0x1E, 0x97, 0x02});
    // Values unlike the defaults, so that a field the probe clears can be told from one it leaves
    // alone.
    avr.last_load_addr = 0x100;
    avr.page_addr = 0x300;
    avr.page_addr_fetched = 1;
    avr.page[5] = 0x99;
    CaptureStdout();
    avr_probe(&avr);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(avr.last_load_addr, no_load_addr);
    EXPECT_EQ(avr.page_addr, 0x300u);
    EXPECT_EQ(avr.page_addr_fetched, 1);
    EXPECT_EQ(avr.page[5], 0x99);
}

TEST_F(ProbeTest, UnreadableParameterBecomesZero)
{
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(avrisp_answer);
    fake_serial_reply({0x02, 0x00});
    // The reads run 0x90, 0x91, 0x92, 0x98. The first two fail in different ways and the third
    // succeeds, which shows that a failed parameter does not stop the probe.
    fake_serial_reply({0x03, 0x00});         // too short to hold the value
    fake_serial_reply({0x03, 0xC0, 0x07});   // refused
    fake_serial_reply({0x03, 0x00, 0x07});
    fake_serial_reply({0x03, 0x00, 0x02});
    fake_serial_reply({0x10, 0x00});
    for (const std::uint8_t byte : {0x1E, 0x97, 0x02})
        fake_serial_reply({0x18, 0x00, byte, 0x00});
    // Starting from 9 proves that the zeros are written by the probe and not left over.
    avr.hw_version = 9;
    avr.sw_major = 9;
    avr_probe(&avr);
    EXPECT_EQ(avr.hw_version, 0);
    EXPECT_EQ(avr.sw_major, 0);
    EXPECT_EQ(avr.sw_minor, 7);
}

TEST_F(ProbeTest, RefusedClockSettingEndsTheProbe)
{
    for (int i = 0; i < 3; ++i)
        fake_serial_reply(avrisp_answer);
    fake_serial_reply({0x02, 0xC0});
    EXPECT_EXIT(avr_probe(&avr), testing::ExitedWithCode(link_failure_status),
                "^Cannot set parameter 98 to 02.\n$");
}

struct oscillator_case {
    std::uint8_t pscale, cmatch;
    const char *shown;
};

TEST(BoardReportTest, OscillatorFrequencyTakesItsUnitFromItsSize)
{
    // The clock is 3686400 Hz divided by the compare match plus one, as integers, then by the
    // prescaler with its fraction kept. For {6, 255}: 3686400 / 256 = 14400, then / 256 = 56.25
    // Hz. Prescaler 0 means off, whatever the compare match.
    const oscillator_case cases[] = {
        {0, 0, "Off"},
        {0, 9, "Off"},
        {1, 0, "3.686 MHz"},
        {2, 0, "460.800 kHz"},
        {8, 0, "3.686 MHz"},     // past the prescaler table: no division
        {255, 0, "3.686 MHz"},
        {1, 2, "1.229 MHz"},
        {1, 3, "921.600 kHz"},   // integer quotient first: 3686400 / 4
        {3, 1, "57.600 kHz"},
        {7, 0, "3.600 kHz"},
        {6, 255, "56.250 Hz"},
        {7, 255, "14.062 Hz"},
        {1, 6, "526.628 kHz"},   // 3686400 / 7 is truncated to 526628 first
    };
    for (const oscillator_case &c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.pscale} << "/" << int{c.cmatch});
        avr_t avr{};
        // The board lines are printed only for an STK500; without this the oscillator line would
        // be absent.
        avr.stk500 = 1;
        avr.topcard = 0xFF;
        avr.osc_pscale = c.pscale;
        avr.osc_cmatch = c.cmatch;
        CaptureStdout();
        avr_board_report(&avr);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(std::string("\n      Oscillator: ") + c.shown + "\n"), std::string::npos)
            << out;
    }
}

TEST(BoardReportTest, TopCardsByCode)
{
    // The last two codes are in no table entry; 0x56 lies next to a known card and must not be
    // taken for it.
    const std::pair<std::uint8_t, const char *> cases[] = {
        {0x55, "STK502"}, {0xAA, "STK501"}, {0xDD, "STK520"}, {0xE4, "STK505"},
        {0xEE, "STK504"}, {0xFA, "STK503"}, {0xFF, "Not installed"}, {0x00, "Unknown"},
        {0x56, "Unknown"},
    };
    for (const auto &[code, name] : cases) {
        avr_t avr{};
        avr.stk500 = 1;
        avr.topcard = code;
        CaptureStdout();
        avr_board_report(&avr);
        EXPECT_NE(GetCapturedStdout().find(std::string("        Top Card: ") + name + "\n"),
                  std::string::npos)
            << int{code};
    }
}

// The period is shown rounded up to a tenth of a microsecond: code 4 is 4.34 us, shown 4.4.
TEST(BoardReportTest, SckPeriodAndVoltages)
{
    // One step of the code is about 1.085 us. Code 11 gives 11.94 us, shown as 12.0 where rounding
    // to the nearest tenth would give 11.9.
    struct {
        std::uint8_t sck_duration;
        const char *line;
    } const periods[] = {
        {255, "      SCK Period: 276.7 usec\n"},
        {4, "      SCK Period: 4.4 usec\n"},
        {11, "      SCK Period: 12.0 usec\n"},
    };
    for (const auto &p : periods) {
        SCOPED_TRACE(p.line);
        avr_t avr{};
        avr.stk500 = 1;
        avr.sck_duration = p.sck_duration;
        // Both voltages are stored in tenths of a volt, so 33 is 3.3 V and the largest byte, 255,
        // is 25.5 V.
        avr.vtarget = 33;
        avr.vadjust = 255;
        CaptureStdout();
        avr_board_report(&avr);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(p.line), std::string::npos) << out;
        EXPECT_NE(out.find("  Target Voltage: 3.3 V\n"), std::string::npos) << out;
        EXPECT_NE(out.find("    AREF Voltage: 25.5 V\n"), std::string::npos) << out;
    }
}

// --- the erase, which probes again ---------------------------------------------------------

using EraseTest = atmega128_link_test;

TEST_F(EraseTest, EraseWaitsThirtyWriteDelaysAndProbesAgain)
{
    struct erase_case {
        std::uint16_t write_delay;
        std::uint8_t delay_byte;
    };
    // The delay travels in one byte: 30 * 5 = 150 fits, while 30 * 56 = 1680 is sent as its low
    // byte, 1680 - 6 * 256 = 144.
    for (const erase_case c : {erase_case{5, 150}, erase_case{56, 144}}) {
        SCOPED_TRACE(c.write_delay);
        fake_serial_reset();
        avr.device.write_delay = c.write_delay;
        avr.last_load_addr = 0x40;
        fake_serial_reply({0x12, 0x00});
        fake_serial_reply_probe({0x1E, 0x97, 0x02});
        debug = 1;
        CaptureStdout();
        avr_erase(&avr);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind("Erasing...\n", 0), 0u) << out;
        const std::vector<bytes> sent = fake_serial_sent_bodies();
        // The erase itself and the 12 messages of a probe without board parameters.
        ASSERT_EQ(sent.size(), 13u);
        EXPECT_EQ(sent[0], (bytes{0x12, c.delay_byte, 0x00, 0xAC, 0x80, 0x00, 0x00}));
        EXPECT_EQ(sent[1], bytes{0x01});
        EXPECT_EQ(avr.last_load_addr, no_load_addr);
        EXPECT_STREQ(avr.device.name, "ATmega128");
        // The second probe identifies the part anew and replaces the device data, so the delay set
        // above, 56 in the second round, is back at 5.
        EXPECT_EQ(avr.device.write_delay, 5);
    }
}

TEST_F(EraseTest, RefusedEraseFailsWithoutProbing)
{
    // A refusal, an answer to another command, and an answer too short to hold a status.
    for (const bytes &answer : {bytes{0x12, 0xC0}, bytes{0x13, 0x00}, bytes{0x12}}) {
        // The erase runs in a child process, so the answer queued for the previous round is still
        // unread here and has to be dropped.
        fake_serial_reset();
        fake_serial_reply(answer);
        EXPECT_EXIT(avr_erase(&avr), testing::ExitedWithCode(link_failure_status), "^Chip erase failed.\n$");
    }
}

TEST_F(EraseTest, FirstLoadAfterEraseIsAlwaysSent)
{
    fake_serial_reply({0x06, 0x00});
    avr_load_address(&avr, 0);
    fake_serial_reply({0x12, 0x00});
    fake_serial_reply_probe({0x1E, 0x97, 0x02});
    avr_erase(&avr);
    fake_serial_reply({0x06, 0x00});
    // Same address as before the erase: if the cache still held 0, this load could be skipped and
    // the count below would be 1.
    avr_load_address(&avr, 0);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const bytes &b) { return b[0] == 0x06; }),
              2);
}

}  // namespace
