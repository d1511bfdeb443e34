// The command line: options, positional arguments and the usage text.
#pragma once

#include "run/run_state.h"

// Prints the usage text on stdout, its last line showing the current ttf_address, and ends
// the process with status 0.
[[noreturn]] void usage();

// Scans the options and checks the positional arguments into `run`. Every command-line error
// prints its message and ends the process through usage(); so does -5, which the usage text
// lists but nothing implements.
void scan_command_line(int argc, char **argv);
