// Pacing of zarvik-sim: an exchange takes at least the time its bytes need on an 8N1 line,
// plus the chip's own time. Only lower bounds are asserted; a loaded machine may be slower.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>

#include "frames.h"
#include "sim_client.h"

namespace {

using steady = std::chrono::steady_clock;

double line_ms(std::size_t frame_bytes, unsigned baud)
{
    return static_cast<double>(frame_bytes) * 10.0 * 1000.0 / baud;
}

double ms_since(steady::time_point begin, steady::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - begin).count();
}

// Reads one answer frame as its bytes come, each with the time it was read; empty when no
// whole frame came within 5 s.
std::vector<steady::time_point> read_answer_times(sim_port &port, bytes &answer)
{
    std::vector<steady::time_point> times;
    const auto give_up = steady::now() + std::chrono::seconds(5);
    while (steady::now() < give_up) {
        if (std::optional<decoded_frame_t> frame = frame_decode(answer);
            frame && frame->size == answer.size())
            return times;
        pollfd in{port.fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0)
            continue;
        std::array<std::uint8_t, 512> chunk{};
        ssize_t count = read(port.fd, chunk.data(), chunk.size());
        const auto now = steady::now();
        for (ssize_t i = 0; i < count; ++i) {
            answer.push_back(chunk[static_cast<std::size_t>(i)]);
            times.push_back(now);
        }
    }
    return {};
}

}  // namespace

TEST(SimPacing, ExchangesTakeTheirLineAndChipTime)
{
    bytes page_body{0x13, 0x01, 0x00, 0xA1, 10, 0x40, 0x4C, 0x20, 0xFF, 0x00};
    page_body.resize(page_body.size() + 256, 0x5A);
    struct {
        const char *name;
        unsigned baud;
        bytes body;
        std::size_t answer_body;
        double chip_ms;
    } cases[] = {
        {"page write", 115200, page_body, 2, 4.5},
        {"page read", 115200, {0x14, 0x01, 0x00, 0x20}, 259, 0},
        {"sign-on at 9600", 9600, {0x01}, 11, 0},
        {"erase with a delay", 115200, {0x12, 60, 0x00, 0xAC, 0x80, 0x00, 0x00}, 2, 60},
        {"polled erase", 115200, {0x12, 0, 0x01, 0xAC, 0x80, 0x00, 0x00}, 2, 9},
    };
    for (const auto &c : cases) {
        sim_process sim;
        sim_start(sim, {"--baud", std::to_string(c.baud)});
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00})) << c.name;
        ASSERT_EQ(load_address(port, 0x80000000), (bytes{0x06, 0x00})) << c.name;

        auto begin = steady::now();
        bytes answer = port_exchange(port, c.body);
        double took = std::chrono::duration<double, std::milli>(steady::now() - begin).count();
        ASSERT_EQ(answer.size(), c.answer_body) << c.name;
        EXPECT_EQ(answer[1], 0x00) << c.name;
        double least = line_ms(c.body.size() + 6 + c.answer_body + 6, c.baud) + c.chip_ms;
        EXPECT_GE(took, least) << c.name;
    }
}

TEST(SimPacing, WordModeWaitsForEveryByteOfAChipWithoutPages)
{
    sim_process sim;
    sim_start(sim, {"--baud", "115200", "--page-size", "0"});
    sim_port port;
    ASSERT_TRUE(port_open(port, sim.pty_path));
    ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00}));
    ASSERT_EQ(load_address(port, 0x00000040), (bytes{0x06, 0x00}));
    // Word mode with value polling: each byte is polled until the chip is no longer busy, so
    // none is lost to a write that comes too early.
    const bytes data{0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78};
    auto begin = steady::now();
    ASSERT_EQ(program_flash(port, 0x04, data), (bytes{0x13, 0x00}));
    double took = std::chrono::duration<double, std::milli>(steady::now() - begin).count();
    EXPECT_GE(took, data.size() * 4.5);
    ASSERT_EQ(load_address(port, 0x00000040), (bytes{0x06, 0x00}));
    EXPECT_EQ(read_flash(port, data.size()), data);
}

// The host's frame goes out in one write; then no byte of the answer may be read before the
// frame and the answer up to that byte would have taken on the line (a late answer: plus its
// delay), however the sim groups its writes.
TEST(SimPacing, NoAnswerByteComesBeforeItsLineTime)
{
    struct {
        const char *name;
        unsigned baud;
        std::vector<std::string> arguments;
        bytes body;
        std::size_t answer_body;
        double late_ms;
    } cases[] = {
        {"page read", 115200, {}, {0x14, 0x01, 0x00, 0x20}, 259, 0},
        {"short answer", 115200, {}, {0x06, 0x80, 0x00, 0x00, 0x00}, 2, 0},
        {"page read at 57600", 57600, {}, {0x14, 0x00, 0x80, 0x20}, 131, 0},
        {"sign-on at 9600", 9600, {}, {0x01}, 11, 0},
        {"late page read", 115200, {"--fault", "late:20:14"}, {0x14, 0x01, 0x00, 0x20}, 259, 20},
    };
    for (const auto &c : cases) {
        sim_process sim;
        std::vector<std::string> arguments{"--baud", std::to_string(c.baud)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        sim_start(sim, arguments);
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00})) << c.name;

        const bytes frame = frame_encode(++port.sequence, c.body);
        const auto sent = steady::now();
        port_write(port, frame);
        bytes answer;
        const std::vector<steady::time_point> times = read_answer_times(port, answer);
        ASSERT_EQ(answer.size(), c.answer_body + frame_overhead) << c.name;
        for (std::size_t k = 0; k < times.size(); ++k) {
            const double least = line_ms(frame.size() + k + 1, c.baud) + c.late_ms;
            ASSERT_GE(ms_since(sent, times[k]), least) << c.name << ": answer byte " << k;
        }
    }
}

// The programmer carries out one command after the other: a command that follows one left
// unanswered (a silent fault) still waits for the chip erase before it, paced or not.
TEST(SimPacing, ACommandBehindAnUnansweredOneWaitsForIt)
{
    for (const char *baud : {"115200", "0"}) {
        sim_process sim;
        sim_start(sim, {"--baud", baud, "--fault", "silent:0x12"});
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00})) << baud;

        const auto sent = steady::now();
        port_write_burst(port, {{0x12, 200, 0x00, 0xAC, 0x80, 0x00, 0x00}, {0x03, 0x90}});
        const answer_t answer = read_answer(port);
        ASSERT_TRUE(answer.ok) << baud;
        EXPECT_EQ(answer.body, (bytes{0x03, 0x00, 0x02})) << baud;
        EXPECT_GE(ms_since(sent, steady::now()), 200.0) << baud;
    }
}
