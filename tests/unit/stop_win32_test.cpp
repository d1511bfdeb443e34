// The console handler's cancel on Windows: it may reach the main thread only inside a read of
// the port layer, never in a write, so that a frame being written always goes out whole. wine
// does not cancel a blocked ReadFile, so the guard itself is what can be shown here.
#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
