/*
 * Starts processes with their output sent to files and measures what each one cost until it ended.
 * child_start forks and records the start time and a pidfd in the child_t; child_wait_any polls
 * those pidfds, reaps one ended child with wait4 and fills the result from its rusage. A reaped
 * child_t gets pid -1, which takes it out of later waits, so one array can be passed again until
 * every child has ended. Failures and timeouts end the whole benchmark through die.
 */
#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <string_view>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fail.h"
#include "report.h"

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

}  // namespace

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

child_t child_start(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                    const std::string &out_path, const std::string &err_path,
                    unsigned long timer_slack_ns)
{
    // These pointers borrow from argv and extra_env, which must stay unchanged until the fork has
    // copied them.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    // A variable given again replaces ours rather than standing beside it.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = false;
        // The comparison includes the equals sign, so an extra PATHS=x does not displace an
        // inherited PATH.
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
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0)
        die(exit_bench_broken, stderr, "cannot open the output files of %s\n", args[0]);

    // fork rather than posix_spawn: a vfork-style start lends the child this process's memory
    // until exec, and the kernel carries that memory's high-water mark into the child's
    // ru_maxrss. After fork only what this process holds at the moment counts, so that is
    // made as little as it can be.
    malloc_trim(0);
    child_t child;
    // Read after the trim and just before the fork, so it shows the memory that the child starts
    // out with and that may count in its peak.
    child.starter_anon_kib = own_anonymous_kib();
    child.start_ns = monotonic_ns();
    child.pid = fork();
    if (child.pid == 0) {
        // The slack is kept across execve, so the started program runs with it; 0 leaves the
        // inherited value.
        if (timer_slack_ns != 0)
            prctl(PR_SET_TIMERSLACK, timer_slack_ns, 0, 0, 0);
        // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the
        // original descriptors close.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(args[0], args.data(), env.data());
        // Reached only if execve fails; the parent then sees status 127. _exit skips the stdio
        // flush, which would write the parent's buffered output a second time.
        _exit(127);
    }
    // Saved first, because the close calls may overwrite errno.
    const int fork_error = errno;
    close(in_fd);
    close(out_fd);
    close(err_fd);
    if (child.pid < 0)
        die(exit_bench_broken, stderr, "cannot start %s: %s\n", args[0], std::strerror(fork_error));
    // Even a child that has already ended can be opened here: it stays a zombie until wait4, so
    // its pid can't have been reused.
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd < 0)
        die(exit_bench_broken, stderr, "pidfd_open: %s\n", std::strerror(errno));
    return child;
}

std::size_t child_wait_any(std::span<child_t> children, double limit_s, child_result_t &result)
{
    std::vector<pollfd> watch;
    std::vector<std::size_t> index;
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (children[k].pid < 0)
            continue;
        watch.push_back({children[k].pidfd, POLLIN, 0});
        // watch leaves out reaped children, so its positions differ from those in children; index
        // maps them back.
        index.push_back(k);
    }
    if (watch.empty())
        die(exit_bench_broken, stderr, "no process left to wait for\n");

    // A fixed deadline, so that interrupted polls don't extend the limit.
    const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(limit_s * 1e9);
    for (;;) {
        const std::int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0) {
            // The pid check matters: kill with pid -1 would signal every process this user may
            // signal.
            for (const child_t &child : children)
                if (child.pid > 0)
                    kill(child.pid, SIGKILL);
            die(exit_bench_broken, stderr, "%s did not end within %.0f s; killed\n",
                children.size() == 1 ? "the process" : "a process", limit_s);
        }
        const int ready = poll(watch.data(), watch.size(), static_cast<int>(left_ms));
        // Taken before wait4, so that reaping does not add to the wall time.
        const std::int64_t seen_ns = monotonic_ns();
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            die(exit_bench_broken, stderr, "poll: %s\n", std::strerror(errno));
        for (std::size_t w = 0; w < watch.size(); ++w) {
            if (watch[w].revents == 0)
                continue;
            child_t &child = children[index[w]];
            int raw = 0;
            rusage usage{};
            while (wait4(child.pid, &raw, 0, &usage) < 0) {
                if (errno != EINTR)
                    die(exit_bench_broken, stderr, "wait4: %s\n", std::strerror(errno));
            }
            // An exit code stays as it is and a signal becomes negative: exit(3) gives 3, SIGKILL
            // gives -9.
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            result.wall_s = static_cast<double>(seen_ns - child.start_ns) / 1e9;
            result.user_s = seconds_of(usage.ru_utime);
            result.system_s = seconds_of(usage.ru_stime);
            result.max_rss_kib = usage.ru_maxrss;
            result.voluntary_switches = usage.ru_nvcsw;
            result.starter_anon_kib = child.starter_anon_kib;
            close(child.pidfd);
            child.pidfd = -1;
            child.pid = -1;
            // One child per call; others that ended in the same poll stay readable and are found
            // by the next call.
            return index[w];
        }
    }
}

child_result_t child_wait(child_t &child, double limit_s)
{
    child_result_t result;
    child_wait_any(std::span(&child, 1), limit_s, result);
    return result;
}
