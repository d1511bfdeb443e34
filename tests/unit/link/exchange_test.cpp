/*
 * Runs one exchange at a time against a scripted serial line. The tests queue bytes, gaps or
 * failures first, because the send returns only when its exchange has ended, then check the frame
 * written, the reply buffer, the printed text and the bytes still unread. A frame is 0x1B, a
 * sequence number, two length bytes, 0x0E, the body and the XOR of all bytes before it. An answer
 * refused for its header, length or checksum is drained, while one that stops part way is not.
 * Read and write errors end the process, so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/exchange.h"
#include "scripted_link.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Three leading bytes and eight characters (the third byte, 0x08, counts them) make 11, exactly
// the size of the fixture's reply buffer, so this answer is the longest one accepted.
const bytes stk500_answer{0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'};

// The 99 in received is a marker no exchange here produces, so a test that expects 0 or 11 also
// proves that the send stored a count.
struct ExchangeTest : unprobed_link_test {
    std::array<std::uint8_t, 11> reply{};
    std::size_t received = 99;

    // The size of reply travels with it and sets the capacity, which is where the 11 in the
    // "expecting 11 bytes" messages comes from. The result is 1 for an accepted answer and 0 for a
    // refused or missing one.
    int send(const bytes &body) { return avr_send(&avr, body, reply, received); }
};

// The trace prints hex without leading zeros and counts whole frames: 5 header bytes, 1 of body
// and a checksum give 7, and the 11-byte answer gives 17. The request's checksum is
// 1b^01^00^01^0e^01 = 14.
TEST_F(ExchangeTest, FramesTheBodyAndTracesBothFrames)
{
    fake_serial_reply(stk500_answer);
    debug = 2;
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 1);
    EXPECT_EQ(GetCapturedStdout(),
              "send [7] 1b-1-0-1-e-1-14\n"
              " got [17] 1b-1-0-b-e-1-0-8-53-54-4b-35-30-30-5f-32-2\n");
    EXPECT_EQ(fake_serial_port().written, (bytes{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x01, 0x14}));
    EXPECT_EQ(received, 11u);
    EXPECT_EQ(bytes(reply.begin(), reply.end()), stk500_answer);
}

TEST_F(ExchangeTest, LongBodyCarriesItsSizeMostSignificantByteFirst)
{
    // A size above 255 is needed to put something in the high length byte: 266 is 0x010A, so the
    // frame carries 01 then 0A and is 5 + 266 + 1 = 272 bytes long.
    bytes body(266);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7);
    fake_serial_reply({0x13, 0x00});
    EXPECT_EQ(send(body), 1);
    const bytes &frame = fake_serial_port().written;
    ASSERT_EQ(frame.size(), 272u);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x0A);
    EXPECT_EQ(bytes(frame.begin() + 5, frame.end() - 1), body);
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : frame)
        sum ^= byte;
    EXPECT_EQ(sum, 0) << "checksum must cancel every byte before it";
}

TEST_F(ExchangeTest, NoTraceBelowDebugTwo)
{
    fake_serial_reply(stk500_answer);
    debug = 1;
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 1);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// The number is raised before use, so frame k, counted from 0, carries (k + 1) modulo 256: frame
// 254 has 255, frame 255 has 0 and frame 256 has 1 again. Zero is an ordinary number and is not
// skipped.
TEST_F(ExchangeTest, SequenceNumberWrapsAfter255)
{
    for (int i = 0; i < 257; ++i)
        fake_serial_reply({0x03, 0x00, 0x01});
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(send({0x03, 0x90}), 1) << "exchange " << i + 1;
    ASSERT_EQ(fake_serial_sent_bodies().size(), 257u);
    const bytes &stream = fake_serial_port().written;
    // Every frame here is 8 bytes long; byte 1 is the sequence number.
    EXPECT_EQ(stream[1], 1);
    EXPECT_EQ(stream[254 * 8 + 1], 255);
    EXPECT_EQ(stream[255 * 8 + 1], 0);
    EXPECT_EQ(stream[256 * 8 + 1], 1);
}

// The 17 bytes come as 3, 6, 7 and 1, which splits the header, splits the body and cuts off the
// checksum, so a reader that takes one read for a whole part would fail.
TEST_F(ExchangeTest, AnswerArrivingInPiecesIsReadWhole)
{
    const bytes frame = fake_serial_frame(1, stk500_answer);
    fake_serial_bytes(bytes(frame.begin(), frame.begin() + 3));
    fake_serial_bytes(bytes(frame.begin() + 3, frame.begin() + 9));
    fake_serial_bytes(bytes(frame.begin() + 9, frame.end() - 1));
    fake_serial_bytes(bytes(frame.end() - 1, frame.end()));
    EXPECT_EQ(send({0x01}), 1);
    EXPECT_EQ(received, 11u);
    EXPECT_EQ(bytes(reply.begin(), reply.end()), stk500_answer);
}

// The reply size is an upper limit for avr_send, so callers must go by received: bytes beyond it
// keep what the buffer held before, here the 0xAA filler.
TEST_F(ExchangeTest, ShorterAnswerIsAcceptedAndLeavesTheRestOfTheBuffer)
{
    reply.fill(0xAA);
    fake_serial_reply({0x02, 0x00});
    EXPECT_EQ(send({0x02, 0x98, 0x02}), 1);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(reply[0], 0x02);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_EQ(reply[2], 0xAA);
    EXPECT_EQ(reply[10], 0xAA);
}

// Unlike avr_send, avr_exchange wants the exact size: two bytes for a buffer of three are a
// failure even though the frame itself is valid.
TEST_F(ExchangeTest, ExchangeAcceptsOnlyAnAnswerFillingTheBuffer)
{
    std::array<std::uint8_t, 3> three{};
    fake_serial_reply({0x03, 0x00});
    fake_serial_reply({0x03, 0x00, 0x07});
    EXPECT_FALSE(avr_exchange(&avr, bytes{0x03, 0x90}, three));
    EXPECT_TRUE(avr_exchange(&avr, bytes{0x03, 0x90}, three));
    EXPECT_EQ(three[2], 0x07);
}

struct invalid_case {
    const char *what;
    bytes answer;
    std::string message;
};

// GoogleTest calls this to show a parameter, found through the namespace of its type. Without it a
// failure would print the struct's raw bytes.
void PrintTo(const invalid_case &c, std::ostream *os)
{
    *os << c.what;
}

class InvalidAnswerTest : public ExchangeTest,
                          public testing::WithParamInterface<invalid_case> {};

// Two queued bytes must survive: the drain has to take the rest of the refused answer and the
// three extra bytes, yet stop at the gap.
TEST_P(InvalidAnswerTest, IsReportedDrainedAndRefused)
{
    const invalid_case &c = GetParam();
    bytes arrival = c.answer;
    arrival.insert(arrival.end(), {0x55, 0x66, 0x77});   // more of the same answer, to drain
    fake_serial_bytes(arrival);
    fake_serial_gap();
    fake_serial_bytes({0x01, 0x02});                     // after the quiet: left for later
    reply.fill(0xAA);
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    EXPECT_EQ(GetCapturedStdout(), c.message);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(fake_serial_pending(), 2u) << "the drain stops when the line goes quiet";
}

// Flipping one bit of the last byte leaves header, length and body valid, so only the checksum
// test can refuse the frame.
bytes with_checksum_off(bytes frame)
{
    frame.back() ^= 0x01;
    return frame;
}

// These are built during static initialisation, in order of definition within the file, so
// stk500_answer has to stay above them.
const bytes valid = fake_serial_frame(1, stk500_answer);
const bytes too_long = fake_serial_frame(1, bytes(12, 0x01));

// The zero-length frame ends in 0x14, the correct XOR of its header, so its length alone is at
// fault. In the start, sequence and token cases one header byte differs from a good header for
// sequence 1.
INSTANTIATE_TEST_SUITE_P(
    Exchange, InvalidAnswerTest,
    testing::Values(
        invalid_case{"start", {0x1C, 0x01, 0x00, 0x0B, 0x0E}, "got invalid header: 1c-1-0-b-e\n"},
        invalid_case{"earlier sequence", {0x1B, 0x00, 0x00, 0x0B, 0x0E},
                     "got invalid header: 1b-0-0-b-e\n"},
        invalid_case{"token", {0x1B, 0x01, 0x00, 0x0B, 0x0F}, "got invalid header: 1b-1-0-b-f\n"},
        invalid_case{"length zero", {0x1B, 0x01, 0x00, 0x00, 0x0E, 0x14},
                     "invalid reply length=0, expecting 11 bytes\n"},
        invalid_case{"length above capacity", too_long,
                     "invalid reply length=12, expecting 11 bytes\n"},
        invalid_case{"checksum", with_checksum_off(valid), "invalid reply checksum\n"}),
    [](const testing::TestParamInfo<invalid_case> &info) {
        // Test names may hold only letters, digits and underscores, so "length zero" becomes
        // "length_zero".
        std::string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

TEST_F(ExchangeTest, TooLongAnswerIsNeverReadIntoTheBuffer)
{
    // Twelve is one more than the buffer holds, and the body byte 0x01 differs from the 0xAA
    // filler, so a single stored byte would show.
    fake_serial_bytes(fake_serial_frame(1, bytes(12, 0x01)));
    reply.fill(0xAA);
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    GetCapturedStdout();
    for (const std::uint8_t byte : reply)
        EXPECT_EQ(byte, 0xAA);
}

TEST_F(ExchangeTest, DrainStopsAfter300Bytes)
{
    bytes arrival{0x1C, 0x01, 0x00, 0x0B, 0x0E};
    // The header check takes 5 of the 405 bytes and the drain at most 300 of the other 400, which
    // leaves 100. The limit keeps a line that never goes quiet from holding the program for ever.
    arrival.resize(5 + 400, 0x5A);
    fake_serial_bytes(arrival);
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    GetCapturedStdout();
    EXPECT_EQ(fake_serial_pending(), 100u);
}

TEST_F(ExchangeTest, EmptyDrainReportsTheSilenceAtDebugTwo)
{
    // Nothing follows the bad header, so the drain's first read already times out, and that
    // silence is reported after the header message.
    fake_serial_bytes({0x1C, 0x01, 0x00, 0x0B, 0x0E});
    debug = 2;
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "send [7] 1b-1-0-1-e-1-14\n"
              "got invalid header: 1c-1-0-b-e\n"
              "avr-send: programmer is not responding\n");
}

TEST_F(ExchangeTest, SilenceIsReportedOnlyAtDebugTwo)
{
    debug = 1;
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    EXPECT_EQ(GetCapturedStdout(), "");

    // The unanswered first send used up number 1, so this frame carries 2 and its checksum changes
    // from 14 to 17.
    debug = 2;
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "send [7] 1b-2-0-1-e-1-17\n"
              "avr-send: programmer is not responding\n");
}

TEST_F(ExchangeTest, TimeOutPartWayThroughAnAnswerIsNotDrained)
{
    const bytes frame = fake_serial_frame(1, stk500_answer);
    for (const std::size_t cut : {3u, 5u, 10u, 16u}) {   // header, length, body, checksum
        SCOPED_TRACE(cut);
        fake_serial_reset();
        // The prepared frame has sequence 1, so the counter goes back to 0 before each cut.
        // Otherwise the second pass would send number 2 and refuse the header instead of timing
        // out.
        avr.sequence = 0;
        fake_serial_bytes(bytes(frame.begin(), frame.begin() + cut));
        fake_serial_gap();
        fake_serial_bytes({0x01, 0x02, 0x03});
        CaptureStdout();
        EXPECT_EQ(send({0x01}), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        // The three bytes after the gap are still there because a time-out has already seen the
        // line quiet and starts no drain.
        EXPECT_EQ(fake_serial_pending(), 3u);
    }
}

TEST_F(ExchangeTest, FailedExchangeStillUsesUpItsSequenceNumber)
{
    fake_serial_bytes({0x1C, 0x01, 0x00, 0x0B, 0x0E});
    fake_serial_reply(stk500_answer);
    CaptureStdout();
    EXPECT_EQ(send({0x01}), 0);
    EXPECT_EQ(send({0x01}), 1);
    GetCapturedStdout();
    // The first frame is 7 bytes long, so index 7 + 1 is the sequence byte of the second.
    EXPECT_EQ(fake_serial_port().written[7 + 1], 2);
    EXPECT_EQ(avr.sequence, 2);
}

TEST_F(ExchangeTest, ReadErrorEndsTheProcess)
{
    fake_serial_bytes({0x1B, 0x01});
    fake_serial_read_error();
    // The send runs in a child process, whose exit status and stderr are compared. The anchors
    // allow no other text on stderr.
    EXPECT_EXIT(send({0x01}), testing::ExitedWithCode(link_failure_status), "^avr-send: read error\n$");
}

TEST_F(ExchangeTest, ReadErrorWhileDrainingEndsTheProcess)
{
    fake_serial_bytes({0x1C, 0x01, 0x00, 0x0B, 0x0E});
    fake_serial_read_error();
    EXPECT_EXIT(send({0x01}), testing::ExitedWithCode(link_failure_status), "avr-send: read error\n$");
}

// A death test matches stderr only, so dup2 points stdout there too. The pattern then also checks
// the order: the trace must be out before the error message, not left in a buffer until exit.
TEST_F(ExchangeTest, WriteErrorEndsTheProcessAfterTheTrace)
{
    fake_serial_fail(fake_failure::write);
    debug = 2;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            send({0x01});
        },
        testing::ExitedWithCode(link_failure_status), "^send \\[7\\] 1b-1-0-1-e-1-14\navr-send: write error\n$");
}

}  // namespace
