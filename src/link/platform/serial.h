// The serial port layer: one serial line, opened exclusively, in raw binary mode, every wait
// on it under a deadline.
//
// The rest of the program sees only the opaque serial_t. One implementation per platform
// (serial_posix.cpp, serial_win32.cpp), with the reads and the discard in the portable
// serial_timing.cpp; the unit tests link a scripted one instead. Every function is called in
// the order open, save_state, set_state, set_timeouts, then any reads and writes, then close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct serial_t;

// Read time-outs in milliseconds. A read of n bytes returns as soon as all n have arrived;
// otherwise it returns what has arrived when, after the first byte, more than `interval_ms`
// pass with no further byte (0: no such limit), or when `total_per_byte_ms` x n +
// `total_constant_ms` have passed since the read began.
struct serial_timeouts_t {
    std::uint32_t interval_ms;
    std::uint32_t total_per_byte_ms;
    std::uint32_t total_constant_ms;
};

// Opens `device` (the name is passed to the system unchanged) for reading and writing,
// exclusively: a second open of the same line fails, also for root. Returns null when the
// device cannot be opened or is in use. The result is owned by the caller until serial_close.
serial_t *serial_open(const char *device);
// Why the latest serial_open that returned null, or serial_save_state that returned false,
// failed, in the system's own words (for instance "No such file or directory", "Permission
// denied", "Device or resource busy" for a line another program holds, or "Inappropriate ioctl
// for device" for a file that is no terminal); empty text before any such failure. The text
// stays valid until the next of these calls.
const char *serial_failure();
// Keeps the line settings found (to be put back by serial_close). False when they cannot be
// read, for instance because the device is not a terminal.
bool serial_save_state(serial_t *port);
// 115200 baud, 8 data bits, no parity, 1 stop bit, raw binary both ways, no flow control,
// RTS raised; everything else (DTR among it) as found. False when the line refuses. Also asks
// the driver for low latency (serial_low_latency), which never makes it fail.
bool serial_set_state(serial_t *port);
// What the line's driver did with the request for low latency that serial_set_state makes
// where the driver has that setting (a USB serial adapter's driver turns it into a short
// latency timer, so that short answers are not held back; see doc/hardware.md).
enum class serial_low_latency_t {
    not_available,   // no such setting (a pty, Windows): nothing asked, nothing changed
    already_set,     // it was on: nothing changed
    granted,         // asked for and on; put back as found by serial_close
    ignored,         // asked for, taken, yet still off; put back as found too
    refused,         // asked for and refused (a UART without it): nothing changed
};
serial_low_latency_t serial_low_latency(const serial_t *port);
// Sets the time-outs of every later serial_read. False for a set without a total limit (both
// total terms 0), which could wait for ever.
bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts);

// What a read or discard returns when a stop was asked for (see stop.h) and the stop's read
// deadline came before the read was done; whatever it had read is lost. Once the run has begun
// to leave, that deadline still ends every read, as a time-out.
constexpr std::ptrdiff_t serial_interrupted = -2;

// Reads up to buffer.size() bytes under the time-outs. Returns the number read (0 after a
// time-out with nothing), -1 when the read fails or the line has hung up, or
// serial_interrupted. A read that reaches its deadline still takes what has arrived by then.
std::ptrdiff_t serial_read(serial_t *port, std::span<std::uint8_t> buffer);
// Reads the rest of what the serial_read before it left unfinished: as serial_read, except that
// the interval time-out also runs from the last byte that read brought. The rest of an answer
// whose bytes have stopped is thus given up one interval after its last byte, rather than
// waited for again with a total time-out for every byte still missing.
std::ptrdiff_t serial_read_more(serial_t *port, std::span<std::uint8_t> buffer);
// Reads what arrives, at most buffer.size() bytes, returning as soon as something has: the
// read time-outs do not apply, only `deadline` (a clock_now() reading) and the stop's. Returns
// the number read (0 when the deadline came first), or -1 or serial_interrupted as
// serial_read.
std::ptrdiff_t serial_read_until(serial_t *port, std::span<std::uint8_t> buffer,
                                 std::int64_t deadline);
// Reads and throws away what arrives, until the line has been quiet for `quiet_ms` (counted
// from the call and after each byte) or `limit` bytes have gone. Returns the number thrown
// away, or -1 or serial_interrupted as serial_read. The read time-outs do not apply.
std::ptrdiff_t serial_discard(serial_t *port, std::size_t limit, std::uint32_t quiet_ms);
// Blocks until every byte has been handed to the device. False on failure, and after a stop
// request (stop.h) when the bytes could not go by the stop's deadline.
bool serial_write(serial_t *port, std::span<const std::uint8_t> bytes);

// Waits a bounded time for pending output to go (after a stop, within the stop's bound),
// throws away what is still queued either way, puts back the settings kept by
// serial_save_state (if any) and the driver's low latency as found, closes the device and
// frees `port`. Returns true when the device closed cleanly.
bool serial_close(serial_t *port);
