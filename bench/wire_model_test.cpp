// The model time of a run, from zarvik-sim frame logs written by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire_model.h"

namespace {

constexpr wire_line_t line{115200, 5};
constexpr double byte_s = 10.0 / 115200;

std::string frame(const char *direction, std::vector<std::uint8_t> body, const char *tail = "")
{
    std::string text = "1234 ";
    text += direction;
    text += " seq=7";
    for (const std::uint8_t byte : body) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", byte);
        text += hex;
    }
    return text + " CMD_SOMETHING" + tail + "\n";
}

std::string host(std::vector<std::uint8_t> body)
{
    return frame("host->sim", std::move(body));
}

std::string sim(std::vector<std::uint8_t> body)
{
    return frame("sim->host", std::move(body));
}

// A page program body: NumBytes, mode, delay, cmd1-3, poll1, poll2, then `data`.
std::vector<std::uint8_t> program(std::uint8_t mode, std::uint8_t poll1,
                                  std::vector<std::uint8_t> data)
{
    std::vector<std::uint8_t> body{0x13, static_cast<std::uint8_t>(data.size() >> 8),
                                   static_cast<std::uint8_t>(data.size()), mode, 7, 0x40, 0x4C,
                                   0x20, poll1, 0x00};
    for (const std::uint8_t byte : data)
        body.push_back(byte);
    return body;
}

const std::vector<std::uint8_t> settle_poll{0x14, 0x00, 0x02, 0x20};
const std::vector<std::uint8_t> load_address{0x06, 0x80, 0x00, 0x00, 0x10};

