// The Windows port layer's wait on a line that stays silent, under wine as on Windows: it ends
// at its deadline, never before it (the driver counts whole milliseconds) and not a slice
// later either (the driver's time-outs are set anew for the last, shorter slice). Real time:
// the wait is ReadFile's.
#include "link/platform/serial.h"
#include "link/platform/serial_timing.h"

#include <gtest/gtest.h>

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

}  // namespace
