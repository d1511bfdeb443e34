// The reads and the discard of the port layer under their deadlines, on the scripted line in
// virtual time: each time-out is checked to the 100 ns, and costs no real time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "link/line.h"
#include "link/platform/clock.h"
#include "link/platform/serial.h"
#include "virtual_clock.h"
#include "virtual_line.h"

namespace {

struct arrival_case_t {
    const char *name;
    std::vector<std::pair<std::int64_t, std::size_t>> arrivals;   // (ms, bytes) of 0x55
    std::size_t asked;
    std::ptrdiff_t got;
    std::int64_t ends_ms;   // when the read returns
};

void PrintTo(const arrival_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// Under the link's time-outs: 5000 ms between bytes, 5000 x n + 5000 ms in all.
const arrival_case_t read_cases[] = {
    {"silent_header", {}, 5, 0, 30000},
    {"silent_byte", {}, 1, 0, 10000},
    {"silent_block", {}, 259, 0, 5000 * 259 + 5000},
    {"whole_at_once", {{2000, 5}}, 5, 5, 2000},
    {"first_byte_at_the_last_moment", {{29999, 1}}, 5, 1, 30000},
    {"total_time_out_before_the_interval", {{29000, 1}, {33000, 4}}, 5, 1, 30000},
    {"gap_just_short_of_the_interval", {{0, 1}, {4999, 4}}, 5, 5, 4999},
    {"gap_just_past_the_interval", {{0, 1}, {5001, 4}}, 5, 1, 5000},
    // The interval runs from the latest byte: every gap here is short, the whole is not.
    {"gaps_each_short", {{0, 1}, {4000, 1}, {8000, 1}, {12000, 1}, {16000, 1}}, 5, 5, 16000},
    {"gap_after_the_third_byte", {{0, 1}, {4000, 1}, {8000, 1}, {13001, 2}}, 5, 3, 13000},
    {"more_than_asked", {{100, 8}}, 5, 5, 100},
};

class serial_read_test : public testing::TestWithParam<arrival_case_t> {};

TEST_P(serial_read_test, EndsAtItsDeadline)
{
    const arrival_case_t &c = GetParam();
    serial_t *port = virtual_line_open();
    for (const auto &[ms, count] : c.arrivals)
        virtual_line_bytes_at(ms, std::vector<std::uint8_t>(count, 0x55));
    std::vector<std::uint8_t> buffer(c.asked);
    EXPECT_EQ(serial_read(port, buffer), c.got);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(c.ends_ms));
}

INSTANTIATE_TEST_SUITE_P(serial_timing, serial_read_test, testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialTiming, TheRestOfAnAnswerRunsItsIntervalFromTheLastByteBefore)
{
    serial_t *port = virtual_line_open();
    virtual_line_bytes_at(1000, {1, 2, 3, 4, 5});
    virtual_line_bytes_at(7000, {6, 7, 8});
    std::array<std::uint8_t, 5> header{};
    ASSERT_EQ(serial_read(port, header), 5);
    std::array<std::uint8_t, 3> body{};
    // 5000 ms after the header's last byte, not 5000 x 3 + 5000 ms after the call.
    EXPECT_EQ(serial_read_more(port, body), 0);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(6000));
    // A plain read waits for them under its own total.
    EXPECT_EQ(serial_read(port, body), 3);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(7000));
}

TEST(SerialTiming, ARestWhoseIntervalHasPassedStillTakesWhatIsThere)
{
    serial_t *port = virtual_line_open();
    virtual_line_bytes_at(0, {1, 2, 3, 4, 5, 6, 7});
    std::array<std::uint8_t, 5> header{};
    ASSERT_EQ(serial_read(port, header), 5);
    // The host was away past the interval; the bytes came in time and are there.
    virtual_clock_advance_to(clock_now() + virtual_ms(9000));
    std::array<std::uint8_t, 2> rest{};
    EXPECT_EQ(serial_read_more(port, rest), 2);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(9000));
}

TEST(SerialTiming, AWaitThatBeginsLateStillTakesBytesThatCameInTime)
{
    serial_t *port = virtual_line_open();
    virtual_line_bytes_at(20000, {1, 2, 3, 4, 5});
    virtual_line_stall(40000);
    std::array<std::uint8_t, 5> header{};
    EXPECT_EQ(serial_read(port, header), 5);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(40000));
}

TEST(SerialTiming, ABlockDrippingAtLineRateCostsFewWakeUpsAndNoLateness)
{
    serial_t *port = virtual_line_open();
    // One byte time: 10 bits at 115200 baud, in 100 ns units.
    constexpr std::int64_t byte_units = 10 * 10000000LL / 115200;
    virtual_line_drip(virtual_clock_start, 259, byte_units);
    std::vector<std::uint8_t> block(259);
    EXPECT_EQ(serial_read(port, block), 259);
    EXPECT_EQ(virtual_clock_elapsed(), 258 * byte_units);
    EXPECT_LE(virtual_line_waits(), 10u);
}

