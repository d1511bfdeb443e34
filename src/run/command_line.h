// The command line: options, positional arguments and the usage text.
#pragma once

#include <cstdint>

#include "run/run_state.h"

// Prints the usage text on stdout, its last line showing `ttf_address` as the default
// address, and ends the process with exit_usage: every caller has found a mistake.
[[noreturn]] void usage(std::int32_t ttf_address);

// Takes one -o argument into run.fuse_options; a name not in the table or a value other than
// 0 or 1 prints "Incorrect option" and ends the process through usage(); spien=1, which no
// chip takes over the serial interface, ends it with status 1.
void parse_fuse_option(const char *text, run_state_t &run);

// Scans the options and checks the positional arguments into `run`. Every command-line error
// prints its message and ends the process through usage(); so does -5, which the usage text
// lists but nothing implements. An S-record argument without ".sre" whose name ends as
// another code format's does gets srec_hint() behind its message.
void scan_command_line(int argc, char **argv, run_state_t &run);
// The two halves of scan_command_line, between which the run opens its record file: the
// options, then the positional arguments.
void scan_options(int argc, char **argv, run_state_t &run);
void take_arguments(int argc, char **argv, run_state_t &run);
