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
    bool timed_out = false;  // killed by the harness after the time limit
};

// Runs `argv` (argv[0] is the program path) with no standard input, collecting both output
// streams; kills it after `limit`.
process_result_t run_process(const std::vector<std::string> &argv,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

const std::string &zarvik_binary();
const std::string &sim_binary();

// Runs zarvik with `args` (without the program name).
process_result_t run_zarvik(const std::vector<std::string> &args,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// A scratch directory that lives for the test's process.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);

struct sim_t {
    pid_t pid = -1;
    int out_fd = -1;
    std::string pty;         // the slave device to hand to zarvik -f
    std::string state_dir;   // where the stand-in writes flash.bin and state.txt
};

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
