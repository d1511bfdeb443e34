// The state of one run, process-wide: filled by the command line before the programmer is
// opened, completed by the image assembly and the link.
#pragma once

#include <cstdint>
#include <vector>

#include "image/flash.h"

struct avr_t;

constexpr std::int32_t default_ttf_address = 0x14000;

struct run_state_t {
    bool write_mode = true;                 // false with -v
    const char *device_name = "/dev/cuaa0"; // -f; the last one wins
    bool use_huffman = false;               // -h
    bool no_pack = false;                   // -n
    bool leave_unprotected = false;         // -u
    const char *srec_file = nullptr;
    std::vector<const char *> ttf_files;    // the arguments themselves, in command-line order
    std::int32_t ttf_address = default_ttf_address;
    std::uint32_t code_end = 0;
    std::int32_t data_end = default_ttf_address;
    avr_t *current_avr = nullptr;           // owned by the run; closed by the exit handler
};

extern run_state_t run;
extern flash_image_t flash_image;
