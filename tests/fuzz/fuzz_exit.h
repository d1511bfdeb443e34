// In the fuzz build die() throws a fuzz_exit instead of ending the process, so that one input
// whose reading fails does not end the fuzzer, and the target can close what it opened.
#pragma once

#include <array>

struct fuzz_exit {
    int status;                      // the exit status die() was given
    std::array<char, 512> message;   // the formatted message, cut to fit, never printed
};
