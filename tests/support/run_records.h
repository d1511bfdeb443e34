// zarvik's run records (-r file) as Python's json reads them: an independent parser, so that a
// record the program writes is valid JSON by another's reading, not by its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One record: each field by its name, its value written back as json.dumps(value,
// sort_keys=True) writes it ("\"write\"", "0", "[[0, 256]]"). A line that is no JSON object
// reads as one field "!invalid" holding the line.
using run_record_t = std::map<std::string, std::string>;

// Every line of the file at `path`, in order; a last line without its newline counts as
// invalid. Throws std::runtime_error when python3 cannot be run.
std::vector<run_record_t> read_run_records(const std::string &path);

// The names of a record's fields.
std::vector<std::string> field_names(const run_record_t &record);

// zlib's crc32 (Python's) over the bytes of `image` in `ranges` ([begin, end) each, in
// order), as 8 lower-case hex digits.
std::string zlib_crc32(const std::vector<std::uint8_t> &image,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>> &ranges);
