// Starting the programs the tests and benchmarks run, feeding them signals, collecting their
// output and what the kernel tells of each when it ends. Failures to start or to wait throw
// std::runtime_error; nothing here ends the calling process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// --- one child, started and waited for -----------------------------------------------------

// For child_start's out_fd and err_fd: the descriptor is closed in the child, or left as this
// process has it. Any other value below 0 is not allowed; 0 and above is dup2'ed into place.
constexpr int closed_fd = -1;
constexpr int inherited_fd = -2;

struct child_t {
    pid_t pid = -1;              // -1 once waited for
    int pidfd = -1;              // readable once the process has ended
    std::int64_t start_ns = 0;   // CLOCK_MONOTONIC, taken just before the start
    long starter_anon_kib = 0;   // this process's resident anonymous memory when it forked
};

struct child_end_t {
    int status = -1000;     // exit status 0 to 255, or -signal when a signal ended it
    double wall_s = 0;      // from just before the start until the end was seen
    double user_s = 0;      // CPU time of the process (wait4), its own children included
    double system_s = 0;
    // Peak resident set size, KiB. The child starts as a copy of this process, so this is the
    // larger of its own peak and starter_anon_kib; the start trims this process's heap first.
    long max_rss_kib = 0;
    long starter_anon_kib = 0;
    long voluntary_switches = 0;   // times it waited (for input, a sleep): its wake-ups
};

// Starts argv[0] (a path) with standard input from /dev/null and its standard output and
// error on `out_fd` and `err_fd` (see closed_fd, inherited_fd), with this process's
// environment plus `extra_env` ("NAME=value" each, replacing a variable of the same name).
// A program that cannot be executed ends with 127. `timer_slack_ns` (0: this process's own)
// is how late the kernel may wake the process from its sleeps and time-outs. It starts in
// `working_dir` (empty: this process's own; one it cannot enter ends it with 127). Descriptors
// of this process reach the child only when they lack FD_CLOEXEC.
child_t child_start(const std::vector<std::string> &argv, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env = {},
                    unsigned long timer_slack_ns = 0, const std::string &working_dir = {});

// Waits for whichever of `children` (those with a pid) ends first and returns its index, with
// its figures in `end`; that entry is then closed (pid -1). Returns children.size() when none
// has ended within `limit`; they are left running.
std::size_t child_wait_any(std::span<child_t> children, std::chrono::milliseconds limit,
                           child_end_t &end);

// child_wait_any for one process: false when it is still running after `limit`.
bool child_wait(child_t &child, std::chrono::milliseconds limit, child_end_t &end);

// Kills the child (SIGKILL) when it is still running and waits for it.
void child_kill(child_t &child);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

// --- one run with its output collected -----------------------------------------------------

struct process_result_t {
    int status = -1000;      // exit status 0..255, or -signal when killed by a signal
    std::string out;         // everything written on stdout
    std::string err;         // everything written on stderr
    double seconds = 0;      // wall time
    double cpu_seconds = 0;  // processor time of the process itself, user and system
    bool timed_out = false;  // killed after the time limit
};

// A signal sent to the process once it has run for `after`; signal 0 sends none. With
// `again` above 0 the same signal goes once more that much later.
struct interrupt_t {
    int signal = 0;
    std::chrono::milliseconds after{0};
    std::chrono::milliseconds again{0};
};

// What the process gets as its standard output and error, and the folder it starts in.
enum class stream_use {
    collected,    // a pipe, read to its end
    closed,       // the descriptor is closed when the process starts
    first_line,   // stdout only: a pipe whose reader goes away after the first line (| head -1)
};

struct streams_t {
    stream_use out = stream_use::collected;
    stream_use err = stream_use::collected;
    std::string working_dir = {};   // empty: this process's own
};

// Runs `argv` (argv[0] is the program path) with no standard input, collecting its output
// streams as `streams` says; kills it after `limit`. `extra_env` as for child_start.
process_result_t run_process(const std::vector<std::string> &argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             interrupt_t interrupt = {}, streams_t streams = {},
                             const std::vector<std::string> &extra_env = {});