TEST(WireModel, OneRunAddsLineTimeAndEveryWait)
{
    std::string log;
    log += "260 serving on /dev/pts/4: 9600 8N2 crtscts=1 ixon=1 ixoff=1 raw=0\n";
    log += "5130 host opened the port (run 1)\n";
    log += host({0x01});
    log += sim({0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'});
    log += host({0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, 0x53, 0x03, 0xAC, 0x53, 0x00, 0x00});
    log += sim({0x10, 0x00});
    log += "5871 host->sim garbage 00 11\n";
    log += host({0x12, 0x96, 0x00, 0xAC, 0x80, 0x00, 0x00});
    log += sim({0x12, 0x00});
    log += host(load_address);
    log += sim({0x06, 0x00});
    log += host(program(0xA1, 0xFF, {0x12, 0x34}));
    log += sim({0x13, 0x00});
    // The first poll reads 0xFF, so zarvik waits before the second.
    log += host(load_address);
    log += sim({0x06, 0x00});
    log += host(settle_poll);
    log += sim({0x14, 0x00, 0xFF, 0xFF, 0x00});
    log += host(load_address);
    log += sim({0x06, 0x00});
    log += host(settle_poll);
    log += sim({0x14, 0x00, 0x12, 0x34, 0x00});
    log += host(load_address);
    log += sim({0x06, 0x00});
    log += host({0x14, 0x01, 0x00, 0x20});
    log += sim({0x14, 0x00, 0x12, 0x34, 0x00});
    log += host({0x11, 0x01, 0x01});
    log += frame("sim->host", {0x11, 0x00}, " fault=status");
    log += "9000 host closed the port: 9600 8N2 crtscts=1 ixon=1 ixoff=1 raw=0\n";

    const wire_model_t model = wire_model_of_log(log, line);
    EXPECT_EQ(model.frames, 24u);
    // Bodies: 1+11, 12+2, 7+2, 4 x (5+2), 12+2, 2 x (4+5), 4+5, 3+2; 6 more bytes each frame.
    const std::uint64_t bodies = 12 + 14 + 9 + 4 * 7 + 14 + 2 * 9 + 9 + 5;
    EXPECT_EQ(model.line_bytes, bodies + 24 * 6);
    EXPECT_EQ(model.answer_bytes, 11 + 2 + 2 + 4 * 2 + 2 + 2 * 5 + 5 + 2 + 12 * 6u);
    EXPECT_DOUBLE_EQ(model.line_s, static_cast<double>(bodies + 24 * 6) * byte_s);
    EXPECT_EQ(model.pages, 1u);
    EXPECT_EQ(model.settle_waits, 1u);
    // Stabilisation and one execution delay, the erase delay, a page write, both leave delays.
    EXPECT_NEAR(model.sim_wait_s, 0.100 + 0.025 + 0.150 + 0.0045 + 0.002, 1e-12);
    EXPECT_NEAR(model.host_wait_s, 0.005 + 0.010, 1e-12);
    EXPECT_NEAR(wire_model_seconds(model), model.line_s + model.sim_wait_s + model.host_wait_s,
                1e-12);
}

TEST(WireModel, StandInWaitsPerCommand)
{
    struct wait_case_t {
        const char *what;
        std::vector<std::uint8_t> body;
        double wait_s;
    };
    const std::vector<wait_case_t> cases{
        {"page, value polled", program(0xA1, 0xFF, {0xFF, 0x00}), 0.0045},
        {"page of 0xFF only: nothing to poll, the delay", program(0xA1, 0xFF, {0xFF, 0xFF}),
         0.007},
        {"page loaded, not written", program(0x21, 0xFF, {0x00, 0x00}), 0},
        {"page, RDY/BSY polled", program(0xC1, 0xFF, {0xFF, 0xFF}), 0.0045},
        {"page, timed", program(0x91, 0xFF, {0x00, 0x00}), 0.007},
        {"word mode: every byte polled or timed", program(0x04, 0x7F, {0x00, 0x7F, 0x12}),
         2 * 0.0045 + 0.007},
        {"erase, timed", {0x12, 0x96, 0x00, 0xAC, 0x80, 0x00, 0x00}, 0.150},
        {"erase, RDY/BSY polled", {0x12, 0x96, 0x01, 0xAC, 0x80, 0x00, 0x00}, 0.009},
        {"fuse write", {0x17, 0xAC, 0xA0, 0x00, 0xE1}, 0.0045},
        {"lock write", {0x19, 0xAC, 0xF9, 0x00, 0x00}, 0.0045},
        {"lock bits through CMD_READ_FUSE_ISP: answered at once",
         {0x18, 0x00, 0xAC, 0xF9, 0x00, 0x00}, 0},
        {"leave programming mode", {0x11, 0x01, 0x02}, 0.003},
        {"block read", {0x14, 0x01, 0x00, 0x20}, 0},
    };
    for (const wait_case_t &c : cases) {
        const wire_model_t model = wire_model_of_log(host(c.body), line);
        EXPECT_NEAR(model.sim_wait_s, c.wait_s, 1e-12) << c.what;
    }
}

TEST(WireModel, SettlePollsWaitAfterEveryReadOfFFUpToTheFiftieth)
{
    struct settle_case_t {
        const char *what;
        unsigned polls;
        std::uint8_t last_value;
        unsigned waits;
    };
    const std::vector<settle_case_t> cases{
        {"the first poll settles", 1, 0x12, 0},
        {"the third poll settles", 3, 0x12, 2},
        {"the fiftieth poll settles", 50, 0x12, 49},
        {"no poll settles: a wait after the fiftieth too", 50, 0xFF, 50},
    };
    for (const settle_case_t &c : cases) {
        std::string log = host(program(0xA1, 0xFF, {0x12, 0x34})) + sim({0x13, 0x00});
        for (unsigned k = 1; k <= c.polls; ++k) {
            const std::uint8_t value = k == c.polls ? c.last_value : 0xFF;
            log += host(load_address) + sim({0x06, 0x00});
            log += host(settle_poll) + sim({0x14, 0x00, value, value, 0x00});
        }
        log += host(load_address) + sim({0x06, 0x00});
        log += host({0x14, 0x01, 0x00, 0x20});
        const wire_model_t model = wire_model_of_log(log, line);
        EXPECT_EQ(model.settle_waits, c.waits) << c.what;
        EXPECT_NEAR(model.host_wait_s, 0.005 + 0.010 * c.waits, 1e-12) << c.what;
    }
}

TEST(WireModel, LinesThatAreNoFrameCountForNothing)
{
    const std::string log = "17 host opened the port (run 1)\n"
                            "18 host->sim garbage 1b 01\n"
                            "19 host->sim dropped header 1b 01 00 00 0e\n"
                            "20 sim->host seq=3 CMD_SIGN_ON\n"
                            "21 exit\n"
                            "22 host->sim seq=";
    const wire_model_t model = wire_model_of_log(log, line);
    EXPECT_EQ(model.frames, 0u);
    EXPECT_EQ(wire_model_seconds(model), 0);
}

}  // namespace
