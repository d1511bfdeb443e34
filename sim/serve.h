// The serving loop: host runs one after another on the pty, each frame answered in turn.
//
// Pacing (baud not 0): every byte takes 10 bit times on the line in each direction. A host's
// frame counts as received when its last byte would have arrived, and the answer goes out one
// byte per bit-time slot, each at its absolute deadline, so a run takes as long as on a real
// line.
//
// Line faults: an answer held back by a late or drip fault goes out from a queue, byte by byte
// at its due time, while the loop goes on watching the host and the signals; answers made
// meanwhile queue up behind it. A flood fault makes the loop put garbage on the line, as fast
// as the line takes it (paced: one byte per byte time), until the host closes the port.
#pragma once

#include <cstdint>
#include <vector>

#include "faults.h"
#include "frame.h"
#include "log.h"
#include "options.h"
#include "programmer.h"
#include "pty.h"
#include "state.h"

// One byte of a held-back answer and when it is to go.
struct timed_byte_t {
    std::uint8_t byte;
    std::int64_t due_ns;
};

struct sim_t {
    sim_options_t options;
    programmer_t programmer;
    pty_t pty;
    sim_log_t log;
    frame_parser_t parser;
    fault_counters_t fault_counts;   // per run
    line_counters_t counters;
    line_records_t lines;
    int signals = -1;              // signalfd for SIGTERM, SIGINT, SIGUSR1
    int host_opens = 0;            // host descriptors open on the slave
    std::uint32_t run_frames = 0;  // frames received in this run
    bool signon_recorded = false;  // line_at_signon taken in this run
    std::int64_t hangup_after = -1;  // hangup:N fault, -1: none
    std::int64_t start_ns = 0;
    std::int64_t byte_ns = 0;      // line time of one byte; 0: unpaced
    std::int64_t receive_free_ns = 0;   // when the host-to-sim line is next free
    std::int64_t send_free_ns = 0;      // when the sim-to-host line is next free
    std::int64_t last_byte_ns = 0;
    std::vector<timed_byte_t> held;  // held-back answers; empty when none
    std::size_t held_sent = 0;     // bytes of `held` already on the line
    bool flooding = false;         // a flood fault hit in this run
    std::int64_t flood_due_ns = 0; // paced: when the next garbage byte is due
    std::uint8_t flood_byte = 0;   // the next garbage byte
};

// Sets everything up from `options`: chip, programmer, pty, log, signals. Prints the slave's
// path on stdout (and to the pty file). Ends the process on failure.
void serve_start(sim_t &sim, const sim_options_t &options);

// Serves until a signal or the time limit ends it, or a hang-up fault closes the line; then
// writes the state and returns the exit status (always exit_ok).
int serve(sim_t &sim);
