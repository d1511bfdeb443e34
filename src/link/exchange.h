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

// avr_send that accepts only an answer filling `reply` exactly. Every answer the program uses
// has a fixed length and its callers test bytes up to the last, so a shorter one would have
// them test bytes left over from an earlier exchange.
bool avr_exchange(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply);
