// How the real zarvik behaves inside a shell: signals (under wine SIGINT only, which arrives
// as Ctrl-C), a reader that goes away, closed descriptors. Against zarvik-sim, whose frame log shows what reached the programmer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "e2e_harness.h"

namespace {

const std::string &code_file()
{
    static const std::string path = [] {
        std::vector<std::uint8_t> code(1024);
        for (std::size_t i = 0; i < code.size(); i++)
            code[i] = static_cast<std::uint8_t>(i * 5 + 3);
        return write_srec_file(code);
    }();
    return path;
}

constexpr const char *leave_progmode_body = "11 01 01";

void expect_port_restored_without_leaving(const sim_state_t &sim)
{
    EXPECT_EQ(sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    expect_line_restored(sim);
}

bool left_programming_mode_after(const sim_state_t &sim, const std::string &body_prefix)
{
    const std::vector<std::string> sent = logged_bodies(sim, "host->sim");
    auto interrupted = std::find_if(sent.begin(), sent.end(), [&](const std::string &body) {
        return body.starts_with(body_prefix);
    });
    return interrupted != sent.end() && std::find(interrupted, sent.end(), leave_progmode_body) != sent.end();
}

struct signal_case_t {
    const char *name;
    int signal;
    const char *late;          // the answer held back while the signal comes
    const char *command_body;  // how the host->sim log shows that command
};

void PrintTo(const signal_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// The answer in flight comes 3 s after its command; the signal 1.5 s after the start, while
// zarvik waits for it. What still comes of it is drained (5 s of quiet) before the chip is
// told to leave programming mode.
const signal_case_t signal_cases[] = {
    {"Timeout_sigint_at_the_erase", SIGINT, "late:3000:0x12:1", "12 "},
    {"Timeout_sigterm_at_the_erase", SIGTERM, "late:3000:0x12:1", "12 "},
    {"Timeout_sigint_mid_pass", SIGINT, "late:3000:0x14:3", "14 01 00 20"},
    {"Timeout_sigterm_mid_pass", SIGTERM, "late:3000:0x14:3", "14 01 00 20"},
    {"Timeout_sigint_at_the_lock", SIGINT, "late:3000:0x1a:1", "1a "},
    {"Timeout_sigterm_at_the_lock", SIGTERM, "late:3000:0x1a:1", "1a "},
};

class signal_test : public testing::TestWithParam<signal_case_t> {};

TEST_P(signal_test, leaves_programming_mode_and_puts_the_port_back)
{
    const signal_case_t &c = GetParam();
    sim_run_t run = run_against_sim({code_file()}, {"--fault", c.late}, std::chrono::seconds(60),
                                    {c.signal, std::chrono::milliseconds(1500)});
    EXPECT_EQ(run.result.status, zarvik_stopped_status(c.signal)) << run.result.err;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_TRUE(left_programming_mode_after(run.sim, c.command_body)) << run.sim.log;
    EXPECT_EQ(run.sim.get("in_progmode"), "0");
    expect_port_restored(run.sim);
    EXPECT_LT(run.result.seconds, 3 + 5 + 10);
}

INSTANTIATE_TEST_SUITE_P(signals, signal_test, testing::ValuesIn(signal_cases),
                         [](const testing::TestParamInfo<signal_case_t> &info) {
                             return std::string(info.param.name);
                         });

// A second signal while the first one's exit waits for the line gives up on the programmer:
// the port gets its settings back at once.
TEST(Signals, ASecondSignalRestoresThePortAtOnce)
{
    sim_run_t run = run_against_sim({code_file()}, {"--fault", "late:3000:0x12:1"}, std::chrono::seconds(60),
                                    {SIGINT, std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
    EXPECT_EQ(run.result.status, zarvik_stopped_status(SIGINT));
    EXPECT_LT(run.result.seconds, 3.0);
    expect_port_restored_without_leaving(run.sim);
}

TEST(Shell, AReaderThatGoesAwayDoesNotStopTheRun)
{
    sim_run_t run = run_against_sim({code_file()}, {}, std::chrono::seconds(60), interrupt_t{},
                                    {stream_use::first_line, stream_use::collected});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "Memory: 0-0x400\n");
    EXPECT_EQ(run.sim.get("lock"), "c0");
    EXPECT_EQ(run.sim.flash[1023], static_cast<std::uint8_t>(1023 * 5 + 3));
    EXPECT_EQ(run.sim.get("garbage_bytes"), "0");
    expect_port_restored(run.sim);
}

// A closed descriptor 1 or 2 would go to the serial port, and every line printed to the
// programmer.
TEST(Shell, ClosedOutputsNeverReachTheProgrammer)
{
    const streams_t closed_out{stream_use::closed, stream_use::collected};
    sim_run_t quiet = run_against_sim({code_file()}, {}, std::chrono::seconds(60), interrupt_t{}, closed_out);
    EXPECT_EQ(quiet.result.status, 0) << quiet.result.err;
    EXPECT_EQ(quiet.sim.get("lock"), "c0");
    EXPECT_EQ(quiet.sim.flash[1023], static_cast<std::uint8_t>(1023 * 5 + 3));
    EXPECT_EQ(quiet.sim.get("garbage_bytes"), "0");
    expect_port_restored(quiet.sim);

    // A failure's message, with stderr closed.
    const streams_t closed_err{stream_use::collected, stream_use::closed};
    sim_run_t failing = run_against_sim({code_file()}, {"--fault", "id:0x13:2"}, std::chrono::seconds(60),
                                        interrupt_t{}, closed_err);
    EXPECT_EQ(failing.result.status, 255);
    EXPECT_EQ(failing.result.out.find("Program flash failed."), std::string::npos);
    EXPECT_EQ(failing.sim.get("garbage_bytes"), "0");
    EXPECT_EQ(failing.sim.get("in_progmode"), "0");
    expect_port_restored(failing.sim);
}

}  // namespace
