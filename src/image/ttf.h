// Altera TTF reader: FPGA configuration data written as decimal byte values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// Reads the TTF file at `path` into `buffer` and returns the number of bytes stored. Each item
// is white space (also none), a decimal number with an optional sign, and optionally a comma
// directly behind its last digit. Each number is stored as the low 8 bits of its exact value in
// two's complement (255 -> 0xFF, 256 -> 0x00, -1 -> 0xFF, also for numbers of any length).
// Reading ends quietly at the end of the file or at the first item that is not a number; the
// bytes stored so far count. Only buffer[0] to buffer[count - 1] are written.
//
// Failures print one message on stderr and end the process with exit_input:
//   the file can't be opened or read           "\n-- " and the perror form of the path
//   the file holds more numbers than `buffer`  "%s: too much TTF data (more than %zu bytes)\n"
std::int32_t read_ttf(const char *path, std::span<std::uint8_t> buffer);

// What read_ttf does between opening and closing: reads `file`, already open; `path` names it
// in the messages. The caller owns the stream and closes it, whichever way reading ends; a
// read error looks like the end of the file here, and close_input tells the two apart.
std::int32_t read_ttf_stream(std::FILE *file, const char *path, std::span<std::uint8_t> buffer);
