// The program-and-verify pass: the code range, then the data range, in 256-byte blocks.
#pragma once

#include <cstdint>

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

// Programs (in write mode) and verifies the whole image against the target, with the progress
// line, the time and the rate. A differing byte prints its address and ends the run, status 1.
void program_and_verify(avr_t *avr);
