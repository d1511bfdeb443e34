// The line beneath the exchange: reads under the link's time-outs, the drain after an invalid
// answer, whole writes, and what a dead line or a stop request does to them.
//
// A failed read or write marks the line as gone (avr_line_failed) and ends the process with
// status -1; inside the exit's leave (avr->closing) it only prints its message, and the read
// or write counts as one that brought nothing, so that the exit still closes the port. After
// a stop request (stop.h) every read ends by the stop's read deadline; a read still short then
// leaves through the normal exit, the line marked unsettled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/platform/serial.h"

struct avr_t;

// The time-outs every read of the link runs under, set when the port is opened.
constexpr serial_timeouts_t avr_line_timeouts{5000, 5000, 5000};

// One read of up to buffer.size() bytes under the line's time-outs: it returns once all have
// come, or when 5000 ms pass between two bytes, or 5000 x n + 5000 ms after it began. Returns
// the number read; 0 when nothing came, after printing the not-responding line at debug >= 2.
std::size_t avr_read(avr_t *avr, std::span<std::uint8_t> buffer);
// avr_read for the rest of what the avr_read before it brought in part: the interval time-out
// runs on from that read's last byte, so a header, body or checksum whose bytes stop for more
// than 5000 ms part-way is a time-out, and its rest is never waited for with a new total
// time-out.
std::size_t avr_read_more(avr_t *avr, std::span<std::uint8_t> buffer);
// avr_read of what arrives by `deadline` (a clock_now() reading), whatever the time-outs: as
// soon as something has come, at most buffer.size() bytes.
std::size_t avr_read_until(avr_t *avr, std::span<std::uint8_t> buffer, std::int64_t deadline);
// Throws away what the programmer still sends after an invalid answer, until the line has
// been quiet for 5000 ms or 300 bytes have gone, so that the next exchange starts clean and a
// chattering programmer cannot hold the run. Prints and fails like avr_read.
void avr_drain(avr_t *avr);
// After a failed exchange, before the next frame: throws away what arrives until the line has
// been quiet for 100 ms or 300 bytes have gone, so that a late answer to the failed exchange
// is not taken for the next one's. Clears avr->line_unsettled. Prints and fails like avr_read.
void avr_settle(avr_t *avr);
// Hands every byte of `bytes` to the line.
void avr_write(avr_t *avr, std::span<const std::uint8_t> bytes);
// Marks the line as gone (a failed read or write): the record is then closed without any more
// exchanges.
void avr_line_failed(avr_t *avr);
// Leaves the run after a stop request, through the one way out of the process (end_process):
// the normal exit runs (the chip leaves programming mode, the port gets its settings back)
// with status -1, and the process then ends as the request asks (stop.h).
[[noreturn]] void avr_stop_run();
