// Opening, reading and closing an input file named on the command line (S-record or TTF), and
// quoting its text in messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Opens `path` for reading as bytes, the same on every build: no byte ends the file early and
// none is changed on its way in. The caller owns the stream and hands it to close_input.
// When the file can't be opened, prints "\n-- " and the system's reason in the perror form on
// stderr and ends the process with exit_input; a directory gives "Is a directory" on every
// build. On Windows a name that the system takes for a device rather than a disk file (nul,
// con, CONIN$, also with an extension) ends it with "%s: not a file\n", exit_input.
std::FILE *open_input(const char *path);

// The next byte of `file` as getc gives it, except that a 0x1A that is the file's last byte
// reads as the end: DOS-era tools end text files with one. A 0x1A anywhere else is a byte
// like any other.
int read_input_char(std::FILE *file);

// Closes `file`, opened from `path`. If reading it failed rather than reached the end (a
// directory, an I/O error), the same message as for an open failure ends the process: the
// data read is incomplete and must not be programmed.
void close_input(std::FILE *file, const char *path);

// Input text as a message quotes it: every byte below 0x20 except the tab, 0x7F and every byte
// from 0x80 up as \xNN (two lower-case hexadecimal digits), the rest as it is. A file's bytes
// thus never reach a terminal as control sequences.
std::string shown_text(std::string_view text);
