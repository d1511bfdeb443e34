// Every answer fault the stand-in can inject, at every exchange of a whole run where it makes a
// difference: the real zarvik against zarvik-sim, one CTest test per case. Each case ends with
// exactly its message and status, within the time-outs it has to wait out, without a crash or
// a busy wait, with the port's settings put back and, once the link was open, programming mode
// left (the leave the host's last frame), and before it never sent.
//
// The faults that cost a time-out run end to end once for each time-out, at the block read,
// where the real binary shows that it keeps real time: the drain's quiet time (a bad
// checksum), the interval (a truncated answer) and the header's total (silence). What every
// one of them does to an exchange, to the 100 ns, is the unit tests' (command_test,
// serial_timing_test, and run_test for the seven silent sign-ons). An exchange fails the same
// way whatever failed its answer, and the faults that cost no time show that at every
// exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "e2e_harness.h"

namespace {

// One block of 0x11: programmed as one page, its last byte polled, the block read back.
const std::string &code_file()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(256, 0x11));
    return path;
}

// The exchanges of `zarvik -o wdton=0 code.sre`, 48 frames in all: sign-on x3, set parameter,
// get parameter x9, programming mode, signature x3, erase, the same probe again (frames 19 to
// 35), extended fuse write and read, high and low fuse read, load address 0, page, load address
// 0x7f, poll read, load address 0, block read, lock bits, lock read-back, leave programming
// mode. The high and low reads are the extended read's exchange again and have no rows.
struct exchange_t {
    const char *name;
    const char *command;   // the answer hit, as the sim counts it: CMD:N
    int frame;             // the frame's place in the run, which is also its sequence number
    int capacity;          // the answer's length, the most the host takes
    const char *refusal;   // stderr when the answer is refused; null: the run goes on
    bool opened;           // programming mode was entered, so the exit leaves it
    bool second_status;    // the answer ends in a second status byte
    const char *chip;      // stderr's last line when the run fails there: what the chip holds
};

// What the chip holds at each point of the run: untouched before the erase took, then erased,
// then the pass has begun with nothing verified yet, then the block is verified.
constexpr const char *untouched = "";
constexpr const char *erased = "The chip is erased and not programmed.\n";
constexpr const char *pass_begun = "The chip is erased; verified so far: 0-0.\n";
constexpr const char *verified = "The chip is erased; verified so far: 0-0x100.\n";
// The run has done its work: what fails in its end changes nothing on the chip.
constexpr const char *finished = "";

constexpr exchange_t exchanges[] = {
    // A failed first sign-on is retried; the second after a good one ends the probe.
    {"first_sign_on", "0x01:1", 1, 11, nullptr, false, false, untouched},
    {"sign_on_after_a_good_one", "0x01:2", 2, 11, "No response from device.\n", false, false, untouched},
    {"set_parameter", "0x02:1", 4, 2, "Cannot set parameter 98 to 02.\n", false, false, untouched},
    // The hardware version reads as 0 and the run goes on.
    {"get_parameter", "0x03:1", 5, 3, nullptr, false, false, untouched},
    {"programming_mode", "0x10:1", 14, 2, "Cannot enter programming mode.\n", false, false, untouched},
    {"signature", "0x18:1", 15, 4, "Read signature failed.\n", true, true, untouched},
    {"erase", "0x12:1", 18, 2, "Chip erase failed.\n", true, false, untouched},
    {"sign_on_after_the_erase", "0x01:5", 20, 11, "No response from device.\n", true, false, erased},
    {"fuse_write", "0x17:1", 36, 3, "Write fuse failed.\n", true, true, erased},
    {"fuse_read", "0x18:7", 37, 4, "Read fuse failed.\n", true, true, erased},
    {"load_address", "0x06:1", 40, 2, "Load address failed.\n", true, false, pass_begun},
    {"page_programming", "0x13:1", 41, 2, "Program flash failed.\n", true, false, pass_begun},
    {"poll_read", "0x14:1", 43, 5, "Read byte failed.\n", true, true, pass_begun},
    {"block_read", "0x14:2", 45, 259, "Read page failed.\n", true, true, pass_begun},
    // The chip took the lock bits either way: the fault is in the answer only.
    {"lock_bits", "0x18:10", 46, 4, "Chip lock failed.\n", true, true, verified},
    {"lock_read", "0x1a:1", 47, 4, "Read lock failed.\n", true, true, verified},
    {"leaving_programming_mode", "0x11:1", 48, 2, "Cannot leave programming mode.\n", true, false, finished},
};

struct kind_t {
    const char *name;
    double wait;   // seconds the host waits on it: the drain's quiet time or a read time-out
};

// The one exchange where the kinds that wait run end to end, and those kinds: one for each
// time-out.
constexpr const char *waiting_exchange = "block_read";

