// Starting the processes a benchmark measures, and what the kernel tells of each when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_t {
    pid_t pid = -1;              // -1 once waited for
    int pidfd = -1;              // readable once the process has ended
    std::int64_t start_ns = 0;   // CLOCK_MONOTONIC, taken just before the start
    long starter_anon_kib = 0;   // this process's resident anonymous memory when it forked
};

struct child_result_t {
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

// Starts argv[0] (a path) with standard input from /dev/null and standard output and error
// into the files named (created or truncated), with this process's environment plus
// `extra_env` ("NAME=value" each, replacing a variable of the same name). Ends the process
// with exit_bench_broken when that fails; a program that cannot be executed ends with 127.
// `timer_slack_ns` (0: this process's own) is how late the kernel may wake the process from
// its sleeps and time-outs.
child_t child_start(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                    const std::string &out_path, const std::string &err_path,
                    unsigned long timer_slack_ns = 0);

// Waits for whichever of `children` (those with a pid) ends first and returns its index, with
// its figures in `result`; that entry is then closed (pid -1). When none ends within `limit_s`
// seconds all are killed and the process ends with exit_bench_broken.
std::size_t child_wait_any(std::span<child_t> children, double limit_s, child_result_t &result);

// child_wait_any for one process.
child_result_t child_wait(child_t &child, double limit_s);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();
