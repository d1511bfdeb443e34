// The frame log (--log FILE): one line per frame, per run of skipped bytes and per event, each
// starting with the microseconds since the sim started. Lines are flushed as written, so that
// a test can read the log while the sim runs.
//
//   <us> host->sim seq=<n> <body bytes in hex> <command name>
//   <us> sim->host seq=<n> <body bytes in hex> <command name>[ fault=<kind>,...]
//   <us> host->sim garbage <bytes in hex>
//   <us> <event text>
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

struct sim_log_t {
    std::FILE *file = nullptr;   // null: no log
    std::int64_t start_ns = 0;
};

// Opens (truncates) `path`; ends the process when it cannot be opened.
void log_open(sim_log_t &log, const char *path, std::int64_t start_ns);

// One frame, stamped with `at_ns` (CLOCK_MONOTONIC): a host's when it was read, an answer when
// it is ready to go; `note` (may be empty) is appended after the command name.
void log_frame(sim_log_t &log, std::int64_t at_ns, std::string_view direction,
               std::uint8_t sequence, std::span<const std::uint8_t> body, std::string_view note);

// Bytes skipped between frames.
void log_garbage(sim_log_t &log, std::span<const std::uint8_t> bytes);

// printf-formatted event line (the newline is added).
void log_event(sim_log_t &log, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The same, stamped with `at_ns` (CLOCK_MONOTONIC) instead of now: for what happened during a
// command and is logged after it.
void log_event_at(sim_log_t &log, std::int64_t at_ns, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void log_close(sim_log_t &log);
