#include "sim_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

#include "fail.h"
#include "report.h"

namespace {

constexpr double start_limit_s = 10;
constexpr double stop_limit_s = 10;
// The stand-in paces every byte and every chip delay with a sleep to a deadline. With the
// default timer slack (50 us) each of them ends late by about that much, which a real board
// does not do and the model does not count: the stand-in would be measured, not zarvik.
constexpr unsigned long pacing_timer_slack_ns = 1;

bool read_whole(const std::string &path, std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    text.clear();
    std::array<char, 65536> chunk;
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0)
        text.append(chunk.data(), got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

std::string read_text_file(const std::string &path)
{
    std::string text;
    if (!read_whole(path, text))
        die(exit_bench_broken, stderr, "cannot read %s\n", path.c_str());
    return text;
}

sim_process_t sim_start(const std::string &directory, unsigned long baud,
                        const std::string &flash_in, double time_limit_s)
{
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        die(exit_bench_broken, stderr, "cannot make %s: %s\n", directory.c_str(),
            std::strerror(errno));
    sim_process_t sim;
    sim.directory = directory;
    const std::string pty_file = directory + "/pty";
    std::remove(pty_file.c_str());

    std::vector<std::string> argv{ZARVIK_SIM_BINARY, "--baud", std::to_string(baud), "--log",
                                  directory + "/log", "--state-dir", directory,
                                  "--pty-file", pty_file, "--time-limit",
                                  std::to_string(time_limit_s)};
    if (!flash_in.empty()) {
        argv.push_back("--flash-in");
        argv.push_back(flash_in);
    }
    sim.child = child_start(argv, {}, directory + "/sim.out", directory + "/sim.err",
                            pacing_timer_slack_ns);

    // The pty file appears (renamed into place, never half written) once the stand-in serves.
    const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(start_limit_s * 1e9);
    std::string text;
    while (!read_whole(pty_file, text) || text.empty() || text.back() != '\n') {
        if (monotonic_ns() > deadline)
            die(exit_bench_broken, stderr, "zarvik-sim did not come up; see %s/sim.err\n",
                directory.c_str());
        const timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
    text.pop_back();
    sim.pty = text;
    return sim;
}

void sim_stop(sim_process_t &sim)
{
    if (sim.child.pid < 0 || kill(sim.child.pid, SIGTERM) != 0)
        die(exit_bench_broken, stderr, "zarvik-sim in %s was gone before the end\n",
            sim.directory.c_str());
    const child_result_t ended = child_wait(sim.child, stop_limit_s);
    if (ended.status != 0)
        die(exit_bench_broken, stderr, "zarvik-sim in %s ended with status %d\n",
            sim.directory.c_str(), ended.status);
}
