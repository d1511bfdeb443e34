// Altera TTF reader: FPGA configuration data written as decimal byte values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// Reads the TTF file at `path` into `buffer` and returns the number of bytes stored. Each item
// is white space (also none), a decimal number from -128 to 255 with an optional sign, and
// optionally a comma directly behind its last digit; a number ends at its comma, at white
// space or at the end of the file. Each number is stored as its byte in two's complement
// (255 -> 0xFF, -1 -> 0xFF). Only buffer[0] to buffer[count - 1] are written. A 0x1A that is
// the file's last byte ends it (read_input_char); anywhere else it is text like any other.
//
// The file is taken whole or refused. Failures print one message on stderr and end the process
// with exit_input; the line is counted in LFs:
//   the file can't be opened or read           "\n-- " and the perror form of the path
//   text where a number or its end should be   "%s:%d: not a TTF number: %s\n" with the text
//                                              from there to the end of its line, at most 20
//                                              bytes, as shown_text shows them
//   a number outside -128 to 255               "%s:%d: not a byte: %s\n" with the number
//   the file holds more numbers than `buffer`  "%s: too much TTF data (more than %zu bytes)\n"
std::int32_t read_ttf(const char *path, std::span<std::uint8_t> buffer);

// What read_ttf does between opening and closing: reads `file`, already open; `path` names it
// in the messages. The caller owns the stream and closes it, whichever way reading ends; a
// read error looks like the end of the file here, and close_input tells the two apart.
std::int32_t read_ttf_stream(std::FILE *file, const char *path, std::span<std::uint8_t> buffer);
