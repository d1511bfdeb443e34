// The allocation counter, preloaded into a probe process whose allocations and frames are
// known (alloc_probe.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "alloc_report.h"

extern char **environ;

namespace {

alloc_report_t run_probe(const char *mode)
{
    const char *base = std::getenv("TMPDIR");
    std::string directory = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/zarvik-alloc-test-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr)
        ADD_FAILURE() << "no scratch directory";
    const std::string report_file = directory + "/alloc.txt";
    const std::string preload = std::string("LD_PRELOAD=") + ZARVIK_ALLOC_SHIM;
    const std::string report_env = "ZARVIK_ALLOC_REPORT=" + report_file;
    char *argv[] = {const_cast<char *>(ALLOC_PROBE_BINARY), const_cast<char *>(mode), nullptr};
    char *envp[] = {const_cast<char *>(preload.c_str()), const_cast<char *>(report_env.c_str()),
                    nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp), 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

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