// Another reader on the line: the wait sees bytes, the read finds them gone.
TEST(SerialTiming, BytesAnotherReaderTookAreNoBytesForTheInterval)
{
    serial_t *port = virtual_line_open();
    virtual_line_bytes_at(0, {1});
    virtual_line_taken_at(4000);
    virtual_line_bytes_at(8000, {2, 3, 4, 5});
    std::array<std::uint8_t, 5> header{};
    EXPECT_EQ(serial_read(port, header), 1);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(5000));
}

TEST(SerialTiming, ALineAnotherReaderEmptiesEndsTheReadAtItsDeadlineWithoutSpinning)
{
    serial_t *port = virtual_line_open();
    for (int ms = 1000; ms < 40000; ms += 1000)
        virtual_line_taken_at(ms);
    std::array<std::uint8_t, 5> header{};
    EXPECT_EQ(serial_read(port, header), 0);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(30000));
    EXPECT_LE(virtual_line_waits(), 40u);
    // And the discard at its quiet time.
    EXPECT_EQ(serial_discard(port, 300, 5000), 0);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(35000));
}

TEST(SerialTiming, AReadUntilADeadlineReturnsWhatComesFirst)
{
    serial_t *port = virtual_line_open();
    virtual_line_taken_at(500);
    virtual_line_bytes_at(1200, {1, 2});
    virtual_line_bytes_at(1300, {3});
    std::array<std::uint8_t, 8> buffer{};
    const std::int64_t start = clock_now();
    EXPECT_EQ(serial_read_until(port, buffer, start + virtual_ms(2000)), 2);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(1200));
    EXPECT_EQ(serial_read_until(port, buffer, start + virtual_ms(2000)), 1);
    EXPECT_EQ(serial_read_until(port, buffer, start + virtual_ms(2000)), 0);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(2000));
}

// The wait for the rest of a block is cut at the read's deadline: a first byte that comes a
// moment before the total time-out, with nothing behind it, ends the read at that time-out,
// not the 258 byte times later that the rest would have needed on the line.
TEST(SerialTiming, TheWaitForTheRestOfABlockEndsAtTheReadsDeadline)
{
    serial_t *port = virtual_line_open();
    const std::int64_t total = virtual_ms(5000 * 259 + 5000);
    virtual_line_drip(virtual_clock_start + total - 1, 1, 0);
    std::vector<std::uint8_t> block(259);
    EXPECT_EQ(serial_read(port, block), 1);
    EXPECT_EQ(virtual_clock_elapsed(), total);
}

struct discard_case_t {
    const char *name;
    std::vector<std::pair<std::int64_t, std::size_t>> arrivals;
    std::uint32_t quiet_ms;
    std::ptrdiff_t gone;
    std::int64_t ends_ms;
};

void PrintTo(const discard_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// The drain's 5000 ms and the settle's 100 ms of quiet, and the 300 bytes at most.
const discard_case_t discard_cases[] = {
    {"drain_on_a_quiet_line", {}, 5000, 0, 5000},
    {"settle_on_a_quiet_line", {}, 100, 0, 100},
    {"drain_runs_from_the_last_byte", {{0, 3}, {4900, 3}, {9800, 3}}, 5000, 9, 14800},
    {"drain_ends_at_a_gap_of_its_quiet_time", {{0, 3}, {5001, 3}}, 5000, 3, 5000},
    {"settle_ends_at_a_gap_of_its_quiet_time", {{0, 3}, {99, 3}, {200, 3}}, 100, 6, 199},
    {"a_chattering_line_ends_at_300_bytes", {{0, 200}, {3000, 200}, {6000, 200}}, 5000, 300, 3000},
};

class serial_discard_test : public testing::TestWithParam<discard_case_t> {};

TEST_P(serial_discard_test, EndsAtItsQuietTimeOrLimit)
{
    const discard_case_t &c = GetParam();
    serial_t *port = virtual_line_open();
    for (const auto &[ms, count] : c.arrivals)
        virtual_line_bytes_at(ms, std::vector<std::uint8_t>(count, 0x1B));
    EXPECT_EQ(serial_discard(port, 300, c.quiet_ms), c.gone);
    EXPECT_EQ(virtual_clock_elapsed(), virtual_ms(c.ends_ms));
}

INSTANTIATE_TEST_SUITE_P(serial_timing, serial_discard_test, testing::ValuesIn(discard_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
