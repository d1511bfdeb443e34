// A stop under wine (SIGINT, which zarvik.exe gets as Ctrl-C) where the Windows build has ways
// of its own to go wrong: the process ends by ExitProcess, which writes out no stream buffer,
// so whatever the exit printed must have been flushed before. stdout to a file or a pipe is
// fully buffered: the last lines of -DD, the leave frame and its answer, are the ones at stake.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "e2e_harness.h"

namespace {

using std::chrono::milliseconds;

// Four pages: the third flash read is a block read mid-pass.
const std::string &pass_code()
{
    static const std::string path = write_srec_file(sample_code(1024));
    return path;
}

// Waits until the stand-in's frame log holds `needle`; false after `limit`.
bool wait_for_log(const stand_in_t &sim, const std::string &needle, milliseconds limit)
{
    const std::string path = sim.dir + "/" + stand_in_log_name;
    const std::int64_t give_up = monotonic_ns() + limit.count() * 1000000;
    while (read_file(path).find(needle) == std::string::npos) {
        if (monotonic_ns() > give_up)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// The lines of `text` (each without its newline).
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

enum class stdout_kind { file, pipe };

struct trace_case_t {
    const char *name;
    stdout_kind out;
};

void PrintTo(const trace_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class stop_trace_test : public testing::TestWithParam<trace_case_t> {};

// A stop while a block read's answer is held: the answer comes 200 ms later, the run leaves,
// and the trace ends with the leave frame and its answer, as the stand-in saw them.
TEST_P(stop_trace_test, the_trace_ends_with_the_leave_and_its_answer)
{
    const trace_case_t &c = GetParam();
    stand_in_t sim = start_sim({"--baud", "0", "--fault", "hold:0x14:3"});
    const std::string out_path = sim.dir + "/zarvik.out";
    const std::string err_path = sim.dir + "/zarvik.err";
    int out = -1;
    int pipe_ends[2] = {-1, -1};
    if (c.out == stdout_kind::file) {
        out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        out = pipe_ends[1];
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    child_t zarvik = child_start(zarvik_command({"-f", sim.port.name, "-DD", pass_code()}), out, err);
    close(out);
    close(err);
    std::string piped;
    std::thread reader;
    if (c.out == stdout_kind::pipe) {
        reader = std::thread([&piped, fd = pipe_ends[0]] {
            std::array<char, 4096> chunk;
            ssize_t got = 0;
            while ((got = read(fd, chunk.data(), chunk.size())) > 0)
                piped.append(chunk.data(), static_cast<std::size_t>(got));
            close(fd);
        });
    }

    // Generous: under wine the first run in a fresh prefix takes a while to start.
    const bool triggered = wait_for_log(sim, "fault=hold", milliseconds(60000));
    if (triggered) {
        kill(zarvik.pid, SIGINT);
        std::this_thread::sleep_for(milliseconds(200));
        kill(sim.child.pid, SIGUSR2);
    }
    child_end_t end;
    const bool ended = child_wait(zarvik, milliseconds(60000), end);
    if (!ended)
        child_kill(zarvik);
    if (reader.joinable())
        reader.join();
    const sim_state_t state = stop_sim(sim);
    ASSERT_TRUE(triggered);
    ASSERT_TRUE(ended);
    EXPECT_EQ(end.status, zarvik_stopped_status(SIGINT));
    // The lines of the stop's end go out before ExitProcess too. Four blocks, each polled
    // and read back: the third flash read is the second block's poll.
    EXPECT_EQ(read_file(err_path), "Stopped by Ctrl-C.\nThe chip is erased; verified so far: 0-0x100.\n");
    expect_port_restored(state);

    const std::vector<std::string> host = logged_bodies(state, "host->sim");
    const std::vector<std::string> sim_side = logged_bodies(state, "sim->host");
    ASSERT_FALSE(host.empty());
    ASSERT_FALSE(sim_side.empty());
    ASSERT_EQ(host.back(), "11 01 01") << "the leave is the last frame";
    ASSERT_EQ(sim_side.back(), "11 00");
    const std::vector<std::string> lines =
        lines_of(c.out == stdout_kind::file ? read_file(out_path) : piped);
    ASSERT_GE(lines.size(), 2u);
    const std::string &sent = lines[lines.size() - 2];
    const std::string &got = lines.back();
    EXPECT_EQ(sent.substr(0, 12), "send [9] 1b-") << sent;
    EXPECT_NE(sent.find("-0-3-e-11-1-1-"), std::string::npos) << sent;
    EXPECT_EQ(got.substr(0, 12), " got [8] 1b-") << got;
    EXPECT_NE(got.find("-0-2-e-11-0-"), std::string::npos) << got;
}

const trace_case_t trace_cases[] = {
    {"stdout_to_a_file", stdout_kind::file},
    {"stdout_to_a_pipe", stdout_kind::pipe},
};

INSTANTIATE_TEST_SUITE_P(StopWineTrace, stop_trace_test, testing::ValuesIn(trace_cases),
                         [](const testing::TestParamInfo<trace_case_t> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
