// Pacing of zarvik-sim: an exchange takes at least the time its bytes need on an 8N1 line,
// plus the chip's own time. Only lower bounds are asserted; a loaded machine may be slower.
#include <gtest/gtest.h>

#include <chrono>

#include "sim_client.h"

namespace {

using steady = std::chrono::steady_clock;

double line_ms(std::size_t frame_bytes, unsigned baud)
{
    return static_cast<double>(frame_bytes) * 10.0 * 1000.0 / baud;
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
