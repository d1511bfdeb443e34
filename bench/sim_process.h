// One zarvik-sim for one measured run: an STK500 with an ATmega128, its frame log and state in
// a directory of its own.
#pragma once

#include <string>

#include "child.h"

struct sim_process_t {
    child_t child;
    std::string directory;   // holds log, state.txt, flash.bin, pty, sim.out, sim.err
    std::string pty;         // the slave device for zarvik -f
};

// Starts the stand-in with its files in `directory` (created if missing) and waits until it
// serves its pty; it runs with a timer slack of 1 ns, so that it paces to its deadlines rather
// than up to 50 us behind each. `baud`: the pace of its line, 0 for none (answers go out
// whole; the chip keeps its write times either way). `flash_in` (may be empty): a raw file the chip's
// flash starts with. The stand-in stops by itself after `time_limit_s`, so that none outlives
// a broken benchmark. Ends the process with exit_bench_broken when it does not come up within
// 10 s.
sim_process_t sim_start(const std::string &directory, unsigned long baud,
                        const std::string &flash_in, double time_limit_s);

// Stops the stand-in (SIGTERM) and waits for it; its log is complete afterwards. Ends the
// process with exit_bench_broken when the stand-in had ended already or fails.
void sim_stop(sim_process_t &sim);

// The whole of a text file; ends the process with exit_bench_broken when it can't be read.
std::string read_text_file(const std::string &path);