bool runs_end_to_end(const exchange_t &x, const kind_t &k)
{
    if (k.wait == 0)
        return true;
    const std::string kind = k.name;
    return std::string(x.name) == waiting_exchange &&
           (kind == "checksum" || kind == "truncate" || kind == "silent");
}

constexpr kind_t kinds[] = {
    {"checksum", 5}, {"sequence", 5}, {"start", 5}, {"token", 5}, {"zerolen", 5},
    {"longlen", 5},
    // Half the body, then nothing: one interval time-out after the last byte.
    {"truncate", 5},
    // The header read's total time-out: 5000 x 5 + 5000 ms.
    {"silent", 30},
    {"status", 0}, {"status2", 0}, {"id", 0}, {"short", 0}, {"hangup", 0},
};

struct fault_case_t {
    std::string name;
    std::vector<std::string> sim_options;
    std::vector<std::string> zarvik_args;
    std::string err;              // exactly
    int status;
    std::string out_has;          // the exchange's own report on stdout, if any
    double wait;                  // the time-outs the case has to wait out, in seconds
    bool opened;
    bool line_stays = true;       // false when the fault takes the line away
};

void PrintTo(const fault_case_t &c, std::ostream *out)
{
    *out << c.name;
}

std::string printed(const char *format, int a, int b = 0, int c = 0)
{
    char text[120];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// What the exchange prints on stdout for a frame it refuses.
std::string report(const std::string &kind, const exchange_t &x)
{
    const int high = x.capacity / 256, low = x.capacity % 256;
    if (kind == "checksum")
        return "invalid reply checksum\n";
    if (kind == "sequence")
        return printed("got invalid header: 1b-%x-%x-%x-e\n", (x.frame + 1) % 256, high, low);
    if (kind == "start")
        return printed("got invalid header: 1a-%x-%x-%x-e\n", x.frame, high, low);
    if (kind == "token")
        return printed("got invalid header: 1b-%x-%x-%x-d\n", x.frame, high, low);
    if (kind == "zerolen")
        return printed("invalid reply length=0, expecting %d bytes\n", x.capacity);
    if (kind == "longlen")
        return printed("invalid reply length=300, expecting %d bytes\n", x.capacity);
    return "";
}

fault_case_t make_case(const exchange_t &x, const kind_t &k)
{
    const std::string kind = k.name;
    fault_case_t c;
    c.name = std::string(k.wait > 0 ? "Timeout_" : "") + kind + "_at_" + x.name;
    c.zarvik_args = {"-o", "wdton=0"};
    c.wait = k.wait;
    c.opened = x.opened;
    c.out_has = report(kind, x);
    if (kind == "hangup") {
        c.sim_options = {"--fault", "hangup:" + std::to_string(x.frame - 1)};
        c.err = std::string("avr-send: read error\n") + x.chip;
        c.status = 255;
        c.line_stays = false;
        return c;
    }
    c.sim_options = {"--fault", kind + ":" + x.command};
    const std::string name = x.name;
    // An ENTER whose answer was lost on the line (every kind with a wait) may have been carried
    // out: the exit leaves programming mode. One that was answered and refused was not.
    if (name == "programming_mode" && k.wait > 0)
        c.opened = true;
    if (name == "get_parameter") {
        c.zarvik_args.insert(c.zarvik_args.begin(), "-D");
        c.out_has += "Hardware Version: 0\n";
    }
    // A page whose programming reports a time-out status only warns; the read-back passes,
    // since the chip did take the page.
    const bool page_warning = name == "page_programming" && kind == "status";
    if (page_warning)
        c.out_has = "Programming flash: timeout at 0\n";
    if (x.refusal == nullptr || page_warning) {
        c.err = "";
        c.status = 0;
    } else {
        c.err = std::string(x.refusal) + x.chip;
        c.status = 255;
    }
    return c;
}

std::vector<fault_case_t> all_cases()
{
    std::vector<fault_case_t> cases;
    for (const exchange_t &x : exchanges)
        for (const kind_t &k : kinds)
            if ((std::string(k.name) != "status2" || x.second_status) && runs_end_to_end(x, k))
                cases.push_back(make_case(x, k));
    // The longest first, so that CTest starts them early.
    std::stable_sort(cases.begin(), cases.end(),
                     [](const fault_case_t &a, const fault_case_t &b) { return a.wait > b.wait; });
    return cases;
}

class fault_matrix_test : public testing::TestWithParam<fault_case_t> {};

TEST_P(fault_matrix_test, ends_as_promised)
{
    const fault_case_t &c = GetParam();
    std::vector<std::string> args = c.zarvik_args;
    args.push_back(code_file());
    expect_run_ends_as_promised(args, c.sim_options,
                                {c.err, c.status, c.out_has, c.wait, c.opened, c.line_stays});
}

INSTANTIATE_TEST_SUITE_P(fault_matrix, fault_matrix_test, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<fault_case_t> &info) {
                             return info.param.name;
                         });

}  // namespace
