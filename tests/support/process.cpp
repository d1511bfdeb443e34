#include "process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// RssAnon of /proc/self/status, KiB; 0 when it can't be read.
long own_anonymous_kib()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

double seconds_of(const timeval &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

std::runtime_error failure(const std::string &what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Puts `fd` in place of `target` in the child: only calls that are safe between fork and exec.
void place_fd(int fd, int target)
{
    if (fd == closed_fd)
        close(target);
    else if (fd >= 0 && fd != target)
        dup2(fd, target);
    else if (fd == target)
        fcntl(fd, F_SETFD, 0);
}

}  // namespace

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

child_t child_start(const std::vector<std::string> &argv, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env, unsigned long timer_slack_ns,
                    const std::string &working_dir)
{
    if (argv.empty())
        throw std::runtime_error("no program to start");
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    // A variable given again replaces ours rather than standing beside it.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = false;
        for (const std::string &extra : extra_env)
            replaced = replaced || extra.compare(0, name.size() + 1, std::string(name) + "=") == 0;
        if (!replaced)
            env.push_back(*entry);
    }
    for (const std::string &entry : extra_env)
        env.push_back(const_cast<char *>(entry.c_str()));
    env.push_back(nullptr);

    // Opened here, so that the child has nothing to do between fork and exec but dup2.
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0)
        throw failure("/dev/null", errno);

    // fork rather than posix_spawn: a vfork-style start lends the child this process's memory
    // until exec, and the kernel carries that memory's high-water mark into the child's
    // ru_maxrss. After fork only what this process holds at the moment counts, so that is
    // made as little as it can be.
    malloc_trim(0);
    child_t child;
    child.starter_anon_kib = own_anonymous_kib();
    child.start_ns = monotonic_ns();
    child.pid = fork();
    if (child.pid == 0) {
        if (timer_slack_ns != 0)
            prctl(PR_SET_TIMERSLACK, timer_slack_ns, 0, 0, 0);
        dup2(in_fd, 0);
        place_fd(out_fd, 1);
        place_fd(err_fd, 2);
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0)
            _exit(127);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    const int fork_error = errno;
    close(in_fd);
    if (child.pid < 0)
        throw failure("cannot start " + argv[0], fork_error);
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd < 0) {
        const int error = errno;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        throw failure("pidfd_open", error);
    }
    return child;
}

std::size_t child_wait_any(std::span<child_t> children, std::chrono::milliseconds limit,
                           child_end_t &end)
{
    std::vector<pollfd> watch;
    std::vector<std::size_t> index;
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (children[k].pid < 0)
            continue;
        watch.push_back({children[k].pidfd, POLLIN, 0});
        index.push_back(k);
    }
    if (watch.empty())
        throw std::runtime_error("no process left to wait for");

    const std::int64_t deadline = monotonic_ns() + limit.count() * 1000000;
    for (;;) {
        const std::int64_t left_ns = deadline - monotonic_ns();
        // Rounded up, so that a wait does not spin through its last millisecond.
        const int left_ms = left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999999) / 1000000);
        const int ready = poll(watch.data(), watch.size(), left_ms);
        const std::int64_t seen_ns = monotonic_ns();
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw failure("poll", errno);
        if (ready == 0 && left_ms == 0)
            return children.size();
        for (std::size_t w = 0; w < watch.size(); ++w) {
            if (watch[w].revents == 0)
                continue;
            child_t &child = children[index[w]];
            int raw = 0;
            rusage usage{};
            while (wait4(child.pid, &raw, 0, &usage) < 0) {
                if (errno != EINTR)
                    throw failure("wait4", errno);
            }
            end.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1000;
            end.wall_s = static_cast<double>(seen_ns - child.start_ns) / 1e9;
            end.user_s = seconds_of(usage.ru_utime);
            end.system_s = seconds_of(usage.ru_stime);
            end.max_rss_kib = usage.ru_maxrss;
            end.voluntary_switches = usage.ru_nvcsw;
            end.starter_anon_kib = child.starter_anon_kib;
            close(child.pidfd);
            child.pidfd = -1;
            child.pid = -1;
            return index[w];
        }
    }
}

bool child_wait(child_t &child, std::chrono::milliseconds limit, child_end_t &end)
{
    return child_wait_any(std::span(&child, 1), limit, end) == 0;
}

void child_kill(child_t &child)
{
    if (child.pid < 0)
        return;
    kill(child.pid, SIGKILL);
    child_end_t ignored;
    child_wait(child, std::chrono::seconds(10), ignored);
}

process_result_t run_process(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                             interrupt_t interrupt, streams_t streams,
                             const std::vector<std::string> &extra_env)
{
    using clock_type = std::chrono::steady_clock;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw failure("pipe", errno);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw failure("pipe", error);
    }
    const auto start = clock_type::now();
    child_t child;
    try {
        child = child_start(argv, streams.out == stream_use::closed ? closed_fd : out_pipe[1],
                            streams.err == stream_use::closed ? closed_fd : err_pipe[1], extra_env,
                            0, streams.working_dir);
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        throw;
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    process_result_t result;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    const auto deadline = start + limit;
    auto interrupt_at = start + interrupt.after;
    int signals_left = interrupt.signal == 0 ? 0 : interrupt.again.count() > 0 ? 2 : 1;
    bool interrupted = signals_left == 0;
    while (open_streams > 0) {
        const auto now = clock_type::now();
        if (!interrupted && now >= interrupt_at) {
            kill(child.pid, interrupt.signal);
            interrupt_at += interrupt.again;
            interrupted = --signals_left == 0;
        }
        const auto wake = interrupted ? deadline : std::min(deadline, interrupt_at);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            kill(child.pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1);
        const int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (n < 0 && errno == EINTR)
            continue;
        for (std::size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            const bool head_done = i == 0 && streams.out == stream_use::first_line &&
                                   result.out.find('\n') != std::string::npos;
            if (got > 0 && head_done)
                result.out.resize(result.out.find('\n') + 1);
            if (got <= 0 || head_done) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_streams--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // With both streams closed or gone early the end is still waited for within the limit.
    child_end_t end;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (!child_wait(child, std::max(left, std::chrono::milliseconds(0)), end)) {
        result.timed_out = true;
        kill(child.pid, SIGKILL);
        child_wait(child, std::chrono::seconds(10), end);
    }
    result.status = end.status;
    result.cpu_seconds = end.user_s + end.system_s;
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return result;
}
