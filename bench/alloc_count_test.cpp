// The allocation counter, preloaded into a probe process whose allocations and frames are
// known (alloc_probe.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "alloc_report.h"
#include "files.h"
#include "process.h"

namespace {

alloc_report_t run_probe(const char *mode)
{
    const std::string directory = make_temp_dir("alloc-test");
    const std::string report_file = directory + "/alloc.txt";
    child_t child = child_start({ALLOC_PROBE_BINARY, mode}, inherited_fd, inherited_fd,
                                {std::string("LD_PRELOAD=") + ZARVIK_ALLOC_SHIM,
                                 "ZARVIK_ALLOC_REPORT=" + report_file});
    child_end_t end;
    if (!child_wait(child, std::chrono::seconds(60), end)) {
        ADD_FAILURE() << "the probe did not end";
        child_kill(child);
    }
    EXPECT_EQ(end.status, 0);

    alloc_report_t report;
    EXPECT_TRUE(read_alloc_report(report_file, report));
    unlink(report_file.c_str());
    rmdir(directory.c_str());
    return report;
}

TEST(AllocCount, CountsTheAllocationsBetweenTheFirstAndTheLastFlashFrame)
{
    const alloc_report_t report = run_probe("frames");
    // The address frame and the lone 0x13 byte open nothing; every kind of allocation counts.
    EXPECT_EQ(report.flash_frames, 2u);
    EXPECT_EQ(report.during, 7u);
    EXPECT_GE(report.before, 4u);
    EXPECT_GE(report.after, 2u);
}

TEST(AllocCount, WithoutFlashFramesEveryAllocationCountsAsBefore)
{
    const alloc_report_t report = run_probe("none");
    EXPECT_EQ(report.flash_frames, 0u);
    EXPECT_EQ(report.during, 0u);
    EXPECT_EQ(report.after, 0u);
    EXPECT_GE(report.before, 13u);
}

}  // namespace
