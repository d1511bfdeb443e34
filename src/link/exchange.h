// One command/answer exchange with the programmer in STK500v2 frames, over the line (line.h).
// Frames and every number in them are big-endian (see stk500.h for the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct avr_t;

// The largest command body the program sends: programming one 256-byte page.
constexpr std::size_t max_command_size = 266;

// Sends `body` (at most 0xFFFF bytes) as the next frame, advancing avr->sequence, and reads the
// answer's body into `reply`. Returns 1 when a well-formed answer of 1 to reply.size() bytes
// has come, with its length in `received`; the bytes of `reply` past it keep what they held.
// Returns 0 otherwise, with `received` 0: nothing came in time, or the header, length or
// checksum was invalid (reported on stdout, then drained). Never fatal, except that a failed
// write or read ends the process with status -1. Traces both frames at debug >= 2. A stop
// request pending when it is called leaves the run before anything is sent.
int avr_send(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
             std::size_t &received);

// For the exit's leave after a failed exchange, when the line may still carry the rest of a
// late answer, an earlier answer or noise: sends `body` as the next frame and takes as its
// answer only a whole frame with MESSAGE_START, this frame's sequence number, TOKEN, a body of
// 1 to reply.size() bytes and a good checksum, throwing away whatever comes before it, until
// `deadline` (a clock_now() reading; reads also end by a stop's deadline). True when such an
// answer filled `reply` exactly (at most 58 bytes). Nothing is reported but the trace at
// debug >= 2; a failed write or read ends nothing (avr->closing) and gives false.
bool avr_exchange_own_answer(avr_t *avr, std::span<const std::uint8_t> body,
                             std::span<std::uint8_t> reply, std::int64_t deadline);

// avr_send that accepts only an answer filling `reply` exactly. Every answer the program uses
// has a fixed length and its callers test bytes up to the last, so a shorter one would have
// them test bytes left over from an earlier exchange.
bool avr_exchange(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply);
