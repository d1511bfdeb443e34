// The inputs the benchmarks program and assemble: firmware-like code and TTF data shaped like
// FPGA configuration data (long zero runs, repeated patterns, some varied bytes), generated the
// same way on every run so that figures from different machines compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Code bytes as the firmware of an AVR would have them: interrupt vectors (jmp), then
// instruction words, little-endian. `seed` picks the words; the first `count` bytes do not
// depend on `count`.
std::vector<std::uint8_t> make_code(std::size_t count, std::uint64_t seed);

// `count` bytes (at least 36) of configuration data: 16 bytes FF, a preamble, then frames of
// zero runs, repeated patterns and varied bytes, and 16 bytes FF at the end. For one seed the
// bytes before the last 16 do not depend on `count`, so a longer file packs no smaller.
std::vector<std::uint8_t> make_configuration(std::size_t count, std::uint64_t seed);

// S-record text of `code` placed from address 0: an S0 header, S2 records of 32 data bytes,
// an S8 end record.
std::string srec_text(std::span<const std::uint8_t> code);

// TTF text: decimal byte values separated by commas, 24 to a line.
std::string ttf_text(std::span<const std::uint8_t> data);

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
