// The file sets the benchmarks program and assemble, made of the test inputs (inputs.h): the
// full image, and code alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs.h"

// One set of files for zarvik, written into a directory; the names are relative to it.
struct bench_inputs_t {
    std::string srec_file;
    std::vector<std::string> ttf_files;   // in command-line order
    std::uint32_t code_end = 0;           // bytes of code, from address 0
    std::uint32_t image_bytes = 0;        // bytes the pass programs: code plus the TTF region
};

// The full image: code filling 0 to 0x14000 and TTF files ("main.ttf", "fpga2.ttf", ...) of
// 65534 bytes each but the last, which is sized so that the zero-run packed data region ends
// just below 0x20000; so the pass covers about 131071 bytes. Writes the files into
// `directory`; ends the process when a file cannot be written.
bench_inputs_t write_full_image(const std::string &directory);

// Code only, `code_bytes` from address 0, as "code<bytes>.sre" in `directory`.
bench_inputs_t write_code_image(const std::string &directory, std::uint32_t code_bytes);
