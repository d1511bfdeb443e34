// The record of one run: filled by the command line before the programmer is opened, completed
// by the image assembly.
#pragma once

#include <cstdint>
#include <vector>

#include "run/fuses.h"
#include "run/pass.h"

constexpr std::int32_t default_ttf_address = 0x14000;

struct run_state_t {
    bool write_mode = true;                 // false with -v
    const char *device_name = "/dev/cuaa0"; // -f; the last one wins
    bool use_huffman = false;               // -h
    bool no_pack = false;                   // -n
    bool leave_unprotected = false;         // -u
    fuse_options_t fuse_options;            // -o
    const char *srec_file = nullptr;
    std::vector<const char *> ttf_files;    // the arguments themselves, in command-line order
    std::int32_t ttf_address = default_ttf_address;
    std::uint32_t code_end = 0;
    std::int32_t data_end = default_ttf_address;
    // What the run has done to the chip, for the end of a run that stops short of its own.
    bool target_found = false;              // the programmer is open and the chip identified
    bool erased = false;                    // the programmer accepted the erase
    pass_record_t pass;
    bool finished = false;                  // every step is done
};
