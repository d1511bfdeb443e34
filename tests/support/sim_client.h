// The sim tests' own client: starts zarvik-sim as a child process (through the test
// support), opens its pty as a host would and exchanges STK500v2 frames with it byte by byte.
// It shares no code with the host or the sim, so that it checks both against the protocol
// rather than against each other.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "frames.h"
#include "stand_in.h"

using bytes = std::vector<std::uint8_t>;

// A running zarvik-sim and a fresh temporary directory for its files (its stderr goes to
// sim.err there). The destructor kills a sim still running and removes the directory.
struct sim_process {
    stand_in_t stand_in;
    std::string pty_path;   // first line of the sim's stdout
    std::string dir;        // temporary directory, removed by the destructor

    sim_process() = default;
    sim_process(const sim_process &) = delete;
    sim_process &operator=(const sim_process &) = delete;
    ~sim_process();
};

// Writes `data` to file `name` in the sim's temporary directory (creating the directory when
// the sim has none yet) and returns its path; for files the sim reads at start.
std::string sim_write_file(sim_process &sim, const std::string &name, const bytes &data);

// Starts zarvik-sim with `arguments`; "{dir}" in an argument is replaced by the temporary
// directory. Fails the test (and leaves no process) when the sim does not print its path.
void sim_start(sim_process &sim, const std::vector<std::string> &arguments);

// Sends SIGTERM and waits for the exit; returns the exit status, or -1 when the sim did not
// end within 10 s or ended by a signal.
int sim_stop(sim_process &sim);

// Waits up to `timeout_ms` for the sim to end by itself; exit status as for sim_stop, or -2
// when it is still running.
int sim_wait(sim_process &sim, int timeout_ms);

// Runs zarvik-sim to completion with `arguments` and returns its exit status; its stdout goes
// into `output`.
int sim_run(const std::vector<std::string> &arguments, std::string &output);

// key=value lines of DIR/state.txt; empty when the file is missing.
std::map<std::string, std::string> sim_state(const sim_process &sim);

// Contents of a file in the sim's directory; empty when missing.
bytes sim_file(const sim_process &sim, const std::string &name);

// The frame log of a sim started with --log {dir}/log, as text; empty when missing.
std::string sim_log_text(const sim_process &sim);

// The host side of the line.
struct sim_port {
    int fd = -1;
    std::uint8_t sequence = 0;   // of the last frame sent
    termios found{};             // the settings port_open found on the line

    sim_port() = default;
    sim_port(const sim_port &) = delete;
    sim_port &operator=(const sim_port &) = delete;
    ~sim_port();
};

// Opens the slave and sets it raw, 115200 baud, 8N1, no flow control. False on failure.
// Waits up to 2 s for the sim to have put back the found settings after an earlier host, so
// that they are not put back over this port's own.
bool port_open(sim_port &port, const std::string &path);
void port_close(sim_port &port);
// Puts back the settings port_open found, at once, as a host does before it closes the line.
bool port_restore_found(sim_port &port);

// An unpaced stand-in and a host port open on it.
struct running {
    sim_process sim;
    sim_port port;
};

// Starts the stand-in with --baud 0 and `arguments`, and opens its pty as the host.
void start_running(running &r, std::vector<std::string> arguments);

// Closes the port and opens it again as the next host, after a pause that lets the sim see
// the close on its own.
bool port_reopen(sim_port &port, const std::string &path);

void port_write(sim_port &port, std::span<const std::uint8_t> data);

// Sends the frames of `bodies`, numbered on from the port's sequence number, in one write: a
// host that does not wait for an answer before its next command.
void port_write_burst(sim_port &port, const std::vector<bytes> &bodies);

// Sleeps 4.5 ms, the chip's fuse and lock write time: what a host must wait after such a write
// is answered before the chip takes another instruction.
void wait_write_time();

// Reads until `count` bytes have come or `timeout_ms` has passed since the call; returns what
// came (possibly less).
bytes port_read(sim_port &port, std::size_t count, int timeout_ms);

struct answer_t {
    bool ok = false;        // a whole frame with a good header and checksum arrived
    std::uint8_t sequence = 0;
    bytes body;
    bytes raw;              // every byte read for it
};

// Reads one answer frame (waiting up to `timeout_ms` in all).
answer_t read_answer(sim_port &port, int timeout_ms = 5000);

// Sends `body` with the next sequence number and returns the answer body; empty when no
// well-formed answer with that sequence number came.
bytes port_exchange(sim_port &port, const bytes &body);

// CMD_ENTER_PROGMODE_ISP with the usual ATmega timings and Programming Enable; returns the
// answer body.
bytes enter_progmode(sim_port &port);

// A 4-byte ISP instruction through command `id` with return position `position` (the
// CMD_READ_*_ISP layout); returns the answer body.
bytes isp(sim_port &port, std::uint8_t id, std::uint8_t position, std::uint8_t b1,
          std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);

// CMD_LOAD_ADDRESS with the 32-bit address, most significant byte first.
bytes load_address(sim_port &port, std::uint32_t address);

// CMD_READ_FLASH_ISP of `count` bytes with Read Program Memory; returns only the data bytes
// (empty when the answer is not id, OK, data, OK).
bytes read_flash(sim_port &port, std::size_t count);

// CMD_PROGRAM_FLASH_ISP with `mode`, delay 10 ms, 0x40 / 0x4C / 0x20, polls 0xFF / 0x00 (0x7F in
// word mode) and `data`; returns the answer body.
bytes program_flash(sim_port &port, std::uint8_t mode, const bytes &data);
