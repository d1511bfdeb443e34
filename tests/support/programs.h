// The programs under test and the bundled examples, as this build knows them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

const std::string &zarvik_binary();
const std::string &stand_in_binary();   // zarvik-sim

// The path of a file of the bundled examples (examples/ of the source tree).
std::string example(const std::string &name);

// Runs zarvik with `args` (without the program name): the one place that decides which zarvik
// binary runs and how it is started.
process_result_t run_zarvik_process(const std::vector<std::string> &args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                                    interrupt_t interrupt = {}, streams_t streams = {});
