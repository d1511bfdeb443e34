// Framing of zarvik-sim as seen from the host's side of the pty.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim_client.h"

namespace {

void start(running &r, std::vector<std::string> arguments = {})
{
    start_running(r, arguments);
}

const bytes stk500_signon{0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'};
const bytes avrisp_signon{0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'};

}  // namespace

TEST(SimFrame, SignOnNamesTheProgrammer)
{
    struct {
        std::vector<std::string> arguments;
        bytes answer;
    } cases[] = {
        {{}, stk500_signon},
        {{"--avrisp"}, avrisp_signon},
    };
    for (const auto &c : cases) {
        running r;
        start(r, c.arguments);
        EXPECT_EQ(port_exchange(r.port, {0x01}), c.answer);
    }
}

TEST(SimFrame, AnswerCarriesTheCommandsSequenceNumber)
{
    running r;
    start(r);
    for (std::uint8_t sequence : {0x00, 0x01, 0x1B, 0x0E, 0x7F, 0xFF}) {
        port_write(r.port, frame_encode(sequence, bytes{0x03, 0x90}));
        answer_t answer = read_answer(r.port);
        ASSERT_TRUE(answer.ok) << int(sequence);
        EXPECT_EQ(answer.sequence, sequence);
        EXPECT_EQ(answer.body, (bytes{0x03, 0x00, 0x02}));
    }
}

TEST(SimFrame, BadChecksumIsAnsweredWithChecksumError)
{
    running r;
    start(r, {"--state-dir", "{dir}"});
    bytes frame = frame_encode(0x42, bytes{0x01});
    frame.back() ^= 0x01;
    port_write(r.port, frame);
    answer_t answer = read_answer(r.port);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.sequence, 0x42);
    EXPECT_EQ(answer.body, (bytes{0xB0, 0xC1}));
    // The bad frame was not carried out: the sign-on count stays 0.
    EXPECT_EQ(port_exchange(r.port, {0x01}), stk500_signon);
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["checksum_errors"], "1");
    EXPECT_EQ(state["signons"], "1");
}

TEST(SimFrame, GarbageAndFalseStartsBeforeAFrameAreSkipped)
{
    running r;
    start(r, {"--state-dir", "{dir}"});
    // Plain noise, then a start byte with a wrong token, then a start byte with size 0.
    bytes noise{0x00, 0x55, 0xFF, 0x1B, 0x07, 0x00, 0x01, 0x0D, 0x1B, 0x08, 0x00, 0x00, 0x0E};
    port_write(r.port, noise);
    port_write(r.port, frame_encode(0x09, bytes{0x01}));
    answer_t answer = read_answer(r.port);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.sequence, 0x09);
    EXPECT_EQ(answer.body, stk500_signon);
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["dropped_headers"], "2");
    EXPECT_EQ(state["frames"], "1");
    EXPECT_EQ(state["garbage_bytes"], std::to_string(noise.size() - 2));
}

TEST(SimFrame, FalseStartHidingARealFrameIsResynchronised)
{
    running r;
    start(r);
    // 1B 1B ...: the first start byte's header has a bad token; the frame starts at the second.
    bytes data{0x1B};
    bytes frame = frame_encode(0x05, bytes{0x01});
    data.insert(data.end(), frame.begin(), frame.end());
    port_write(r.port, data);
    answer_t answer = read_answer(r.port);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.sequence, 0x05);
    EXPECT_EQ(answer.body, stk500_signon);
}

TEST(SimFrame, BodySizesUpTo275AreTakenLargerOnesDropped)
{
    struct {
        std::size_t size;
        bool answered;
    } cases[] = {{1, true}, {275, true}, {276, false}, {0xFFFF, false}};
    for (const auto &c : cases) {
        running r;
        start(r);
        // An unknown command id, so that any body size is a complete command.
        bytes body(c.size, 0x00);
        body[0] = 0x7F;
        bytes frame = frame_encode(0x20, body);
        frame.resize(std::min<std::size_t>(frame.size(), 300));
        port_write(r.port, frame);
        port_write(r.port, frame_encode(0x21, bytes{0x01}));
        answer_t first = read_answer(r.port);
        ASSERT_TRUE(first.ok) << c.size;
        if (c.answered) {
            EXPECT_EQ(first.sequence, 0x20);
            EXPECT_EQ(first.body, (bytes{0x7F, 0xC9}));
            answer_t second = read_answer(r.port);
            EXPECT_EQ(second.sequence, 0x21);
        } else {
            EXPECT_EQ(first.sequence, 0x21) << c.size;
            EXPECT_EQ(first.body, stk500_signon);
        }
    }
}

TEST(SimFrame, UnknownCommandsGetStatusCmdUnknown)
{
    running r;
    start(r);
    for (std::uint8_t id : {0x00, 0x04, 0x05, 0x07, 0x1E, 0x20, 0xB0, 0xFF})
        EXPECT_EQ(port_exchange(r.port, {id, 0x01, 0x02}), (bytes{id, 0xC9})) << int(id);
}

TEST(SimFrame, StalledFrameIsDroppedAfterASecond)
{
    running r;
    start(r);
    // A header announcing 10 body bytes, of which only 2 come.
    port_write(r.port, bytes{0x1B, 0x01, 0x00, 0x0A, 0x0E, 0x03, 0x90});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    port_write(r.port, frame_encode(0x02, bytes{0x01}));
    answer_t answer = read_answer(r.port);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.sequence, 0x02);
    EXPECT_EQ(answer.body, stk500_signon);
}
