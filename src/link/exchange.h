// One command/answer exchange with the programmer in STK500v2 frames, and the reads beneath it.
// Frames and every number in them are big-endian (see stk500.h for the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct avr_t;

// One read of up to buffer.size() bytes under the line's time-outs: it returns once all have
// come, or when 5000 ms pass between two bytes, or 5000 x n + 5000 ms after it began. Returns
// the number read; 0 when nothing came, after printing the not-responding line at debug >= 2.
// A failed read ends the process with status -1. (port.cpp)
std::size_t avr_read(avr_t *avr, std::span<std::uint8_t> buffer);
// avr_read for the rest of what the avr_read before it brought in part: the interval time-out
// runs on from that read's last byte, so a header, body or checksum whose bytes stop for more
// than 5000 ms part-way is a time-out, and its rest is never waited for with a new total
// time-out. (port.cpp)
std::size_t avr_read_more(avr_t *avr, std::span<std::uint8_t> buffer);
// Throws away what the programmer still sends after an invalid answer, until the line has
// been quiet for 5000 ms or 300 bytes have gone, so that the next exchange starts clean and a
// chattering programmer cannot hold the run. Prints and fails like avr_read. (port.cpp)
void avr_drain(avr_t *avr);
// Marks the line as gone (a failed read or write): the record is then closed without any more
// exchanges. (port.cpp)
void avr_line_failed(avr_t *avr);

// The largest command body the program sends: programming one 256-byte page.
constexpr std::size_t max_command_size = 266;

// Sends `body` (at most 0xFFFF bytes) as the next frame, advancing avr->sequence, and reads the
// answer's body into `reply`. Returns 1 when a well-formed answer of 1 to reply.size() bytes
// has come, with its length in `received`; the bytes of `reply` past it keep what they held.
// Returns 0 otherwise, with `received` 0: nothing came in time, or the header, length or
// checksum was invalid (reported on stdout, then drained). Never fatal, except that a failed
// write or read ends the process with status -1. Traces both frames at debug >= 2.
int avr_send(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
             std::size_t &received);

// avr_send that accepts only an answer filling `reply` exactly. Every answer the program uses
// has a fixed length and its callers test bytes up to the last, so a shorter one would have
// them test bytes left over from an earlier exchange.
bool avr_exchange(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply);
