// The console handler on Windows: its cancel may reach the main thread only inside a read of
// the port layer, never in a write, so that a frame being written always goes out whole; and
// where a blocked ReadFile is not cancelled (wine does not cancel one), the port layer's wait
// still sees a stop soon.
#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <windows.h>

#include "link/platform/clock.h"
#include "link/platform/serial.h"
#include "link/platform/serial_timing.h"

namespace {

bool cancel_from_another_thread()
{
    bool cancelled = false;
    std::thread handler([&cancelled] { cancelled = stop_cancel_read(); });
    handler.join();
    return cancelled;
}

TEST(StopWin32, TheCancelReachesTheMainThreadOnlyInsideARead)
{
    stop_install();
    EXPECT_FALSE(cancel_from_another_thread()) << "before any read";
    stop_read_begin();
    EXPECT_TRUE(cancel_from_another_thread()) << "inside a read";
    stop_read_end();
    EXPECT_FALSE(cancel_from_another_thread()) << "after the read, where a write may follow";
}

// Ctrl-C as the system delivers it: kernelbase's CtrlRoutine, on a thread of its own, runs the
// console handlers.
void press_ctrl_c()
{
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr)
        return;
    const HANDLE thread =
        CreateThread(nullptr, 0, routine, reinterpret_cast<void *>(CTRL_C_EVENT), 0, nullptr);
    if (thread == nullptr)
        return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// Under wine: a pseudo-terminal master whose other end nobody has opened. wine takes it for a
// serial port (it has terminal settings), and a read on it waits out its whole time-out.
constexpr const char *silent_line = "Z:\\dev\\ptmx";

// Ctrl-C 20 ms into a wait whose own deadline is 30 s away: the wait hands the stop's deadline
// to its caller within a fraction of a second. Measured from the request as the handler
// stamped it (its read deadline less the answer in flight's share) to the wait's return, which is what the wait
// controls; a read that ends only at the stop's read deadline could not show how soon the
// stop was seen. A stop cannot be taken back: one such case per process.
TEST(StopWin32, AStopDuringAWaitOnASilentLineIsSeenWithinHalfASecond)
{
    stop_install();
    if (stop_read_deadline() != clock_never)
        GTEST_SKIP() << "a stop was requested before, in this process";
    serial_t *port = serial_open(silent_line);
    if (port == nullptr)
        GTEST_SKIP() << silent_line << ": " << serial_failure() << " (a silent line of wine's)";
    ASSERT_TRUE(serial_save_state(port));
    ASSERT_TRUE(serial_set_state(port));
    ASSERT_TRUE(serial_set_timeouts(port, {5000, 5000, 5000}));

    std::thread console([] {
        Sleep(20);
        press_ctrl_c();
    });
    const std::int64_t began = clock_now();
    const int woke = platform_wait_readable(port, began + 30000 * clock_ticks_per_ms);
    const std::int64_t returned = clock_now();
    console.join();
    serial_close(port);

    ASSERT_NE(stop_read_deadline(), clock_never) << "the handler did not run";
    EXPECT_EQ(woke, platform_woken);
    const std::int64_t requested =
        stop_read_deadline() - stop_in_flight_ms * clock_ticks_per_ms;
    const double seen_ms = static_cast<double>(returned - requested) / clock_ticks_per_ms;
    // A wait that looks at the stop once a second would take some 980 ms here.
    EXPECT_LT(seen_ms, 500.0);
    std::printf("stop seen %.1f ms after the request, %.1f ms into the wait\n", seen_ms,
                static_cast<double>(requested - began) / clock_ticks_per_ms);
}

}  // namespace
