// Pacing of zarvik-sim: an exchange takes at least the time its bytes need on an 8N1 line,
// plus the chip's own time. Only lower bounds are asserted; a loaded machine may be slower.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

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
// unanswered (a silent fault) still waits for the chip erase before it, paced or not, and so
// does the checksum error of a frame that follows it.
TEST(SimPacing, ACommandBehindAnUnansweredOneWaitsForIt)
{
    const bytes erase{0x12, 200, 0x00, 0xAC, 0x80, 0x00, 0x00};
    const struct {
        const char *name;
        bool bad_checksum;
        bytes answer;
    } behind[] = {
        {"a command", false, {0x03, 0x00, 0x02}},
        {"a frame with a bad checksum", true, {0xB0, 0xC1}},
    };
    for (const auto &next : behind) {
        for (const char *baud : {"115200", "0"}) {
            SCOPED_TRACE(std::string(next.name) + " at baud " + baud);
            sim_process sim;
            sim_start(sim, {"--baud", baud, "--fault", "silent:0x12"});
            sim_port port;
            ASSERT_TRUE(port_open(port, sim.pty_path));
            ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00}));

            bytes burst = frame_encode(++port.sequence, erase);
            bytes second = frame_encode(++port.sequence, bytes{0x03, 0x90});
            if (next.bad_checksum)
                second.back() ^= 0x01;
            burst.insert(burst.end(), second.begin(), second.end());
            const auto sent = steady::now();
            port_write(port, burst);
            const answer_t answer = read_answer(port);
            ASSERT_TRUE(answer.ok);
            EXPECT_EQ(answer.body, next.answer);
            EXPECT_GE(ms_since(sent, steady::now()), 200.0);
        }
    }
}

namespace {

// The bytes of one answer in the groups in which they were read, with the time of each read.
struct answer_reads_t {
    std::vector<std::size_t> ends;   // bytes read in all, after each read
    std::vector<steady::time_point> at;
};

answer_reads_t group_reads(const std::vector<steady::time_point> &times)
{
    answer_reads_t reads;
    for (std::size_t k = 0; k < times.size(); ++k) {
        if (k + 1 == times.size() || times[k + 1] != times[k]) {
            reads.ends.push_back(k + 1);
            reads.at.push_back(times[k]);
        }
    }
    return reads;
}

// How far `ms` lies from the nearest whole multiple of `period_ms`.
double off_grid_ms(double ms, double period_ms)
{
    const double rest = std::fmod(ms, period_ms);
    return std::min(rest, period_ms - rest);
}

}  // namespace

// An FTDI-like bridge holds a short answer until its latency timer runs out, and the timer
// runs in whole periods from the bridge's last packet: an answer asked for right after one
// arrived waits about a whole period, however fast the line, and all of them arrive on the
// same grid.
TEST(SimPacing, TheUsbBridgeHoldsAShortAnswerUntilItsTimerRunsOut)
{
    constexpr double period_ms = 40;
    sim_process sim;
    sim_start(sim, {"--baud", "0", "--usb-latency", "40"});
    sim_port port;
    ASSERT_TRUE(port_open(port, sim.pty_path));

    std::vector<steady::time_point> arrived;
    for (int k = 0; k < 6; ++k) {
        const bytes frame = frame_encode(++port.sequence, bytes{0x03, 0x90});
        const auto sent = steady::now();
        port_write(port, frame);
        bytes answer;
        const std::vector<steady::time_point> times = read_answer_times(port, answer);
        ASSERT_EQ(answer.size(), 3 + frame_overhead) << k;
        // A short answer is one packet.
        EXPECT_EQ(group_reads(times).ends.size(), 1u) << k;
        if (k > 0) {
            EXPECT_GE(ms_since(sent, times.back()), period_ms - 5) << k;
        }
        arrived.push_back(times.back());
    }
    for (std::size_t k = 1; k < arrived.size(); ++k)
        EXPECT_LE(off_grid_ms(ms_since(arrived[0], arrived[k]), period_ms), 5.0) << k;
}

// A long answer leaves the bridge in full packets of 62 bytes as soon as each is full (on the
// line's time), and only its rest waits for the timer.
TEST(SimPacing, TheUsbBridgeSendsALongAnswerInFullPackets)
{
    constexpr unsigned baud = 115200;
    sim_process sim;
    sim_start(sim, {"--baud", std::to_string(baud), "--usb-latency", "16"});
    sim_port port;
    ASSERT_TRUE(port_open(port, sim.pty_path));
    ASSERT_EQ(enter_progmode(port), (bytes{0x10, 0x00}));
    ASSERT_EQ(load_address(port, 0x80000000), (bytes{0x06, 0x00}));

    const bytes frame = frame_encode(++port.sequence, bytes{0x14, 0x01, 0x00, 0x20});
    const auto sent = steady::now();
    port_write(port, frame);
    bytes answer;
    const std::vector<steady::time_point> times = read_answer_times(port, answer);
    constexpr std::size_t answer_size = 259 + frame_overhead;
    ASSERT_EQ(answer.size(), answer_size);
    const answer_reads_t reads = group_reads(times);
    // The full packets come 62 byte times (5.4 ms) apart, well before the timer runs out.
    ASSERT_GE(reads.ends.size(), 2u);
    for (std::size_t r = 0; r + 1 < reads.ends.size(); ++r)
        EXPECT_EQ(reads.ends[r] % 62, 0u) << "read " << r << " ends at byte " << reads.ends[r];
    for (std::size_t r = 0; r < reads.ends.size(); ++r) {
        const std::size_t whole = reads.ends[r] / 62 * 62;
        if (whole > 0) {
            EXPECT_GE(ms_since(sent, reads.at[r]), line_ms(frame.size() + whole, baud)) << r;
        }
    }
    // The last 17 bytes wait for the timer: a whole period after the fourth full packet.
    constexpr std::size_t full = answer_size / 62 * 62;
    EXPECT_GE(ms_since(sent, times.back()), line_ms(frame.size() + full, baud) + 16);
}

// The host's driver asking for low latency (its flags, as its stand-in writes them) makes the
// bridge's timer 1 ms from the next answer on; taking it back gives the timer its own again.
TEST(SimPacing, TheUsbBridgeFollowsTheDriversLowLatency)
{
    sim_process sim;
    const std::string flags = sim_write_file(sim, "flags", {'0', '\n'});
    sim_start(sim, {"--baud", "0", "--usb-latency", "40", "--usb-driver-flags", flags, "--log",
                    "{dir}/log"});
    sim_port port;
    ASSERT_TRUE(port_open(port, sim.pty_path));
    ASSERT_EQ(port_exchange(port, {0x03, 0x90}), (bytes{0x03, 0x00, 0x02}));
    sim_write_file(sim, "flags", {'8', '1', '9', '2', '\n'});
    ASSERT_EQ(port_exchange(port, {0x03, 0x90}), (bytes{0x03, 0x00, 0x02}));
    sim_write_file(sim, "flags", {'0', '\n'});
    ASSERT_EQ(port_exchange(port, {0x03, 0x90}), (bytes{0x03, 0x00, 0x02}));
    const std::string log = sim_log_text(sim);
    const auto low = log.find("usb bridge: latency timer 1000 us (low latency)");
    ASSERT_NE(low, std::string::npos) << log;
    EXPECT_NE(log.find("usb bridge: latency timer 40000 us\n", low), std::string::npos) << log;
}
