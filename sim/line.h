// The serial line between the host and the sim, as time sees it, on the pty's master.
//
// Pacing (baud not 0): every byte takes 10 bit times on the line in each direction. A host's
// byte counts as received when it would have arrived behind the bytes before it (all that has
// come is read at once and timed so), and an answer goes out to an absolute deadline: written
// whole, in one call, when its last byte is due. So no byte reaches the host before it would on
// a real line and the last comes exactly on time; a run takes as long as on a real line, a
// late wake-up never makes the line drift, and an answer costs one sleep and one write however
// long it is.
//
// Held answers: an answer held back by a late, drip or stall fault goes out from a queue, byte
// by byte at its due time, while the serving loop goes on watching the host and the signals;
// answers made meanwhile queue up behind it, so the line stays in order. An answer held by a
// hold fault has no due time until it is released (line_release): from it on, nothing goes
// out before then.
//
// Flood: once started, the line carries garbage as fast as it takes it (paced: one byte per
// byte time) until the run ends; none of it is MESSAGE_START, so no host can mistake any of it
// for the start of a frame.
//
// USB bridge (usb latency not 0): an FTDI-like chip between the programmer and the host. The
// answer's bytes reach it paced as above and leave it in packets of at most 62 bytes, each when
// it is full or when the latency timer runs out. The timer restarts with every packet, and also
// when it runs out with nothing buffered (the chip then sends a status-only packet), so it runs
// in periods from the last packet. While the driver flags (written by a stand-in for the
// host's serial driver into the flags file) hold low latency, the timer is 1 ms, as the host's
// driver sets it then. Answers held by a timing fault, and the flood, bypass the bridge.
//
// Writes never block for long: a host that takes none of its answer for a second loses the rest
// of it (logged). Every function is given the master descriptor; -1 (the line hung up)
// writes nothing. Times are nanoseconds on CLOCK_MONOTONIC (see clock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "log.h"

// When an answer's bytes go out, in milliseconds; all 0: at once, as fast as the line goes.
struct answer_timing_t {
    std::uint32_t late_ms = 0;       // the answer is held back this long
    std::uint32_t drip_ms = 0;       // and its bytes go out this far apart
    std::uint32_t stall_ms = 0;      // silence after the header
    std::uint32_t stallsum_ms = 0;   // silence before the checksum
    bool hold = false;               // held until line_release, then timed as above
};

// One byte of a held-back answer and when it is to go.
struct timed_byte_t {
    std::uint8_t byte;
    std::int64_t due_ns;
};

constexpr std::size_t no_gate = static_cast<std::size_t>(-1);

struct line_t {
    std::int64_t byte_ns = 0;           // line time of one byte; 0: unpaced
    std::int64_t receive_free_ns = 0;   // when the host-to-sim line is next free
    std::int64_t send_free_ns = 0;      // when the sim-to-host line is next free
    std::vector<timed_byte_t> held;     // held-back answers; empty when none
    std::size_t held_sent = 0;          // bytes of `held` already on the line
    // The first byte of `held` waiting for a release; from it on, due_ns counts from the
    // release. held.size() or more: none waits.
    std::size_t gate = no_gate;
    bool flooding = false;              // a flood was started in this run
    std::int64_t flood_due_ns = 0;      // paced: when the next garbage byte is due
    std::uint8_t flood_byte = 0;        // the next garbage byte
    std::int64_t usb_latency_ns = 0;    // the bridge's latency timer; 0: a direct line
    std::string usb_flags_file;         // the host driver's flags; empty: none
    std::int64_t usb_period_ns = 0;     // the timer in use (the latency, or 1 ms)
    std::int64_t usb_last_packet_ns = 0;   // when the bridge last sent a packet
};

// The most data bytes one bridge packet carries (64 bytes, two of them status).
constexpr std::size_t usb_packet_size = 62;
// The bits of the serial flags that ask the driver for low latency (ASYNC_LOW_LATENCY).
constexpr unsigned long usb_low_latency_flag = 1ul << 13;
constexpr std::int64_t usb_low_latency_ns = 1 * 1000 * 1000;


// An 8N1 line at `baud`; 0: unpaced.
void line_init(line_t &line, unsigned long baud);

// Puts a USB bridge with a latency timer of `latency_ms` (0: none) between the line and the
// host, its low latency following the driver flags in `flags_file` (empty: never).
void line_set_usb_bridge(line_t &line, unsigned latency_ms, const std::string &flags_file);


// When a host's byte read at `now_ns` has arrived: paced, one byte time after the line was
// free for it; unpaced, `now_ns`. Call once per byte, in order.
std::int64_t line_arrival_ns(line_t &line, std::int64_t now_ns);

// Puts a framed answer on the line, ready (the programmer done with its command) at
// `ready_ns`. Without a timing fault and with nothing held, it goes out as above, paced from
// when it is ready or the line is free, whichever is later (the call returns when its last
// byte is out); unpaced, at once when it is ready. Otherwise, once it is ready, it is queued:
// after `late_ms`, `drip_ms` apart (paced: at least a byte time apart), `stall_ms` later from
// the first byte after the header on, `stallsum_ms` later for the checksum, and never before
// the answers already queued; with `hold`, or behind a held answer, all of that from its
// release on; line_send_held sends it.
void line_send(line_t &line, int master, sim_log_t &log, std::span<const std::uint8_t> bytes,
               std::int64_t ready_ns, const answer_timing_t &timing);

// Lets every answer held by a hold fault go, timed from now (behind what is still due before
// them). Returns the bytes released; 0 when none was held.
std::size_t line_release(line_t &line);

// Puts the held-back bytes that are due by now on the line.
void line_send_held(line_t &line, int master, sim_log_t &log);

// Starts the flood: what was held back is dropped (logged), garbage goes out from now on.
void line_start_flood(line_t &line, sim_log_t &log);

// Puts the flood's garbage on the line: unpaced, as much as it takes (call it when `master`
// is writable: `writable`), paced, the bytes due by now. Returns the bytes written; 0 when not
// flooding. A full line loses the rest, and the pacing starts again from now.
std::size_t line_flood(line_t &line, int master, bool writable);

// The run is over (the host closed the port, or a new one opened it): nobody is left to read
// what was held back (dropped, logged) or the flood (stopped).
void line_end_run(line_t &line, sim_log_t &log);

// The earliest deadline the line has to meet (a held byte, the next paced garbage byte), or
// -1 when none (a byte waiting for its release has none).
std::int64_t line_next_due_ns(const line_t &line);

// Whether the serving loop is to wait for the master to be writable: an unpaced flood.
bool line_wants_writable(const line_t &line);
