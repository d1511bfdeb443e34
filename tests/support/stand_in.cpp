#include "stand_in.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "files.h"
#include "frame_log.h"
#include "programs.h"

namespace {

constexpr std::chrono::seconds start_limit{10};
constexpr std::chrono::seconds stop_limit{10};

void read_rest(stand_in_t &stand_in, std::string &out)
{
    if (stand_in.out_fd < 0)
        return;
    char buffer[4096];
    ssize_t got;
    while ((got = read(stand_in.out_fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    close(stand_in.out_fd);
    stand_in.out_fd = -1;
}

}  // namespace

std::vector<std::string> stand_in_files_in(const std::string &dir)
{
    return {"--state-dir", dir, "--log", dir + "/" + stand_in_log_name};
}

stand_in_t stand_in_start(const std::string &dir, const std::vector<std::string> &arguments,
                          unsigned long timer_slack_ns)
{
    std::vector<std::string> argv{stand_in_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const std::string err_path = dir + "/sim.err";
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    stand_in_t stand_in;
    stand_in.dir = dir;
    try {
        stand_in.child = child_start(argv, out_pipe[1], err_fd < 0 ? inherited_fd : err_fd, {},
                                     timer_slack_ns);
    } catch (...) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (err_fd >= 0)
            close(err_fd);
        throw;
    }
    close(out_pipe[1]);
    if (err_fd >= 0)
        close(err_fd);
    stand_in.out_fd = out_pipe[0];

    // The first line is the pty path; a slow machine gets some seconds to get there.
    std::string line;
    const std::int64_t deadline = monotonic_ns() + std::chrono::nanoseconds(start_limit).count();
    const char *problem = nullptr;
    while (problem == nullptr && line.find('\n') == std::string::npos) {
        const std::int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        pollfd p{stand_in.out_fd, POLLIN, 0};
        char c = 0;
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0)
            problem = "zarvik-sim printed no pty path";
        else if (read(stand_in.out_fd, &c, 1) != 1)
            problem = "zarvik-sim ended before printing its pty path";
        else
            line += c;
    }
    if (problem != nullptr) {
        stand_in_kill(stand_in);
        throw std::runtime_error(std::string(problem) + "; its stderr ends:\n" +
                                 text_tail(read_file(err_path), 10));
    }
    line.pop_back();
    stand_in.pty = line;
    try {
        stand_in.port = zarvik_port_for(stand_in.pty);
    } catch (...) {
        stand_in_kill(stand_in);
        throw;
    }
    return stand_in;
}

bool stand_in_wait(stand_in_t &stand_in, std::chrono::milliseconds limit, child_end_t &end,
                   std::string &out)
{
    if (stand_in.child.pid >= 0 && !child_wait(stand_in.child, limit, end))
        return false;
    read_rest(stand_in, out);
    return true;
}

child_end_t stand_in_stop(stand_in_t &stand_in, std::string &out)
{
    child_end_t end;
    if (stand_in.child.pid >= 0) {
        kill(stand_in.child.pid, SIGTERM);
        if (!child_wait(stand_in.child, stop_limit, end)) {
            kill(stand_in.child.pid, SIGKILL);
            child_wait(stand_in.child, stop_limit, end);
        }
    }
    read_rest(stand_in, out);
    zarvik_port_release(stand_in.port);
    return end;
}

void stand_in_kill(stand_in_t &stand_in)
{
    child_kill(stand_in.child);
    if (stand_in.out_fd >= 0)
        close(stand_in.out_fd);
    stand_in.out_fd = -1;
    zarvik_port_release(stand_in.port);
}

const std::string &stand_in_state_t::get(const std::string &key) const
{
    static const std::string missing = "<missing>";
    auto found = values.find(key);
    return found == values.end() ? missing : found->second;
}

stand_in_state_t stand_in_read_files(const std::string &dir)
{
    stand_in_state_t state;
    for (key_value_t &pair : read_key_values(dir + "/state.txt"))
        state.values[pair.key] = std::move(pair.value);
    state.flash = read_bytes(dir + "/flash.bin");
    state.log = read_file(dir + "/" + stand_in_log_name);
    return state;
}

std::string stand_in_log_tail(const std::string &dir, std::size_t lines)
{
    return text_tail(read_file(dir + "/" + stand_in_log_name), lines);
}
