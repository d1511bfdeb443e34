// The GoogleTest side of the end-to-end tests: the real zarvik binary against zarvik-sim on a
// pseudo-terminal, with expectations written as GoogleTest checks. Processes, the stand-in,
// its log and the reference image come from the rest of the test support (zarvik_test_support);
// a test that fails prints the end of the frame log of every stand-in it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "frame_log.h"
#include "process.h"
#include "programs.h"
#include "reference_image.h"
#include "stand_in.h"

using sim_state_t = stand_in_state_t;

// Starts zarvik-sim with `options` plus a state directory of its own (its frame log there
// too), and waits for it to print its pty path.
stand_in_t start_sim(const std::vector<std::string> &options = {});
// Stops the stand-in (SIGTERM), waits for it and reads the state it left.
sim_state_t stop_sim(stand_in_t &sim);

// The image zarvik builds for these inputs, from the reference of the test support.
using expected_image_t = reference_image_t;
expected_image_t expected_image(const std::string &srec, const std::vector<std::string> &ttf_files,
                                block_form form, std::int32_t ttf_address = reference_ttf_address,
                                const std::string &folder = {});

struct sim_run_t {
    process_result_t result;
    sim_state_t sim;
    std::string port;   // the name zarvik was given with -f
};

// One zarvik run (`-f <port>` comes first) against a fresh, unpaced stand-in started with
// `sim_options`.
sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same, with a signal sent to zarvik on the way and its output streams as given.
sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options,
                          std::chrono::milliseconds limit, interrupt_t interrupt,
                          streams_t streams = {});

// The bodies (hex, as the log writes them) of the frames one side sent, in order:
// "host->sim" or "sim->host".
std::vector<std::string> logged_bodies(const sim_state_t &sim, const std::string &direction);

// The whole line of `text` that starts with `prefix`, its newline included.
std::string line_starting(const std::string &text, const std::string &prefix);

// The stand-in saw 115200 8N1 raw without flow control at sign-on, and the settings it had
// before the run when the port was closed.
void expect_port_restored(const sim_state_t &sim);
// The port had the settings it had before the run when it was closed: all of them, or under
// wine what a DCB carries back (speed, data bits, parity, stop bits, flow control), since wine
// leaves the raw-mode flags as the run set them.
void expect_line_restored(const sim_state_t &sim);

// How a faulty run must end.
struct promised_end_t {
    std::string err;        // stderr, exactly
    int status;
    std::string out_has;    // on stdout, if not empty
    double wait;            // the time-outs the run has to wait out, in seconds
    bool opened;            // programming mode was entered: the exit left it
    bool line_stays;        // false when the fault takes the line away: no settings to check
};

// Runs zarvik with `zarvik_args` against a stand-in with `sim_options` and checks that it
// ended as promised: message and status, within its waits plus a margin for a loaded machine
// and the sanitizers, by exit rather than by a signal, without a busy wait, and with the port's
// settings put back.
void expect_run_ends_as_promised(const std::vector<std::string> &zarvik_args,
                                 const std::vector<std::string> &sim_options,
                                 const promised_end_t &end);
