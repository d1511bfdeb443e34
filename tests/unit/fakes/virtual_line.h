// A scripted line in virtual time (virtual_clock.h) for the unit tests: the platform's half of
// the port layer (serial_timing.h), linked with the real serial_timing in place of
// serial_posix.cpp or serial_win32.cpp. So the reads, the drain and the settle run their own
// deadlines, and a test sees when each ended to the 100 ns.
//
// Bytes arrive at times of the script: some at a time after the start, and the answers, each
// queued for the next frame written and timed from that write. A frame with no answer queued
// meets silence. Every write is recorded with its time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/platform/serial.h"

struct avr_t;

// A pause of `ms` before byte `before` of an answer.
struct virtual_pause_t {
    std::size_t before;
    std::int64_t ms;
};

struct virtual_write_t {
    std::int64_t at;                   // clock units since the start
    std::vector<std::uint8_t> bytes;
};

// What the port layer has been asked to do since the last reset.
struct virtual_port_t {
    bool open;
    bool closed;
    bool restored;                     // serial_close put back the settings kept
    serial_timeouts_t timeouts;
    std::vector<virtual_write_t> writes;
};

// Forgets the script and the writes, closes the port and puts the clock back to its start.
void virtual_line_reset();
// Resets, then opens the port, keeps its settings and sets the line and the link's time-outs,
// as avr_open does before the probe.
serial_t *virtual_line_open();
// virtual_line_open for `avr`, its load-address cache empty; with `atmega128`, an identified
// ATmega128 in programming mode.
void virtual_line_attach(avr_t &avr, bool atmega128 = false);
// For the tests that run a whole program in a child process: a line on stderr at serial_open,
// and one at serial_close with the time of the close, whether the settings went back and the
// command of every frame written.
void virtual_line_report_open_and_close();

// `bytes` arrive `ms` after the start, all at once.
void virtual_line_bytes_at(std::int64_t ms, const std::vector<std::uint8_t> &bytes);
// At `ms` after the start the line shows something to read that another reader takes first:
// the wait sees it, the read finds nothing there after all.
void virtual_line_taken_at(std::int64_t ms);
// `count` bytes 0xAA, the first at clock reading `from`, each `apart` clock units after the one
// before: a line that hands its bytes over one by one.
void virtual_line_drip(std::int64_t from, std::size_t count, std::int64_t apart);
// The answer to the next frame written: the frame of `body` under that frame's sequence
// number, its first byte `after_ms` after the write and the rest right behind it, but for the
// pauses.
void virtual_line_answer(std::vector<std::uint8_t> body, std::int64_t after_ms = 0,
                         std::vector<virtual_pause_t> pauses = {});
// The same with the answer's bytes as given.
void virtual_line_answer_bytes(std::vector<std::uint8_t> bytes, std::int64_t after_ms = 0,
                               std::vector<virtual_pause_t> pauses = {});
// No answer to the next frame written.
void virtual_line_no_answer();
// Every answer from now on is taken by another reader of the line as it arrives, right after
// its frame: the wait sees it, the read finds nothing (virtual_line_taken_at).
void virtual_line_answers_taken();
// The answers of a probe by an AVRISP whose target has `signature`: three sign-ons, the ISP
// clock, four parameters, programming mode, three signature bytes. Twelve exchanges.
void virtual_line_answer_probe(std::array<std::uint8_t, 3> signature);
// The line hangs up `ms` after the start: from then on every wait fails.
void virtual_line_hang_up_at(std::int64_t ms);
// The next wait begins `ms` late, as when the host was not scheduled.
void virtual_line_stall(std::int64_t ms);

// What serial_low_latency reports from now on (not_available after a reset: a pty).
void virtual_line_low_latency(serial_low_latency_t answer);

const virtual_port_t &virtual_line_port();
// The waits for something to read since the reset.
std::size_t virtual_line_waits();
// Bytes that have arrived or will, and have not been read.
std::size_t virtual_line_unread();
// The bodies of the frames written, in order.
std::vector<std::vector<std::uint8_t>> virtual_line_sent_bodies();
// The times of the frames written, in milliseconds since the start.
std::vector<double> virtual_line_sent_ms();
