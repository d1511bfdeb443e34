// The inputs the tests and the benchmarks feed zarvik: code, data shaped like FPGA
// configuration data (long zero runs, repeated patterns, some varied bytes), and the S-record
// and TTF text that carries them, generated the same way on every run, so that a failure
// repeats and figures from different machines compare. Nothing of src/ is used.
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

// `size` bytes of code with no run and no pattern a pass could hide behind (byte i is
// i * 5 + 3): the end-to-end tests' usual code.
std::vector<std::uint8_t> sample_code(std::size_t size);

// S-record text (an S0 header, S2 records of up to 32 data bytes, an S9 end) for `bytes`
// placed from `address` on.
std::string make_srec(std::uint32_t address, const std::vector<std::uint8_t> &bytes);

// TTF text: decimal byte values separated by commas, 24 to a line.
std::string ttf_text(std::span<const std::uint8_t> data);
