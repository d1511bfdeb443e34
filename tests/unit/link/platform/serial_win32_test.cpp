// The Windows port layer on a line that stays silent, under wine as on Windows: a wait ends at
// its deadline, never before it (the driver counts whole milliseconds) and not a slice later
// either (the driver's time-outs are set anew for the last, shorter slice); the close waits
// for the output queue, watched, before the settings go back. Real time: the wait is
// ReadFile's.
#include "link/platform/serial.h"
#include "link/platform/serial_output_queue.h"
#include "link/platform/serial_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "link/platform/clock.h"

namespace {

// A pseudo-terminal master whose other end nobody has opened: wine takes it for a serial port
// (it has terminal settings), and a read on it waits out its whole time-out.
constexpr const char *silent_line = "Z:\\dev\\ptmx";

TEST(SerialWin32, TimeoutAWaitOnASilentLineEndsAtItsDeadline)
{
    serial_t *port = serial_open(silent_line);
    if (port == nullptr)
        GTEST_SKIP() << silent_line << ": " << serial_failure() << " (a silent line of wine's)";
    ASSERT_TRUE(serial_save_state(port));
    ASSERT_TRUE(serial_set_state(port));
    ASSERT_TRUE(serial_set_timeouts(port, {5000, 5000, 5000}));
    // Deadlines between whole milliseconds, one within a slice of the wait and one just past
    // a slice, whose rest is one millisecond.
    for (const std::int64_t units : {205'000, 1'005'000}) {
        SCOPED_TRACE(units);
        const std::int64_t deadline = clock_now() + units;
        EXPECT_EQ(platform_wait_readable(port, deadline), 0);
        const std::int64_t late = clock_now() - deadline;
        EXPECT_GE(late, 0);
        EXPECT_LT(late, 50 * clock_ticks_per_ms);
    }
    EXPECT_TRUE(serial_close(port));
}

// The output queue the close is shown, one fewer byte at each look (-1: never empty), and the
// line's speed at each look. A close that looks on and on is shown an empty queue at last,
// so that it fails the test on its count of looks instead of waiting for ever.
struct watched_queue_t {
    int queued = 0;
    std::vector<DWORD> speeds;
};

constexpr std::size_t looks_at_most = 5000;

watched_queue_t watched;

bool watched_queued(HANDLE handle, DWORD &bytes)
{
    DCB line{};
    line.DCBlength = sizeof line;
    GetCommState(handle, &line);
    watched.speeds.push_back(line.BaudRate);
    bytes = watched.queued < 0 && watched.speeds.size() < looks_at_most
                ? 64
                : static_cast<DWORD>(std::max(watched.queued, 0));
    if (watched.queued > 0)
        --watched.queued;
    return true;
}

// The leave's frame may still be on its way when the run closes the port: a change of
// settings would cut it off, so the close waits for the output queue to empty before it puts
// them back, and only a bounded while for a queue that never empties.
TEST(SerialWin32, TheCloseWaitsForTheOutputBeforeItPutsTheSettingsBack)
{
    struct {
        const char *what;
        int queued;
        std::size_t looks;   // 0: as many as the bound allows
    } const cases[] = {
        {"a queue that empties after two looks", 2, 3},
        {"a queue that never empties", -1, 0},
    };
    const serial_output_queue_t system_queue = serial_output_queue;
    serial_output_queue = {watched_queued};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        watched = {};
        watched.queued = c.queued;
        serial_t *port = serial_open(silent_line);
        if (port == nullptr) {
            serial_output_queue = system_queue;
            GTEST_SKIP() << silent_line << ": " << serial_failure();
        }
        ASSERT_TRUE(serial_save_state(port));
        ASSERT_TRUE(serial_set_state(port));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(serial_close(port));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        if (c.looks != 0)
            EXPECT_EQ(watched.speeds.size(), c.looks);
        else
            EXPECT_GT(watched.speeds.size(), 10u);
        EXPECT_LT(watched.speeds.size(), looks_at_most);
        EXPECT_EQ(std::count(watched.speeds.begin(), watched.speeds.end(), DWORD{CBR_115200}),
                  static_cast<std::ptrdiff_t>(watched.speeds.size()))
            << "the settings were put back before the output had gone";
    }
    serial_output_queue = system_queue;
}

}  // namespace
