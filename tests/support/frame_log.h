// Reads the stand-in's frame log (zarvik-sim --log FILE) back: the frames in both directions
// with the microsecond stamps the stand-in put on them. Garbage and event lines are left out.
//
// A frame line: "<us> host->sim seq=<n> <body as hex pairs> <command name> [note]", or the
// same with sim->host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct logged_frame_t {
    std::int64_t us = 0;        // when the stand-in logged it, since the stand-in started
    bool from_host = false;     // host->sim; false: sim->host (the answer before any fault)
    std::vector<std::uint8_t> body;
};

// The frame lines of a log's text, in order.
std::vector<logged_frame_t> parse_frame_log(const std::string &text);

// The frame lines of the log at `path`, in order; empty when it cannot be read.
std::vector<logged_frame_t> read_frame_log(const std::string &path);

// The index of the first frame from `first` on that comes from the host (from_host true) or
// from the stand-in (false) and whose body starts with `prefix`; frames.size() when none does.
std::size_t find_frame(const std::vector<logged_frame_t> &frames, std::size_t first,
                       bool from_host, const std::vector<std::uint8_t> &prefix);

// The bodies of the frames one side sent, in order, each as the log writes it (lower-case hex
// pairs with one space between): `direction` is "host->sim" or "sim->host".
std::vector<std::string> logged_bodies(const std::string &log_text, const std::string &direction);

// The last `lines` lines of `text` (all of it when it has fewer), for a failure report.
std::string text_tail(const std::string &text, std::size_t lines);
