// One command to the programmer and the checks every answer gets: the answer fills its reply
// exactly, repeats the command's id, and carries STATUS_CMD_OK at the places its form has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

struct avr_t;

// Sends `body` and reads the answer into `reply` (avr_exchange); true when it came whole, its
// first byte is body[0], and every byte at the offsets `status_at` is STATUS_CMD_OK.
bool avr_command_ok(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
                    std::initializer_list<std::size_t> status_at);

// avr_command_ok, or the process ends with `message` on stderr and status -1.
void avr_command(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
                 std::initializer_list<std::size_t> status_at, const char *message);
