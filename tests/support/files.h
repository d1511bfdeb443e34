// Scratch folders and whole files for the tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), named zarvik-<what>-XXXXXX; it is left in place.
// Throws std::runtime_error when it cannot be made.
std::string make_temp_dir(const std::string &what = "test");

// Writes `contents` to `path`, replacing it; throws std::runtime_error on failure.
void write_file(const std::string &path, const std::string &contents);
void write_file(const std::string &path, const std::vector<std::uint8_t> &contents);

// The whole of a file; empty when it cannot be read (see read_file_or_throw).
std::string read_file(const std::string &path);
std::vector<std::uint8_t> read_bytes(const std::string &path);

// The whole of a file; throws std::runtime_error when it cannot be read.
std::string read_file_or_throw(const std::string &path);

// The key=value lines of a file such as the stand-in's state.txt, in order; lines without
// '=' are left out.
struct key_value_t {
    std::string key;
    std::string value;
};
std::vector<key_value_t> read_key_values(const std::string &path);
