// Reads the stand-in's frame log (zarvik-sim --log FILE) back for end-to-end tests: the frames in
// both directions with the microsecond stamps the stand-in put on them. Garbage and event lines
// are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct logged_frame_t {
    std::int64_t us = 0;        // when the stand-in logged it, since the stand-in started
    bool from_host = false;     // host->sim; false: sim->host (the answer before any fault)
    std::vector<std::uint8_t> body;
};

// The frame lines of the log at `path`, in order; empty when it cannot be read.
std::vector<logged_frame_t> read_frame_log(const std::string &path);

// The index of the first frame from `first` on that comes from the host (from_host true) or
// from the stand-in (false) and whose body starts with `prefix`; frames.size() when none does.
std::size_t find_frame(const std::vector<logged_frame_t> &frames, std::size_t first,
                       bool from_host, const std::vector<std::uint8_t> &prefix);
