// The programmer's commands, one exchange each (a read of flash may take several).
//
// An operation either succeeds or prints one message and ends the process with status -1 (see
// fail.h); the exceptions are avr_get_param, which yields 0 for a parameter it cannot read,
// and a programming time-out status, which only prints a warning. Flash addresses are byte
// addresses unless a name says "word".
#pragma once

#include <cstdint>

struct avr_t;

// A refusal ends the process with the target not in programming mode. An ENTER whose answer
// went missing on the line (none, a bad frame, a wrong sequence number) may still have been
// carried out: the process ends as for a refusal, but the exit leaves programming mode.
void avr_prog_enable(avr_t *avr);
// Tells the programmer to leave programming mode; true when it confirmed. Ends nothing: this
// is the exit's leave, whose result the exit reports. After a failed exchange (the line
// unsettled) the line is settled first, and then only the leave's own answer counts, waited
// for until leave_answer_ms after the settle.
bool avr_prog_disable(avr_t *avr);
constexpr std::int64_t leave_answer_ms = 1000;
std::uint8_t avr_get_param(avr_t *avr, std::uint8_t id);
void avr_set_param(avr_t *avr, std::uint8_t id, std::uint8_t value);
std::uint8_t avr_read_signature(avr_t *avr, std::uint8_t index);
// Loads the programmer's address; nothing is sent when it already holds `word_address`.
void avr_load_address(avr_t *avr, std::uint32_t word_address);
std::uint8_t avr_read_byte(avr_t *avr, std::uint32_t address);
// Reads `count` bytes (a positive multiple of 256) of flash into `buffer`, which must hold them;
// a remainder below 256 is not read. Loads the address once for all blocks.
void avr_read_block(avr_t *avr, std::uint32_t address, std::uint8_t *buffer, std::uint32_t count);
// Writes the lock bits (every one programmed: no reading, no writing of the memories) and
// waits the write time.
void avr_lock(avr_t *avr);
// The lock byte as the chip now holds it; bits 0 and 1 are the lock bits, 0 = programmed.
std::uint8_t avr_read_lock(avr_t *avr);
// How long a fuse or lock write keeps the chip busy: write_delay, but at least 4.5 ms.
std::uint32_t avr_write_time_usec(const avr_t *avr);

// Fuse bytes; on a target without fuses the reads give 0xFF and the writes send nothing. Each
// write waits the write time, so that the next exchange sees it done.
std::uint8_t avr_read_fuse(avr_t *avr);
std::uint8_t avr_read_fuse_high(avr_t *avr);
std::uint8_t avr_read_fuse_extended(avr_t *avr);
void avr_write_fuse(avr_t *avr, std::uint8_t value);
void avr_write_fuse_high(avr_t *avr, std::uint8_t value);
void avr_write_fuse_extended(avr_t *avr, std::uint8_t value);
