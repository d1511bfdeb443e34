// zarvik-sim, the programmer stand-in, as a child process: started on its pseudo-terminal,
// stopped, and what it left in its folder read back.
//
// Its folder holds state.txt and flash.bin (--state-dir), the frame log sim.log (--log) and
// what it wrote on stderr, sim.err.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "programs.h"

struct stand_in_t {
    std::string dir;         // its folder
    child_t child;
    int out_fd = -1;         // its stdout behind the first line
    std::string pty;         // the slave device (its first line on stdout)
    zarvik_port_t port;      // the name to hand to zarvik -f for that line (see programs.h)
};

// The stand-in's frame log, by its name in the folder.
inline constexpr const char *stand_in_log_name = "sim.log";

// --state-dir `dir` --log `dir`/sim.log: the stand-in's files in the folder.
std::vector<std::string> stand_in_files_in(const std::string &dir);

// Starts zarvik-sim with `arguments` (stand_in_files_in(dir) among them for its files to go
// there), its stderr appended to `dir`/sim.err, and waits up to 10 s for it to print its pty
// path, then names its port for zarvik. Throws std::runtime_error when it does not print it or
// the port cannot be named (the stand-in is killed then; the message quotes the end of its
// stderr). `timer_slack_ns` as for child_start.
stand_in_t stand_in_start(const std::string &dir, const std::vector<std::string> &arguments,
                          unsigned long timer_slack_ns = 0);

// Waits up to `limit` for the stand-in to end by itself; false while it still runs. Whatever
// else it printed on stdout is appended to `out` once it has ended.
bool stand_in_wait(stand_in_t &stand_in, std::chrono::milliseconds limit, child_end_t &end,
                   std::string &out);

// Stops the stand-in (SIGTERM) and waits up to 10 s for it (then it is killed); its files are
// complete afterwards, and its port name is given back. A stand-in that had ended already is only waited for.
child_end_t stand_in_stop(stand_in_t &stand_in, std::string &out);

// Kills a stand-in still running, closes its stdout and gives its port name back; for clean-up
// after a failure.
void stand_in_kill(stand_in_t &stand_in);

// What the stand-in left in its folder.
struct stand_in_state_t {
    std::map<std::string, std::string> values;   // state.txt, key=value
    std::vector<std::uint8_t> flash;             // flash.bin
    std::string log;                             // the frame log
    std::string stdout_text;                     // what the stand-in printed after its pty line
    int status = -1000;                          // its exit status, or -signal

    // The value of `key`, or "<missing>".
    const std::string &get(const std::string &key) const;
};

// state.txt, flash.bin and sim.log of `dir`; missing files read as empty.
stand_in_state_t stand_in_read_files(const std::string &dir);

// The last `lines` lines of the frame log in `dir`, for a failure report.
std::string stand_in_log_tail(const std::string &dir, std::size_t lines = 40);
