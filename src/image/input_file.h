// Opening and closing an input file named on the command line (S-record or TTF).
#pragma once

#include <cstdio>

// Opens `path` for reading as text. The caller owns the stream and hands it to close_input.
// When the file can't be opened, prints "\n-- " and the system's reason in the perror form on
// stderr and ends the process with exit_input.
std::FILE *open_input(const char *path);

// Closes `file`, opened from `path`. If reading it failed rather than reached the end (a
// directory, an I/O error), the same message as for an open failure ends the process: the
// data read is incomplete and must not be programmed.
void close_input(std::FILE *file, const char *path);
