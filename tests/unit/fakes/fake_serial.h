// A scripted serial port for the unit tests, linked in place of the real port layer.
//
// There is one port. Every byte written to it is recorded. Reads are served from a script of
// arrivals, in order: a read returns at most the bytes left in the current arrival (fewer when
// fewer are asked for); a gap is one read that returns 0; a read error is one read that
// fails; an empty script reads as a time-out (0), at once, so no test ever waits.
// serial_discard throws away arrivals, at most its limit, up to the next gap (which it uses
// up), the next queued reply (a programmer answers only a command sent after it) or the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/platform/serial.h"

// The status a parent process sees after exit(-1), the link failures' exit: its low 8 bits on
// POSIX, the whole 32-bit value on Windows.
#ifdef _WIN32
constexpr int link_failure_status = -1;
#else
constexpr int link_failure_status = 255;
#endif

// The port layer step that is to fail from now on.
enum class fake_failure { none, open, save_state, set_state, set_timeouts, write };

// What the port layer has been asked to do since the last reset.
struct fake_port_t {
    std::string device;            // name given to serial_open
    bool open;
    bool line_set;                 // serial_set_state succeeded
    bool closed;                   // serial_close was called
    bool restored;                 // serial_close put back settings kept by serial_save_state
    serial_timeouts_t timeouts;
    std::vector<std::uint8_t> written;
};

// Forgets the script, the bytes written and any failure; the port is closed.
void fake_serial_reset();
void fake_serial_fail(fake_failure step);
const fake_port_t &fake_serial_port();

struct avr_t;

// Resets the script and puts `avr` on the scripted port, opened and with its settings kept, as
// avr_open leaves it before the probe; the load-address cache is empty.
void fake_serial_attach(avr_t &avr);
// As fake_serial_attach, for an identified ATmega128 in programming mode.
void fake_serial_attach_atmega128(avr_t &avr);

// Queues a well-formed answer frame with `body`. Its sequence number is taken, when it is
// read, from the last frame written, so a test need not count exchanges.
void fake_serial_reply(std::vector<std::uint8_t> body);
// Queues answers for a whole probe by an AVRISP whose target has `signature` (vendor, family,
// part): three sign-ons, the ISP clock, four parameters, programming mode, three signature
// bytes. Twelve exchanges.
void fake_serial_reply_probe(std::array<std::uint8_t, 3> signature);
// Queues raw bytes as one arrival.
void fake_serial_bytes(std::vector<std::uint8_t> bytes);
void fake_serial_gap();
void fake_serial_read_error();
// Bytes queued and not read yet.
std::size_t fake_serial_pending();

// A frame as it goes over the line, with a correct checksum.
std::vector<std::uint8_t> fake_serial_frame(std::uint8_t sequence,
                                            std::span<const std::uint8_t> body);
// The bodies of the frames written, in order; parsing stops at the first byte that does not
// start a complete frame.
std::vector<std::vector<std::uint8_t>> fake_serial_sent_bodies();
