// How the real zarvik behaves inside a shell: signals (under wine SIGINT only, which arrives
// as Ctrl-C), a reader that goes away, closed descriptors. Against zarvik-sim, whose frame log shows what reached the programmer.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e_harness.h"

namespace {

const std::string &code_file()
{
    static const std::string path = write_srec_file(sample_code(1024));
    return path;
}

constexpr const char *leave_progmode_body = "11 01 01";

void expect_port_restored_without_leaving(const sim_state_t &sim)
{
    EXPECT_EQ(sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    expect_line_restored(sim);
}

// The bodies the host sent after the `nth` frame (from 1) of command `command`; empty when
// there is no such frame.
std::vector<std::string> sent_after(const sim_state_t &sim, std::uint8_t command, int nth)
{
    const std::vector<logged_frame_t> frames = parse_frame_log(sim.log);
    const std::vector<std::string> sent = logged_bodies(sim, "host->sim");
    std::size_t host_index = 0;
    for (const logged_frame_t &frame : frames) {
        if (!frame.from_host)
            continue;
        host_index++;
        if (!frame.body.empty() && frame.body[0] == command && --nth == 0)
            return {sent.begin() + static_cast<std::ptrdiff_t>(host_index), sent.end()};
    }
    return {};
}

struct signal_case_t {
    const char *name;
    int signal;
    const char *late;      // the answer held back while the signal comes
    std::uint8_t command;  // the command it answers
    int nth;               // and which one of them
};

void PrintTo(const signal_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// The answer in flight comes 3 s after its command; the signal 1.5 s after the start, while
// zarvik waits for it. The answer still comes within the stop's bound and is taken as it is,
// and the chip is then told to leave programming mode, with no other frame before.
const signal_case_t signal_cases[] = {
    {"Timeout_sigint_at_the_erase", SIGINT, "late:3000:0x12:1", 0x12, 1},
    {"Timeout_sigterm_at_the_erase", SIGTERM, "late:3000:0x12:1", 0x12, 1},
    {"Timeout_sigint_mid_pass", SIGINT, "late:3000:0x14:3", 0x14, 3},
    {"Timeout_sigterm_mid_pass", SIGTERM, "late:3000:0x14:3", 0x14, 3},
    {"Timeout_sigint_at_the_lock", SIGINT, "late:3000:0x1a:1", 0x1a, 1},
    {"Timeout_sigterm_at_the_lock", SIGTERM, "late:3000:0x1a:1", 0x1a, 1},
};

class signal_test : public testing::TestWithParam<signal_case_t> {};

TEST_P(signal_test, leaves_programming_mode_and_puts_the_port_back)
{
    const signal_case_t &c = GetParam();
    sim_run_t run = run_against_sim({code_file()}, {"--fault", c.late}, std::chrono::seconds(60),
                                    {c.signal, std::chrono::milliseconds(1500)});
    EXPECT_EQ(run.result.status, zarvik_stopped_status(c.signal)) << run.result.err;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(sent_after(run.sim, c.command, c.nth), std::vector<std::string>{leave_progmode_body})
        << run.sim.log;
    expect_port_restored(run.sim);
    // The late answer at 3 s, then the leave: no drain, no time-out.
    EXPECT_LT(run.result.seconds, 3 + 2);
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
