// The record of one run (-r file): one JSON object on one line, appended to the record file at
// the run's end, whatever ended it, so that a production line can show later what went onto
// which board. A field the run did not reach is left out.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_state.h"

// How the run ended, as its end knows it.
struct record_end_t {
    std::int64_t now;           // clock_now() when the record is made
    int status;                 // the process's status (-1 for a link failure)
    const char *message;        // the first error line; empty when none
    const char *stopped;        // the stop request's name; null when none came
};

// The record's text, ending in its newline. JSON strings are escaped: a file name or a port
// can hold any byte.
std::string record_text(const run_state_t &run, const record_end_t &end);

// The start of the run in UTC, ISO 8601 with milliseconds ("2027-01-05T07:18:10.123Z"), from
// milliseconds since 1970.
std::string record_time(std::int64_t unix_ms);

// The CRC-32 of what the pass goes over: the code from 0 to code_end, then the TTF region
// (directory and blocks) from ttf_address to data_end.
std::uint32_t image_crc32(const flash_image_t &image, const run_state_t &run);
