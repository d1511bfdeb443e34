// A line that misbehaves under the real zarvik: a programmer that answers late or one byte at a
// time, and one that floods the line with garbage. Each ends with the messages and status the
// user is promised, within the read time-outs, without a crash or a busy wait, and with the
// port's settings put back. (The line going away altogether is the hangup fault of the fault
// matrix.) The cases that wait keep to about one of each kind, to show that the real binary
// keeps real time; the rest of what a slow line does to an answer is the unit tests'
// (command_test, run_test), in virtual time.
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

// One block of 0x11, as in the fault matrix: the erase is frame 18 (0x12).
const std::string &code_file()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(256, 0x11));
    return path;
}

struct line_case_t {
    const char *name;
    std::vector<std::string> sim_options;
    std::vector<std::string> zarvik_args;
    std::string err;        // exactly
    int status;
    const char *out_has;    // on stdout, if not empty
    double seconds;         // the waits the case is allowed, before the margin
    bool opened;            // programming mode was entered: the run leaves it
};

void PrintTo(const line_case_t &c, std::ostream *out)
{
    *out << c.name;
}

// What the run's end says the chip holds when a block's read fails: the pass had begun.
const std::string nothing_verified = "The chip is erased; verified so far: 0-0.\n";

const line_case_t line_cases[] = {
    // The header read allows 30 s for an answer to begin.
    {"Timeout_an_answer_6_s_late_is_waited_for", {"--fault", "late:6000:0x12"}, {},
     "", 0, "Memory read/write protection enabled.\n", 6, true},
    // A programmer frozen for 31 s mid-pass that then answers: the stale answer comes 0.9 s
    // into the wait for the leave's, the leave's own answer right behind it; the leave takes
    // its own and throws the stale one away.
    {"Timeout_a_block_read_answer_31_s_late_fails_the_read_but_not_the_leaving",
     {"--fault", "late:31000:0x14:2"}, {}, "Read page failed.\n" + nothing_verified, 255, "", 31, true},
    // Bytes 6 s apart: the interval time-out ends the read after the first, and the rest is
    // given up at once.
    {"Timeout_bytes_6_s_apart_end_the_sign_on", {"--fault", "drip:6000:0x01:2"}, {},
     "No response from device.\n", 255, "", 6 + 5, false},
    // A checksum just past the interval time-out fails the read; the exit waits for the line
    // to settle, so that the late byte is not taken for the answer to leaving programming mode.
    {"Timeout_a_checksum_just_too_late_fails_the_read_but_not_the_leaving",
     {"--fault", "stallsum:5050:0x14:2"}, {}, "Read page failed.\n" + nothing_verified, 255, "",
     5 + 0.1, true},
    // A 7 s stall before the checksum: the interval runs on from the body's last byte; the
    // late checksum, and the leave's answer behind it, come after the leave's time is up.
    {"Timeout_a_7_s_stall_before_a_block_read_checksum_fails_the_read",
     {"--fault", "stallsum:7000:0x14:2"}, {},
     "Read page failed.\n" + nothing_verified + "Cannot leave programming mode.\n", 255, "",
     5 + 0.1 + 1, true},
    // Garbage without end: every read is full at once, every answer refused; the drain keeps
    // to its 300 bytes, so the run ends quickly.
    {"a_flood_from_the_start_ends_the_sign_on", {"--fault", "flood:0x01:1"}, {},
     "No response from device.\n", 255, "got invalid header: ", 0, false},
    {"a_flood_at_the_line_speed_ends_the_sign_on", {"--baud", "115200", "--fault", "flood:0x01:1"},
     {}, "No response from device.\n", 255, "got invalid header: ", 0, false},
    {"a_flood_mid_run_fails_the_operation_and_the_leaving", {"--fault", "flood:0x06:1"}, {},
     "Load address failed.\n" + nothing_verified + "Cannot leave programming mode.\n", 255, "got invalid header: ", 0,
     true},
};

class line_fault_test : public testing::TestWithParam<line_case_t> {};

TEST_P(line_fault_test, ends_as_promised)
{
    const line_case_t &c = GetParam();
    std::vector<std::string> args = c.zarvik_args;
    args.push_back(code_file());
    expect_run_ends_as_promised(args, c.sim_options,
                                {c.err, c.status, c.out_has, c.seconds, c.opened, true});
}

INSTANTIATE_TEST_SUITE_P(line_faults, line_fault_test, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<line_case_t> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
