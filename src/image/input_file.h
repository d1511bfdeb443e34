// Opening an input file named on the command line (S-record or TTF).
#pragma once

#include <cstdio>

// Opens `path` for reading as text. The caller owns the stream and closes it. When the file
// can't be opened, prints "\n-- " and the system's reason in the perror form on stderr and ends
// the process with exit_input.
std::FILE *open_input(const char *path);
