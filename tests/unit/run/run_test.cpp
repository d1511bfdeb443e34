// Whole runs of the program on the scripted line in virtual time, each in a child process
// (the run ends the process): how end_run leaves after a silent programmer and after a stop.
// The line reports its open, and at its close when, and what was sent. The run's stdout goes
// to the same place as its stderr, buffered as in a pipe (`zarvik ... | tee`), so that a
// report the run has not flushed by then shows below the line's.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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
    std::fflush(stdout);
    dup2(fileno(stderr), fileno(stdout));
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    virtual_line_report_open_and_close();
    return run_zarvik(static_cast<int>(args.size()), argv.data());
}

TEST(RunTiming, ASilentProgrammerIsTriedSevenTimesOverAHeaderTimeOutEach)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "No response from device\\.\nvirtual line closed at 210000 ms, settings back; "
                "sent 01 01 01 01 01 01 01\n$");
}

// A second program reading the line takes every answer: to zarvik each sign-on is silent,
// and the run ends by its time-outs, the port put back.
TEST(RunTiming, AnotherReaderTakingEveryAnswerEndsTheRunByItsTimeOuts)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_answers_taken();
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "No response from device\\.\nvirtual line closed at 210000 ms, settings back; "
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
                "^Memory: 0-0x10\nvirtual line opened\n"
                "Chip erase failed\\.\nvirtual line closed at 60100 ms, settings back; "
                "sent 01 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}

// Code, the probe's answers and `erase` as the erase's answer, with `leave` as the leave's.
void script_erase_and_leave(void (*erase)(), void (*leave)())
{
    virtual_line_reset();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    erase();
    leave();
}

struct leave_case_t {
    const char *name;
    void (*erase)();
    void (*leave)();
    const char *err;   // a regular expression
};

void PrintTo(const leave_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// After a failed exchange the exit settles the line for 100 ms, then takes only the leave's
// own answer, throwing away the rest of a late answer before it, for 1 s.
const leave_case_t leave_cases[] = {
    // The stale answer at 31 s, the leave's right behind it.
    {"an_erase_answer_too_late_fails_the_erase_but_not_the_leave",
     [] { virtual_line_answer({0x12, 0x00}, 31000); },
     [] { virtual_line_answer({0x11, 0x00}, 1000); },
     "^Memory: 0-0x10\nvirtual line opened\n"
     "Chip erase failed\\.\nvirtual line closed at 31100 ms, settings back; "
     "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$"},
    // The checksum 5.2 s late, after the settle: thrown away, and the leave's answer taken.
    {"a_checksum_after_the_settle_fails_the_erase_but_not_the_leave",
     [] { virtual_line_answer({0x12, 0x00}, 0, {{7, 5200}}); },
     [] { virtual_line_answer({0x11, 0x00}, 100); },
     "^Memory: 0-0x10\nvirtual line opened\n"
     "Chip erase failed\\.\nvirtual line closed at 5200 ms, settings back; "
     "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$"},
    // Bytes 6 s apart: the erase fails at the first gap, and the leave's answer behind the
    // rest of them comes after the leave's second.
    {"a_dripping_answer_fails_the_erase_and_the_leave",
     [] {
         virtual_line_answer({0x12, 0x00}, 0,
                             {{1, 6000}, {2, 6000}, {3, 6000}, {4, 6000}, {5, 6000}, {6, 6000},
                              {7, 6000}});
     },
     [] { virtual_line_answer({0x11, 0x00}, 37000); },
     "^Memory: 0-0x10\nvirtual line opened\n"
     "Chip erase failed\\.\nvirtual line closed at 6100 ms, settings back; "
     "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\nCannot leave programming mode\\.\n$"},
    {"a_silent_leave_after_a_silent_erase",
     [] { virtual_line_no_answer(); }, [] { virtual_line_no_answer(); },
     "^Memory: 0-0x10\nvirtual line opened\n"
     "Chip erase failed\\.\nvirtual line closed at 31100 ms, settings back; "
     "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\nCannot leave programming mode\\.\n$"},
};

class leave_test : public testing::TestWithParam<leave_case_t> {};

TEST_P(leave_test, TheExitLeavesInItsOwnTime)
{
    const leave_case_t &c = GetParam();
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    script_erase_and_leave(c.erase, c.leave);
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status), c.err);
}

INSTANTIATE_TEST_SUITE_P(run, leave_test, testing::ValuesIn(leave_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ENTER's answer lost on the line: the programmer may have carried it out, so the exit leaves.
TEST(RunTiming, ALostEnterAnswerStillGetsALeave)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    for (int i = 0; i < 3; ++i)
        virtual_line_answer({0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'});
    virtual_line_answer({0x02, 0x00});
    for (const std::uint8_t value : {2, 10, 2, 2})
        virtual_line_answer({0x03, 0x00, value});
    virtual_line_no_answer();
    virtual_line_answer({0x11, 0x00});
    EXPECT_EXIT(run_program(path), testing::ExitedWithCode(link_failure_status),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "Cannot enter programming mode\\.\nvirtual line closed at 30100 ms, settings "
                "back; sent 01 01 01 02 03 03 03 03 10 11\n$");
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
    // The erase's read gives up 2500 ms after the stop; the leave follows its 100 ms settle.
    EXPECT_EXIT(run_program(path), testing::KilledBySignal(SIGTERM),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "Stopped by SIGTERM\\.\nvirtual line closed at 3600 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}

TEST(RunTiming, AfterAStopTheLeaveWaitsItsOwnSecondAndNoLonger)
{
    scratch_dir dir;
    const std::string path = dir.write("code.sre", code);
    virtual_line_reset();
    virtual_line_answer_probe({0x1E, 0x97, 0x02});
    virtual_line_no_answer();
    virtual_line_answer({0x11, 0x00}, 1500);
    virtual_clock_signal_at(1000, SIGTERM);
    EXPECT_EXIT(run_program(path), testing::KilledBySignal(SIGTERM),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "Stopped by SIGTERM\\.\nvirtual line closed at 4500 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\nCannot leave programming "
                "mode\\.\n$");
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
    // The erase went through: the chip is erased, and nothing more was sent.
    EXPECT_EXIT(run_program(path), testing::KilledBySignal(SIGTERM),
                "^Memory: 0-0x10\nvirtual line opened\n"
                "Stopped by SIGTERM\\.\nThe chip is erased and not programmed\\.\n"
                "virtual line closed at 2000 ms, settings back; "
                "sent 01 01 01 02 03 03 03 03 10 18 18 18 12 11\n$");
}
#endif

}  // namespace
