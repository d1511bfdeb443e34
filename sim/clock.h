// Time for pacing the line and the chip: nanoseconds on CLOCK_MONOTONIC, and sleeps to
// absolute deadlines so that a chain of waits never drifts.
#pragma once

#include <cstdint>

// Nanoseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
std::int64_t clock_now_ns();

// Returns once CLOCK_MONOTONIC has reached `deadline_ns` (at once if it already has); a signal
// does not cut the sleep short.
void clock_sleep_until(std::int64_t deadline_ns);

constexpr std::int64_t ns_per_us = 1000;
constexpr std::int64_t ns_per_ms = 1000 * 1000;
constexpr std::int64_t ns_per_s = 1000 * 1000 * 1000;
