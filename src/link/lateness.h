// How late the programmer's answers come, against the earliest each could have come on a
// direct line at 115200 baud: from the request's write returning, the request's and the
// answer's bytes at 86.8 us each, plus the delays the command itself asks of the programmer.
// A USB serial adapter's latency timer holds short answers back by up to its period (16 ms by
// default), which a run of many short exchanges feels at every one; the note at the run's end
// says so. Exchanges in which the programmer polls the chip have no such earliest time and are
// left out. Fixed storage: nothing is allocated while the target is programmed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Extra waits in bins of 0.1 ms, the last one holding every wait of 100 ms or more.
constexpr std::size_t lateness_bins = 1001;
constexpr std::uint32_t lateness_bin_usec = 100;
// The note needs this many answers timed, and this median extra wait.
constexpr std::uint32_t lateness_least_answers = 50;
constexpr double lateness_note_ms = 4.0;

struct lateness_t {
    std::array<std::uint32_t, lateness_bins> counts;
    std::uint32_t answers;            // timed so far
    std::uint32_t next_delay_usec;    // the delays the next command asks of the programmer
    bool next_polls;                  // the next command has the programmer poll the chip
};

// Before an exchange: its command has the programmer wait `usec` before it answers.
void lateness_expect_delay(lateness_t &lateness, std::uint32_t usec);
// Before an exchange: its command has the programmer poll the chip, so it is not timed.
void lateness_expect_polling(lateness_t &lateness);

// After an exchange whose request of `request_bytes` was written by `written` (a clock_now
// reading) and whose answer of `answer_bytes` (0: none came) was in by `answered`: times it
// unless it was left out, and clears the expectations set for it.
void lateness_exchange_done(lateness_t &lateness, std::size_t request_bytes,
                            std::size_t answer_bytes, std::int64_t written, std::int64_t answered);

// The median extra wait of the timed answers in ms (to the 0.1 ms); false while fewer than
// lateness_least_answers were timed.
bool lateness_median_ms(const lateness_t &lateness, double &ms);
