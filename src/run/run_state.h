// The record of one run: filled by the command line before the programmer is opened, completed
// by the image assembly.
#pragma once

#include <cstdint>
#include <vector>

#include "image/layout.h"
#include "link/port.h"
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
    // What the run's record (-r) says, each part as soon as the run knows it.
    const char *record_path = nullptr;      // -r; the last one wins
    std::int64_t start_unix_ms = 0;         // the wall clock at the start
    std::int64_t start_clock = 0;           // clock_now() at the start
    bool code_read = false;                 // code_end holds the S-record file's end
    pack_form form = pack_form::zero_run;
    std::vector<ttf_block_t> blocks;        // the TTF blocks placed so far
    bool image_assembled = false;           // image_crc holds the image's checksum
    std::uint32_t image_crc = 0;
    avr_facts_t link;                       // as the link knew it at the end
    fuse_read_t fuses;
    enum class lock_t { not_reached, read, not_set } lock = lock_t::not_reached;
    std::uint8_t lock_byte = 0;             // as read back
    bool pass_begun = false;
};
