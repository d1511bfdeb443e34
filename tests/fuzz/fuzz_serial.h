// A serial port layer for the fuzz targets, linked in place of the real one (serial_posix.cpp
// and serial_timing.cpp): the bytes from the programmer are the fuzz input, and everything
// written is recorded.
//
// Every byte still to arrive is there at once: a read returns what it asks for, cut to the
// bytes left and to `chunk`; with nothing left it returns 0, as after a time-out. A discard
// takes up to its limit of what is left. One read or discard, counted from 0, can be made to
// fail, and so can one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "link/platform/serial.h"

constexpr unsigned fuzz_never = 0xFFFFFFFF;

struct fuzz_line_t {
    std::span<const std::uint8_t> arrivals;   // bytes still to arrive, a view of the input
    std::size_t chunk;                        // most bytes one read returns; 0: no limit
    unsigned failing_read;                    // fuzz_never: none
    unsigned failing_write;                   // fuzz_never: none
    unsigned reads;                           // reads and discards so far
    unsigned writes;
    unsigned discards;
    bool failed;                              // a read, discard or write has been failed
    std::vector<std::uint8_t> written;
};

// The one line; set it up before the port is opened. serial_open returns the same port every
// time.
fuzz_line_t &fuzz_line();
