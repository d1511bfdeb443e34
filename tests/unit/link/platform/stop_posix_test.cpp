// The stop's read deadline on the reads and the discard of the port layer: a signal at a
// virtual time, caught by the real handler (stop_posix.cpp), which reads the virtual clock.
// A stop cannot be taken back, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/platform/clock.h"
#include "link/platform/serial.h"
#include "link/platform/stop.h"
#include "virtual_clock.h"
#include "virtual_line.h"

namespace {

// What a case asks of the port layer.
enum class call_t {
    header,    // serial_read of 5 bytes
    block,     // serial_read of 259 bytes
    discard,   // serial_discard of 300 bytes at most, 5000 ms quiet
};

struct stop_case_t {
    const char *name;
    std::vector<std::pair<std::int64_t, std::size_t>> arrivals;   // (ms, bytes)
    std::int64_t stop_ms;
    bool leaving;            // the run has begun to leave before the read
    bool leave;              // and the exit's leave of programming mode begins with the read
    std::int64_t starts_ms;  // when the read begins
    call_t call;
    const char *ends;        // what it returns, and when
};

void PrintTo(const stop_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// The answer in flight has until 2500 ms after the request; the leave then 1000 ms from its
// start, never past 3500 ms after the request.
const stop_case_t stop_cases[] = {
    {"silent_header_ends_at_the_in_flight_bound", {}, 1000, false, false, 0, call_t::header,
     "-2 at 3500 ms"},
    {"the_answer_in_flight_is_still_taken", {{3000, 5}}, 1000, false, false, 0, call_t::header,
     "5 at 3000 ms"},
    {"an_answer_cut_short_is_lost", {{3000, 2}, {9000, 3}}, 1000, false, false, 0,
     call_t::header, "-2 at 3500 ms"},
    // Each gap within the interval, the whole beyond the bound.
    {"an_answer_dripping_after_the_stop_ends_at_the_bound",
     {{0, 1}, {1400, 1}, {2800, 1}, {4200, 1}, {5600, 1}}, 1000, false, false, 0,
     call_t::header, "-2 at 3500 ms"},
    // The rest of a block would need 258 byte times on the line: the wait for it ends at the
    // stop's deadline all the same.
    {"the_rest_of_a_block_is_waited_for_no_later_than_the_bound", {{3490, 1}, {3600, 258}}, 1000,
     false, false, 0, call_t::block, "-2 at 3500 ms"},
    // The interval from the first byte runs out at 5000 ms, before the stop's 5500 ms.
    {"a_time_out_before_the_bound_is_a_time_out", {{0, 1}}, 3000, false, false, 0,
     call_t::header, "1 at 5000 ms"},
    {"after_the_bound_a_read_ends_at_once", {}, 1000, false, false, 6000, call_t::header,
     "-2 at 6000 ms"},
    {"bytes_there_after_the_bound_are_still_taken", {{5000, 5}}, 1000, false, false, 6000,
     call_t::header, "5 at 6000 ms"},
    {"leaving_a_silent_read_is_a_time_out", {}, 1000, true, false, 2000, call_t::header,
     "0 at 3500 ms"},
    {"the_leave_has_its_own_second", {}, 1000, true, true, 2000, call_t::header,
     "0 at 3000 ms"},
    {"a_leave_after_the_lost_answer_has_its_whole_second", {}, 1000, true, true, 3500,
     call_t::header, "0 at 4500 ms"},
    {"a_late_leave_ends_before_the_restore", {}, 1000, true, true, 4000, call_t::header,
     "0 at 4500 ms"},
    {"the_leave_hears_its_answer_in_its_second", {{4200, 5}}, 1000, true, true, 3500,
     call_t::header, "5 at 4200 ms"},
    {"a_drain_on_a_chattering_line_ends_at_the_bound",
     {{0, 10}, {1000, 10}, {2000, 10}, {3000, 10}, {4000, 10}, {5000, 10}}, 500, false, false, 0,
     call_t::discard, "-2 at 3000 ms"},
    {"a_drain_is_cut_at_the_bound_too", {{0, 10}}, 100, false, false, 0, call_t::discard,
     "-2 at 2600 ms"},
    {"a_stop_later_than_the_read_leaves_it_alone", {}, 40000, false, false, 0, call_t::header,
     "0 at 30000 ms"},
};

class stop_deadline_test : public testing::TestWithParam<stop_case_t> {};

void run_case(const stop_case_t &c)
{
    stop_install();
    serial_t *port = virtual_line_open();
    for (const auto &[ms, count] : c.arrivals)
        virtual_line_bytes_at(ms, std::vector<std::uint8_t>(count, 0x1B));
    virtual_clock_signal_at(c.stop_ms, SIGTERM);
    virtual_clock_advance_to(virtual_clock_start + virtual_ms(c.starts_ms));
    if (c.leaving)
        stop_begin_exit();
    if (c.leave)
        stop_begin_leave();
    std::vector<std::uint8_t> buffer(c.call == call_t::block ? 259 : 5);
    const std::ptrdiff_t got =
        c.call == call_t::discard ? serial_discard(port, 300, 5000) : serial_read(port, buffer);
    std::fprintf(stderr, "%td at %lld ms\n", got,
                 static_cast<long long>(virtual_clock_elapsed() / virtual_ms(1)));
    std::_Exit(0);
}

TEST_P(stop_deadline_test, EndsByTheStopsDeadline)
{
    const stop_case_t &c = GetParam();
    EXPECT_EXIT(run_case(c), testing::ExitedWithCode(0), std::string("^") + c.ends + "\n$");
}

INSTANTIATE_TEST_SUITE_P(stop, stop_deadline_test, testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StopDeadline, IsClockNeverBeforeAnyRequest)
{
    EXPECT_EXIT(
        {
            stop_install();
            virtual_clock_reset();
            std::fprintf(stderr, "%d %d\n", stop_read_deadline() == clock_never, stop_pending());
            virtual_clock_signal_at(2000, SIGINT);
            virtual_clock_advance_to(virtual_clock_start + virtual_ms(2500));
            std::fprintf(stderr, "%lld %d\n",
                         static_cast<long long>((stop_read_deadline() - virtual_clock_start) /
                                                virtual_ms(1)),
                         stop_pending());
            stop_begin_exit();
            std::fprintf(stderr, "%d\n", stop_pending());
            virtual_clock_advance_to(virtual_clock_start + virtual_ms(2600));
            stop_begin_leave();
            std::fprintf(stderr, "%lld\n",
                         static_cast<long long>((stop_read_deadline() - virtual_clock_start) /
                                                virtual_ms(1)));
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^1 0\n4500 1\n0\n3600\n$");
}

}  // namespace
