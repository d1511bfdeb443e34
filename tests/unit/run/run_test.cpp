// Whole runs of the program on the scripted line in virtual time, each in a child process
// (the run ends the process): how end_run leaves after a silent programmer and after a stop.
// The line reports at its close when, and what was sent.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "run/run.h"
#include "scratch_dir.h"
#include "virtual_clock.h"
#include "virtual_line.h"

namespace {

#ifdef _WIN32
constexpr int link_failure_status = -1;
#else
constexpr int link_failure_status = 255;
#endif

// Sixteen bytes of 0x11 at address 0.
constexpr const char *code = "S113000011111111111111111111111111111111DC\nS9030000FC\n";

int run_program(const std::string &code_path, std::vector<std::string> options = {})
{
    std::vector<std::string> args{"zarvik", "-f", "virtual"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(code_path);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    virtual_line_report_at_close();
    return run_zarvik(static_cast<int>(args.size()), argv.data());
}

TEST(RunTiming, ASilentProgrammerIsTriedSevenTimesOverAHeaderTimeOutEach)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^No response from device\\.\nvirtual line closed at 210000 ms, settings back; "
                "sent 01 01 01 01 01 01 01\n$");
}

TEST(RunTiming, OneSilentSignOnCostsOneHeaderTimeOutAndTheRunGoesOn)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_no_answer();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    // The erase then meets silence; the leave is answered.
    virtual_line_no_answer();
    virtual_line_answer({0x11, 0x00});
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^Chip erase failed\\.\nvirtual line closed at 60100 ms, settings back; "
                "sent 01 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}

// The exit settles the line for 100 ms, but an answer later than that meets the leave: the
// leave is refused and drained, and the run says so after the erase's failure.
TEST(RunTiming, AnEraseAnswerTooLateFailsTheEraseAndTheLeave)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    virtual_line_answer({0x12, 0x00}, 31000);
    virtual_line_answer({0x11, 0x00}, 1000);
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^Chip erase failed\\.\nvirtual line closed at 36100 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n"
                "Cannot leave programming mode\\.\n$");
}

#ifndef _WIN32
TEST(RunTiming, AStopDuringASilentEraseLeavesWithinTheBoundAndEndsByTheSignal)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    virtual_line_no_answer();
    virtual_line_answer({0x11, 0x00});
    virtual_clock_signal_at(1000, SIGTERM);
    EXPECT_EXIT(run_program(path), testing::KilledBySignal(SIGTERM),
                "^virtual line closed at 4500 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}

TEST(RunTiming, AStopBetweenExchangesSendsNoFurtherCommandButTheLeave)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    // The erase's answer comes after the stop, in time; the run then leaves.
    virtual_line_answer({0x12, 0x00}, 2000);
    virtual_line_answer({0x11, 0x00});
    virtual_clock_signal_at(1000, SIGTERM);
    EXPECT_EXIT(run_program(path), testing::KilledBySignal(SIGTERM),
                "^virtual line closed at 2000 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}
#endif

}  // namespace
