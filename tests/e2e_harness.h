// Runs the real zarvik and zarvik-sim binaries for the end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct process_result_t {
    int status = -1000;      // exit status 0..255, or -signal when killed by a signal
    std::string out;         // everything written on stdout
    std::string err;         // everything written on stderr
    double seconds = 0;      // wall time
    double cpu_seconds = 0;  // processor time of the process itself, user and system
    bool timed_out = false;  // killed by the harness after the time limit
};

// A signal the harness sends the process once it has run for `after`; signal 0 sends none.
struct interrupt_t {
    int signal = 0;
    std::chrono::milliseconds after{0};
};

// Runs `argv` (argv[0] is the program path) with no standard input, collecting both output
// streams; kills it after `limit`.
process_result_t run_process(const std::vector<std::string> &argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             interrupt_t interrupt = {});

const std::string &zarvik_binary();
const std::string &sim_binary();

// Runs zarvik with `args` (without the program name).
process_result_t run_zarvik(const std::vector<std::string> &args,
                            std::chrono::milliseconds limit = std::chrono::seconds(60),
                            interrupt_t interrupt = {});

// A scratch directory that lives for the test's process.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);

struct sim_t {
    pid_t pid = -1;
    int out_fd = -1;
    std::string pty;         // the slave device
    std::string port;        // the name to hand to zarvik -f: the pty, or a COM port under wine
    int port_lock = -1;      // under wine: holds the COM port's number for this sim
    std::string state_dir;   // where the stand-in writes flash.bin and state.txt
};

// True when the tests run zarvik.exe under wine (a build with ZARVIK_WINDOWS_EXE).
bool zarvik_under_wine();

struct sim_state_t {
    std::map<std::string, std::string> values;   // state.txt, key=value
    std::vector<std::uint8_t> flash;             // flash.bin
    std::string stdout_text;                     // what the stand-in printed after its pty line
    int status = -1000;

    const std::string &get(const std::string &key) const;
};

// Starts zarvik-sim with `options` plus a state directory of its own, and waits for it to
// print its pty path.
sim_t start_sim(const std::vector<std::string> &options = {});
// Stops the stand-in (SIGTERM), waits for it and reads the state it left.
sim_state_t stop_sim(sim_t &sim);

// S-record text (S2 records of up to 32 data bytes, S0 header, S9 end) for `bytes` placed
// from `address` on.
std::string make_srec(std::uint32_t address, const std::vector<std::uint8_t> &bytes);

// The image zarvik builds for these inputs, assembled with the program's own readers (its
// report on stdout is swallowed), with code_end and data_end.
struct expected_image_t {
    std::vector<std::uint8_t> image;
    std::uint32_t code_end = 0;
    std::int32_t ttf_address = 0x14000;
    std::int32_t data_end = 0x14000;
};
enum class pack_form;
expected_image_t expected_image(const std::string &srec, const std::vector<std::string> &ttf_files,
                                pack_form form, std::int32_t ttf_address = 0x14000);

// The path of a file of the bundled examples.
std::string example(const std::string &name);

struct sim_run_t {
    process_result_t result;
    sim_state_t sim;
};

// One zarvik run (`-f <pty>` comes first) against a fresh, unpaced stand-in started with
// `sim_options`.
sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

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
    bool opened;            // avr_open had returned: programming mode was left
    bool line_stays;        // false when the fault takes the line away: no settings to check
};

// Runs zarvik with `zarvik_args` against a stand-in with `sim_options` and checks that it
// ended as promised: message and status, within its waits plus a margin for a loaded machine
// and the sanitizers, by exit rather than by a signal, without a busy wait, and with the port's
// settings put back.
void expect_run_ends_as_promised(const std::vector<std::string> &zarvik_args,
                                 const std::vector<std::string> &sim_options,
                                 const promised_end_t &end);
