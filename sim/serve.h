// The serving loop: hosts run one after another on the pty, each frame answered in turn.
//
// One poll loop watches the signals, the host's opens and closes of the slave, and the master.
// A frame from the host is logged, carried out by the programmer (programmer.h), shaped by the
// faults (faults.h) and handed to the line (line.h), which paces it, holds it back or floods
// instead. A frame begun but not finished for a second is given up. A run is one host's open
// of the port to its close; the fault counts start afresh with each. SIGTERM and SIGINT stop
// the sim, SIGUSR1 writes the state, SIGUSR2 lets the answers held by a hold fault go.
#pragma once

#include <cstdint>

#include "faults.h"
#include "frame.h"
#include "line.h"
#include "log.h"
#include "options.h"
#include "programmer.h"
#include "pty.h"
#include "state.h"

struct sim_t {
    sim_options_t options;
    programmer_t programmer;
    pty_t pty;
    line_t line;
    sim_log_t log;
    frame_parser_t parser;
    fault_counters_t fault_counts;    // per run
    line_counters_t counters;
    line_records_t lines;
    int signals = -1;                 // signalfd for SIGTERM, SIGINT, SIGUSR1, SIGUSR2
    int host_opens = 0;               // host descriptors open on the slave
    std::uint32_t run_frames = 0;     // frames received in this run
    bool signon_recorded = false;     // line_at_signon taken in this run
    std::int64_t hangup_after = -1;   // hangup:N fault, -1: none
    std::int64_t start_ns = 0;
    std::int64_t last_byte_ns = 0;    // when the host's latest bytes were read
};

// Sets everything up from `options`: chip, programmer, pty, log, signals. Prints the slave's
// path on stdout (and to the pty file). Ends the process on failure.
void serve_start(sim_t &sim, const sim_options_t &options);

// Serves until a signal or the time limit ends it, or a hang-up fault closes the line; then
// writes the state and returns the exit status (always exit_ok).
int serve(sim_t &sim);
