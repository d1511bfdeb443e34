// The program-and-verify pass: the code range, then the data range, in 256-byte blocks.
#pragma once

#include <cstdint>

#include "image/flash.h"

struct avr_t;

struct progress_scale_t {
    int blocks_per_mark;   // 8, 4, 2 or 1 blocks per '#'
    int scale_width;       // dots drawn
};

// The scale for a pass over `total` bytes: more than 32 dots where a mark size of at most 8
// blocks allows it.
progress_scale_t progress_scale(std::uint32_t total);

// Prints `ch` on stdout `n` times; nothing when n <= 0.
void put_repeated(char ch, int n);

// A stamp of the clock in 100-nanosecond units, and whole seconds since one, never below 1.
std::int64_t timer_start();
std::int32_t timer_seconds(std::int64_t stamp);

// What one pass goes over: the code from address 0 to code_end, then the data from data_start
// to data_end (none when data_start == data_end). Byte addresses, ends exclusive.
struct pass_ranges_t {
    std::uint32_t code_end;
    std::uint32_t data_start;
    std::uint32_t data_end;
};

// How far a pass has come, kept up to date block by block so that a run that ends early can
// say what the chip holds: whether anything went to the chip, and the end (exclusive) of the
// verified part of each range. A range is verified from its start up without gaps.
struct pass_record_t {
    bool writing = false;                // write mode, and the first block has begun
    std::uint32_t code_verified_end = 0;
    std::uint32_t data_start = 0;
    std::uint32_t data_verified_end = 0; // data_start while none of the data is verified
};

// One pass in progress: the link, the image and the mode it works with, and its progress line.
struct pass_t {
    avr_t *avr;
    const flash_image_t &image;
    bool write_mode;             // false: verify only
    progress_scale_t scale;
    unsigned block_count = 0;    // blocks done, for the spinner and the marks
};

// One block of `length` (1 to 256) bytes of the image at `address`. In write mode it goes
// through the page buffer, an odd length with a pad byte of 0 behind it (programmed, never
// compared). The spinner turns. Then, since a page may still be programming after its answer,
// the last byte written that is not 0xFF (for an odd block, the pad) is read until it reads
// otherwise, at most 50 times with 10 ms after each; the read-back decides either way: the 256
// bytes at `address` are read and the first `length` compared, and the first difference
// prints its address and ends the process with status 1.
void program_block(pass_t &pass, std::uint32_t address, std::uint32_t length);

// Programs (in write mode) and verifies `ranges` of `image` against the target, with the
// progress line, the time and the rate, keeping `record` up to date as it goes. A differing
// byte prints its address and ends the run, status 1.
void program_and_verify(avr_t *avr, const flash_image_t &image, const pass_ranges_t &ranges,
                        bool write_mode, pass_record_t &record);
