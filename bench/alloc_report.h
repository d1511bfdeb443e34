// The allocation counts of one process, as the LD_PRELOAD shim (alloc_count.cpp) leaves them.
//
// Preload libzarvik_alloc_count.so and name a file in ZARVIK_ALLOC_REPORT; at exit the shim
// writes these lines there, decimal:
//   allocations_before=N   malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign
//                          (and so operator new) before the first flash frame, all of
//                          them when there was none
//   allocations_during=N   from the first to the last flash frame: none may happen there
//   allocations_after=N    after the last flash frame
//   frees=N
//   flash_frames=N         CMD_PROGRAM_FLASH_ISP and CMD_READ_FLASH_ISP frames written
// A flash frame is one whose first body byte is 0x13 or 0x14, seen in the process's write()
// calls: a 5-byte STK500v2 header (1b, sequence, size, 0e) and the write after it on the same
// descriptor, or a whole frame in one write. Counting is not thread-safe; zarvik has one
// thread.
#pragma once

#include <cstdint>
#include <string>

struct alloc_report_t {
    std::uint64_t before = 0;
    std::uint64_t during = 0;
    std::uint64_t after = 0;
    std::uint64_t frees = 0;
    std::uint64_t flash_frames = 0;
};

// Reads the report at `path`; false when it is missing or lacks a line.
bool read_alloc_report(const std::string &path, alloc_report_t &report);
