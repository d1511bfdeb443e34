// How a stop ends a run of the real zarvik against zarvik-sim: programming mode is left
// wherever a frame can still go, the answer in flight is taken when it comes in time, every
// later read is bounded so that the process ends within 4 s of the first stop whatever the
// line does, and the waits that let the chip finish a write run whole. Under wine only SIGINT,
// which arrives as Ctrl-C.
//
// The stand-in holds an answer (fault hold) until it gets SIGUSR2; its log shows the held
// answer before it takes any signal again, so a test that has seen that line stops zarvik
// while the answer is surely in flight, and then lets the answer go.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_harness.h"
#include "run_records.h"

namespace {

using std::chrono::milliseconds;

constexpr const char *leave_progmode_body = "11 01 01";
// From the first stop to the end of the process, whatever the line does.
constexpr double stop_bound_s = 4;
// The margin for a loaded machine, and under wine for its own start and end.
constexpr double margin_s = 1.5;

// Four pages: the third flash read is a block read mid-pass.
const std::string &pass_code()
{
    static const std::string path = write_srec_file(sample_code(1024));
    return path;
}

// 64 KiB: at 115200 baud the pass takes some 12 s.
const std::string &long_code()
{
    static const std::string path = write_srec_file(sample_code(0x10000));
    return path;
}

// Waits until `count` lines of the stand-in's frame log hold `needle`; false after `limit`.
// Reads only what was added since the last look, since a paced run's log grows to a few MB.
bool wait_for_log(const stand_in_t &sim, const std::string &needle, int count, milliseconds limit)
{
    const std::string path = sim.dir + "/" + stand_in_log_name;
    const std::int64_t give_up = monotonic_ns() + limit.count() * 1000000;
    off_t offset = 0;
    std::string partial;
    int seen = 0;
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::array<char, 65536> chunk;
            ssize_t got = 0;
            while ((got = pread(fd, chunk.data(), chunk.size(), offset)) > 0) {
                offset += got;
                partial.append(chunk.data(), static_cast<std::size_t>(got));
                std::size_t end = 0;
                while ((end = partial.find('\n')) != std::string::npos) {
                    if (std::string_view(partial).substr(0, end).find(needle) != std::string_view::npos)
                        seen++;
                    partial.erase(0, end + 1);
                }
            }
            close(fd);
        }
        if (seen >= count)
            return true;
        if (monotonic_ns() > give_up)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// zarvik started on a stand-in's port, its output going to files in the stand-in's folder.
struct zarvik_child_t {
    child_t child;
    std::string out_path;
    std::string err_path;
};

zarvik_child_t start_zarvik(const stand_in_t &sim, const std::vector<std::string> &args)
{
    zarvik_child_t z;
    z.out_path = sim.dir + "/zarvik.out";
    z.err_path = sim.dir + "/zarvik.err";
    const int out = open(z.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(z.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> all{"-f", sim.port.name};
    all.insert(all.end(), args.begin(), args.end());
    z.child = child_start(zarvik_command(all), out, err);
    close(out);
    close(err);
    return z;
}

struct stopped_run_t {
    bool triggered = false;   // the log showed what the stop waited for
    bool ended = false;       // zarvik ended by itself
    child_end_t end;
    std::string out, err;
    double stop_to_end_s = -1;   // from the first signal to the end of the process
    sim_state_t sim;
    std::vector<logged_frame_t> frames;
};

// What a stopped run does: a signal once the log shows `trigger` (`count` times) and `delay`
// has passed, the held answers released `release` after the signal (never when negative).
struct stop_plan_t {
    std::string trigger = "fault=hold";
    int count = 1;
    milliseconds delay{0};
    int signal = SIGINT;
    milliseconds release{200};
};

// Kills zarvik when it is still running after `limit`, stops the stand-in and collects it all.
// `other`: a further program on the port, ended before the stand-in is stopped, so that the
// stand-in sees the port closed.
void finish(zarvik_child_t &z, stand_in_t &sim, std::int64_t signal_ns, milliseconds limit,
            stopped_run_t &run, child_t *other = nullptr)
{
    run.ended = child_wait(z.child, limit, run.end);
    if (other != nullptr)
        child_kill(*other);
    if (!run.ended)
        child_kill(z.child);
    else if (signal_ns != 0)
        run.stop_to_end_s =
            static_cast<double>(z.child.start_ns + static_cast<std::int64_t>(run.end.wall_s * 1e9) -
                                signal_ns) / 1e9;
    run.sim = stop_sim(sim);
    run.frames = parse_frame_log(run.sim.log);
    run.out = read_file(z.out_path);
    run.err = read_file(z.err_path);
}

stopped_run_t run_stopped(const std::vector<std::string> &sim_options,
                          const std::vector<std::string> &zarvik_args, const stop_plan_t &plan)
{
    stand_in_t sim = start_sim(sim_options);
    zarvik_child_t z = start_zarvik(sim, zarvik_args);
    stopped_run_t run;
    std::int64_t signal_ns = 0;
    // Generous: under wine the first run in a fresh prefix takes a while to start.
    run.triggered = wait_for_log(sim, plan.trigger, plan.count, milliseconds(60000));
    if (run.triggered) {
        std::this_thread::sleep_for(plan.delay);
        kill(z.child.pid, plan.signal);
        signal_ns = monotonic_ns();
        if (plan.release.count() >= 0) {
            std::this_thread::sleep_for(plan.release);
            kill(sim.child.pid, SIGUSR2);
        }
    }
    finish(z, sim, signal_ns, milliseconds(60000), run);
    return run;
}

std::string hex_of(const std::vector<std::uint8_t> &body)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : body) {
        if (!hex.empty())
            hex += ' ';
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// The index of the `nth` frame (from 1) from the host for command `command`; frames.size()
// when there is none.
std::size_t nth_command(const std::vector<logged_frame_t> &frames, std::uint8_t command, int nth)
{
    for (std::size_t i = 0; i < frames.size(); i++)
        if (frames[i].from_host && !frames[i].body.empty() && frames[i].body[0] == command &&
            --nth == 0)
            return i;
    return frames.size();
}

// The bodies the host sent after frame `index`.
std::vector<std::string> host_bodies_after(const std::vector<logged_frame_t> &frames,
                                           std::size_t index)
{
    std::vector<std::string> bodies;
    for (std::size_t i = index + 1; i < frames.size(); i++)
        if (frames[i].from_host)
            bodies.push_back(hex_of(frames[i].body));
    return bodies;
}

// The stamp of the stand-in's log line for the release of its held answers; -1 when none.
std::int64_t release_stamp_us(const std::string &log)
{
    const std::size_t at = log.find(" SIGUSR2: held answers released");
    if (at == std::string::npos)
        return -1;
    const std::size_t line = log.rfind('\n', at);
    return std::stoll(log.substr(line == std::string::npos ? 0 : line + 1));
}

const std::vector<std::string> only_the_leave{leave_progmode_body};

// What `text` holds after its third-last newline: its last two lines when it ends with one.
std::string last_two_lines(const std::string &text)
{
    std::size_t from = text.size();
    for (int newlines = 0; from > 0 && newlines < 3; from--)
        if (text[from - 1] == '\n' && ++newlines == 3)
            break;
    return text.substr(from);
}

// Whether `line` is `pattern`, where each "*" stands for one hex field of the trace.
bool trace_line_matches(std::string_view line, std::string_view pattern)
{
    while (!pattern.empty()) {
        const std::size_t star = pattern.find('*');
        const std::string_view fixed = pattern.substr(0, star);
        if (line.substr(0, fixed.size()) != fixed)
            return false;
        line.remove_prefix(fixed.size());
        if (star == std::string_view::npos)
            return line.empty();
        pattern.remove_prefix(star + 1);
        const std::size_t digits = line.find_first_not_of("0123456789abcdef");
        if (digits == 0 || digits == std::string_view::npos)
            return false;
        line.remove_prefix(digits);
    }
    return line.empty();
}

// -DD traces every frame ("send [size] bytes", " got [size] bytes", in hex with dashes): the
// leave (id 11, its two delays 1) and its answer (11, status OK) are the last two lines.
bool ends_with_the_leave_trace(const std::string &out)
{
    return trace_line_matches(last_two_lines(out), "send [9] 1b-*-0-3-e-11-1-1-*\n"
                                                   " got [8] 1b-*-0-2-e-11-0-*\n");
}

// --- a stop while an answer is in flight, the answer then coming at once ------------------

struct held_case_t {
    const char *name;
    int signal;
    std::vector<std::string> sim_options;
    std::uint8_t command;   // the command whose answer is held
    int nth;                // and which one of them
    const char *chip;       // what the end says the chip holds, behind "Stopped by"
};

// What a stopped run says first: the signal by its name as `kill -l` writes it, with SIG;
// under wine every one of them arrives as Ctrl-C.
std::string stopped_by(int signal)
{
    if (zarvik_under_wine())
        return "Stopped by Ctrl-C.\n";
    static const struct {
        int signal;
        const char *name;
    } names[] = {{SIGINT, "SIGINT"},     {SIGTERM, "SIGTERM"},       {SIGHUP, "SIGHUP"},
                 {SIGQUIT, "SIGQUIT"},   {SIGUSR1, "SIGUSR1"},       {SIGUSR2, "SIGUSR2"},
                 {SIGALRM, "SIGALRM"},   {SIGVTALRM, "SIGVTALRM"},   {SIGPROF, "SIGPROF"},
                 {SIGXCPU, "SIGXCPU"},   {SIGPWR, "SIGPWR"},         {SIGIO, "SIGIO"},
#ifdef SIGSTKFLT
                 {SIGSTKFLT, "SIGSTKFLT"},
#endif
                 {SIGRTMIN, "SIGRTMIN"}, {SIGRTMIN + 3, "SIGRTMIN+3"}, {SIGRTMAX, "SIGRTMAX"}};
    for (const auto &n : names)
        if (n.signal == signal)
            return std::string("Stopped by ") + n.name + ".\n";
    return "Stopped by an unnamed signal.\n";
}

const char *const one_block_verified = "The chip is erased; verified so far: 0-0x100.\n";
const char *const erased_only = "The chip is erased and not programmed.\n";

void PrintTo(const held_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class held_answer_test : public testing::TestWithParam<held_case_t> {};

// The answer in flight is taken, the chip leaves programming mode with no other frame before,
// the port gets its settings back and the process ends by the signal, well within the bound.
// Its standard output, a file, ends with the trace of that leave: what the process printed
// before the signal ended it is all there.
TEST_P(held_answer_test, takes_the_answer_and_leaves_at_once)
{
    const held_case_t &c = GetParam();
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    stop_plan_t plan;
    plan.signal = c.signal;
    const stopped_run_t run = run_stopped(options, {"-DD", pass_code()}, plan);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(c.signal)) << run.err;
    EXPECT_EQ(run.err, stopped_by(c.signal) + c.chip);
    const std::size_t held = nth_command(run.frames, c.command, c.nth);
    ASSERT_LT(held, run.frames.size());
    EXPECT_EQ(host_bodies_after(run.frames, held), only_the_leave);
    EXPECT_TRUE(ends_with_the_leave_trace(run.out)) << last_two_lines(run.out);
    expect_port_restored(run.sim);
    // 200 ms of it the answer is held.
    EXPECT_LT(run.stop_to_end_s, 1.5);
    std::printf("stop to end: %.3f s\n", run.stop_to_end_s);
}

// The signature read is the first exchange after the enter: programming mode counts from
// there. The probe after the erase signs on again with the chip still in programming mode.
const held_case_t sigint_cases[] = {
    // The third flash read is the second block's poll: the first block is verified.
    {"sigint_mid_pass", SIGINT, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigint_at_the_first_signature_read", SIGINT, {"--fault", "hold:0x18:1"}, 0x18, 1, ""},
    {"sigint_at_the_sign_on_after_the_erase", SIGINT, {"--fault", "hold:0x01:4"}, 0x01, 4, erased_only},
};

// Every signal a shell or a resource limit sends is a stop like SIGINT.
const held_case_t posix_signal_cases[] = {
    {"sigusr1", SIGUSR1, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigusr2", SIGUSR2, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigalrm", SIGALRM, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigvtalrm", SIGVTALRM, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigprof", SIGPROF, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigxcpu", SIGXCPU, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigpwr", SIGPWR, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigio", SIGIO, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
#ifdef SIGSTKFLT
    {"sigstkflt", SIGSTKFLT, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
#endif
    {"sigrtmin", SIGRTMIN, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigrtmin_plus_3", SIGRTMIN + 3, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
    {"sigrtmax", SIGRTMAX, {"--fault", "hold:0x14:3"}, 0x14, 3, one_block_verified},
};

std::string held_case_name(const testing::TestParamInfo<held_case_t> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(StopHeldAnswer, held_answer_test, testing::ValuesIn(sigint_cases),
                         held_case_name);
INSTANTIATE_TEST_SUITE_P(StopPosixSignals, held_answer_test,
                         testing::ValuesIn(posix_signal_cases), held_case_name);

// --- a line that does not answer as it should after the stop -----------------------------

struct bad_line_case_t {
    const char *name;
    std::vector<std::string> sim_options;
    stop_plan_t plan;
    std::uint8_t command;   // the command in flight at the stop
    int nth;
    std::string err;
};

void PrintTo(const bad_line_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class bad_line_test : public testing::TestWithParam<bad_line_case_t> {};

// Whatever the line does, the process ends within the bound of the stop, by the signal, with
// the leave sent and the port's settings put back.
TEST_P(bad_line_test, ends_within_the_bound)
{
    const bad_line_case_t &c = GetParam();
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    const stopped_run_t run = run_stopped(options, {pass_code()}, c.plan);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    EXPECT_EQ(run.err, c.err);
    const std::size_t in_flight = nth_command(run.frames, c.command, c.nth);
    ASSERT_LT(in_flight, run.frames.size());
    EXPECT_EQ(host_bodies_after(run.frames, in_flight), only_the_leave);
    EXPECT_EQ(run.sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    expect_line_restored(run.sim);
    EXPECT_LT(run.stop_to_end_s, stop_bound_s + margin_s);
    // Waiting is sleeping.
    EXPECT_LT(run.end.user_s + run.end.system_s, 2.0);
    std::printf("stop to end: %.3f s\n", run.stop_to_end_s);
}

stop_plan_t never_released()
{
    stop_plan_t plan;
    plan.release = milliseconds(-1);
    return plan;
}

// A byte every 4.9 s: the stop comes 1 s into the wait for the first.
stop_plan_t into_the_drip()
{
    stop_plan_t plan;
    plan.trigger = "fault=drip";
    plan.delay = milliseconds(1000);
    plan.release = milliseconds(-1);
    return plan;
}

const bad_line_case_t bad_line_cases[] = {
    // The answer never comes, nor the leave's behind it.
    {"Timeout_silent_after_the_stop", {"--fault", "hold:0x14:3"}, never_released(), 0x14, 3,
     stopped_by(SIGINT) + one_block_verified + "Cannot leave programming mode.\n"},
    {"Timeout_an_answer_dripping_after_the_stop", {"--fault", "drip:4900:0x14:3"},
     into_the_drip(), 0x14, 3, stopped_by(SIGINT) + one_block_verified + "Cannot leave programming mode.\n"},
    // The answer in flight comes, the leave's is garbage without end.
    {"a_flood_in_place_of_the_leave_answer", {"--fault", "hold:0x14:3", "--fault", "flood:0x11:1"},
     stop_plan_t{}, 0x14, 3, stopped_by(SIGINT) + one_block_verified + "Cannot leave programming mode.\n"},
    // A stop while the exit of a finished run waits for the leave's answer, after the lock
    // read: the exit is not cut short, the leave's read ends by the stop's bound. The run had
    // said its last word before the stop came: the stop is named behind the failed leave.
    {"a_stop_while_the_exit_waits_for_the_leave_answer", {"--fault", "hold:0x11:1"},
     never_released(), 0x1a, 1, "Cannot leave programming mode.\n" + stopped_by(SIGINT)},
};

// --- the answer in flight lost, the leave's answer coming in time --------------------------

struct lost_answer_case {
    const char *name;
    std::vector<std::string> sim_options;
    std::string trigger;      // the log line of the lost answer
    milliseconds delay;       // from it to the stop
    std::uint8_t command;     // the command whose answer is lost
    int nth;
    const char *chip;         // what the end says the chip holds, behind "Stopped by"
};

void PrintTo(const lost_answer_case &c, std::ostream *out)
{
    *out << c.name;
}

class lost_answer_test : public testing::TestWithParam<lost_answer_case> {};

// The answer in flight has its share of the bound; the leave then has its own, and a
// programmer that answers it is heard: no "Cannot leave programming mode.", the chip out of
// programming mode, the port's settings put back, all within the bound.
TEST_P(lost_answer_test, the_leave_is_heard_within_the_bound)
{
    const lost_answer_case &c = GetParam();
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    stop_plan_t plan;
    plan.trigger = c.trigger;
    plan.delay = c.delay;
    plan.release = milliseconds(-1);
    const stopped_run_t run = run_stopped(options, {pass_code()}, plan);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    EXPECT_EQ(run.err, stopped_by(SIGINT) + c.chip);
    const std::size_t lost = nth_command(run.frames, c.command, c.nth);
    ASSERT_LT(lost, run.frames.size());
    EXPECT_EQ(host_bodies_after(run.frames, lost), only_the_leave);
    const std::size_t leave = find_frame(run.frames, lost, true, {0x11});
    ASSERT_LT(leave, run.frames.size());
    EXPECT_LT(find_frame(run.frames, leave, false, {0x11, 0x00}), run.frames.size());
    EXPECT_EQ(run.sim.get("in_progmode"), "0");
    expect_port_restored(run.sim);
    EXPECT_LT(run.stop_to_end_s, stop_bound_s + margin_s);
    std::printf("stop to end: %.3f s\n", run.stop_to_end_s);
}

// A block read mid-pass whose answer never comes (silent) or whose checksum comes only after
// the answer in flight's share (stallsum), the stop 0 to 3 s into the wait.
const lost_answer_case lost_answer_cases[] = {
    {"Timeout_silent_sigint_at_once", {"--fault", "silent:0x14:3"}, "fault=silent",
     milliseconds(0), 0x14, 3, one_block_verified},
    {"Timeout_silent_sigint_1_5_s_later", {"--fault", "silent:0x14:3"}, "fault=silent",
     milliseconds(1500), 0x14, 3, one_block_verified},
    {"Timeout_silent_sigint_3_s_later", {"--fault", "silent:0x14:3"}, "fault=silent",
     milliseconds(3000), 0x14, 3, one_block_verified},
    {"Timeout_a_late_checksum_sigint_at_once", {"--fault", "stallsum:2700:0x14:3"},
     "fault=stallsum", milliseconds(0), 0x14, 3, one_block_verified},
    {"Timeout_a_sign_on_after_the_erase_lost", {"--fault", "silent:0x01:4"}, "fault=silent",
     milliseconds(500), 0x01, 4, erased_only},
};

INSTANTIATE_TEST_SUITE_P(StopLostAnswer, lost_answer_test, testing::ValuesIn(lost_answer_cases),
                         [](const testing::TestParamInfo<lost_answer_case> &info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(StopBadLine, bad_line_test, testing::ValuesIn(bad_line_cases),
                         [](const testing::TestParamInfo<bad_line_case_t> &info) {
                             return std::string(info.param.name);
                         });

// --- a stop on a programmer that answers as it should ------------------------------------

// On a paced line mid-pass: the exchange in flight ends normally, and the leave is the next
// and last frame.
TEST(StopEndToEnd, APaceLineRunEndsRightAfterTheExchangeInFlight)
{
    stop_plan_t plan;
    plan.trigger = "host->sim";
    // Some 100 pages into the pass, about 1 s.
    plan.count = 150;
    plan.release = milliseconds(-1);
    const stopped_run_t run = run_stopped({"--baud", "115200"}, {long_code()}, plan);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    // How far the pass came varies; what it says it verified, the chip holds.
    const std::string said = stopped_by(SIGINT) + "The chip is erased; verified so far: 0-0x";
    ASSERT_TRUE(run.err.starts_with(said) && run.err.ends_with(".\n")) << run.err;
    const unsigned long verified = std::stoul(run.err.substr(said.size()), nullptr, 16);
    EXPECT_EQ(verified % 256, 0u);
    const std::vector<std::uint8_t> code = sample_code(0x10000);
    ASSERT_LT(verified, code.size());
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(verified),
                           run.sim.flash.begin()));
    expect_port_restored(run.sim);
    EXPECT_LT(run.stop_to_end_s, 1.5);
    std::printf("stop to end: %.3f s\n", run.stop_to_end_s);

    std::vector<std::size_t> host;
    for (std::size_t i = 0; i < run.frames.size(); i++)
        if (run.frames[i].from_host)
            host.push_back(i);
    ASSERT_GE(host.size(), 2u);
    EXPECT_EQ(hex_of(run.frames[host.back()].body), leave_progmode_body);
    // The one before it, answered OK, and the pass was still going on.
    const std::size_t before = host[host.size() - 2];
    const std::uint8_t command = run.frames[before].body.at(0);
    EXPECT_TRUE(command == 0x06 || command == 0x13 || command == 0x14) << hex_of(run.frames[before].body);
    const std::size_t answer = find_frame(run.frames, before, false, {command});
    ASSERT_LT(answer, host.back());
    ASSERT_GE(run.frames[answer].body.size(), 2u);
    EXPECT_EQ(run.frames[answer].body[1], 0x00);
}

// --- the waits for the chip run whole ------------------------------------------------------

struct chip_wait_case_t {
    const char *name;
    std::vector<std::string> sim_options;
    std::vector<std::string> zarvik_args;
    double wait_ms;   // from the answer of the write to the next frame, at least
    const char *chip; // what the end says the chip holds
};

void PrintTo(const chip_wait_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class chip_wait_test : public testing::TestWithParam<chip_wait_case_t> {};

// A stop while the write's answer is held: once it comes, the chip gets its whole write time
// before the leave, which is the next frame.
TEST_P(chip_wait_test, the_leave_waits_for_the_chip)
{
    const chip_wait_case_t &c = GetParam();
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    std::vector<std::string> args = c.zarvik_args;
    args.push_back(pass_code());
    const stopped_run_t run = run_stopped(options, args, stop_plan_t{});
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    EXPECT_EQ(run.err, stopped_by(SIGINT) + c.chip);
    expect_port_restored(run.sim);

    // The answer went out with the release.
    const std::int64_t released = release_stamp_us(run.sim.log);
    ASSERT_GE(released, 0) << run.sim.log;
    const auto next = std::find_if(run.frames.begin(), run.frames.end(), [&](const logged_frame_t &f) {
        return f.from_host && f.us > released;
    });
    ASSERT_NE(next, run.frames.end());
    EXPECT_EQ(hex_of(next->body), leave_progmode_body);
    const double gap_ms = static_cast<double>(next->us - released) / 1000;
    EXPECT_GE(gap_ms, c.wait_ms);
    std::printf("from the write's answer to the leave: %.3f ms\n", gap_ms);
}

const chip_wait_case_t chip_wait_cases[] = {
    // An ATmega103's page takes up to 56 ms.
    {"page_write_on_an_atmega103",
     {"--signature", "1e9701", "--page-write-time", "56000", "--fault", "hold:0x13:1"}, {}, 56,
     "The chip is erased; verified so far: 0-0.\n"},
    {"fuse_write", {"--fault", "hold:0x17:1"}, {"-o", "wdton=0"}, 4.5, erased_only},
};

INSTANTIATE_TEST_SUITE_P(StopChipWaits, chip_wait_test, testing::ValuesIn(chip_wait_cases),
                         [](const testing::TestParamInfo<chip_wait_case_t> &info) {
                             return std::string(info.param.name);
                         });

// --- the run's record after a stop -----------------------------------------------------------

// The record of a stopped run is written by its exit: it names the stop as the message does,
// has no status, and says what was verified, as the stand-in's flash holds it.
TEST(StopEndToEnd, AStoppedRunIsRecordedWithItsStopAndWhatWasVerified)
{
    const std::string file = make_temp_dir("record") + "/runs.jsonl";
    stop_plan_t plan;
    const stopped_run_t run =
        run_stopped({"--baud", "0", "--fault", "hold:0x14:3"}, {"-r", file, pass_code()}, plan);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    EXPECT_EQ(run.err, stopped_by(SIGINT) + one_block_verified);
    expect_port_restored(run.sim);
    const std::vector<run_record_t> records = read_run_records(file);
    ASSERT_EQ(records.size(), 1u) << read_file(file);
    const run_record_t &record = records[0];
    EXPECT_EQ(record.count("status"), 0u);
    EXPECT_EQ(record.count("message"), 0u);
    EXPECT_EQ(record.at("stopped"), zarvik_under_wine() ? "\"Ctrl-C\"" : "\"SIGINT\"");
    EXPECT_EQ(record.at("verified"), "[[0, 256]]");
    EXPECT_EQ(record.at("mode"), "\"write\"");
    EXPECT_EQ(record.at("signature"), "\"" + run.sim.get("signature") + "\"");
    const std::vector<std::uint8_t> code = sample_code(1024);
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 256, run.sim.flash.begin()));
}

// A second stop gives up on the programmer and ends in its signal handler: no record.
TEST(StopEndToEnd, ASecondStopWritesNoRecord)
{
    const std::string file = make_temp_dir("record") + "/runs.jsonl";
    stop_plan_t plan;
    plan.release = milliseconds(-1);
    stand_in_t sim = start_sim({"--baud", "0", "--fault", "hold:0x14:3"});
    zarvik_child_t z = start_zarvik(sim, {"-r", file, pass_code()});
    stopped_run_t run;
    run.triggered = wait_for_log(sim, plan.trigger, plan.count, milliseconds(60000));
    std::int64_t signal_ns = 0;
    if (run.triggered) {
        kill(z.child.pid, SIGINT);
        signal_ns = monotonic_ns();
        std::this_thread::sleep_for(milliseconds(200));
        kill(z.child.pid, SIGINT);
    }
    finish(z, sim, signal_ns, milliseconds(10000), run);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
    EXPECT_LT(run.stop_to_end_s, 1.5);
    EXPECT_EQ(read_file(file), "");
}

// --- a stop while the input is read ---------------------------------------------------------

// The code file a FIFO: its open waits for a writer, or its read for the rest. The stop ends
// the run by its signal as soon as the wait returns, with no message about the file but the
// stop's own, and the port is never opened.
TEST(StopEndToEnd, AStopWhileTheInputIsReadEndsByItBeforeThePortIsOpened)
{
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "the read waits for the rest" : "the open waits for a writer");
        stand_in_t sim = start_sim({"--baud", "0"});
        const std::string fifo = sim.dir + "/fifo.sre";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        zarvik_child_t z = start_zarvik(sim, {fifo});
        int write_end = -1;
        if (writer) {
            write_end = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(write_end, 0);
            const std::string line = "S00600004844521B\n";
            ASSERT_EQ(write(write_end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        std::this_thread::sleep_for(milliseconds(300));
        kill(z.child.pid, SIGINT);
        stopped_run_t run;
        finish(z, sim, monotonic_ns(), milliseconds(10000), run);
        if (write_end >= 0)
            close(write_end);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.end.status, zarvik_stopped_status(SIGINT)) << run.err;
        EXPECT_EQ(run.err, stopped_by(SIGINT));
        EXPECT_EQ(run.sim.get("runs"), "0");
        EXPECT_LT(run.stop_to_end_s, 1.0);
    }
}

// --- a second program reading the port --------------------------------------------------------

// `cat` on the stand-in's pty, started before zarvik (as another user it could not open it
// after: zarvik keeps later openers out), takes some of the answers. zarvik meets missing
// answers as on a bad line and ends by its time-outs, or within the bound of a stop.
struct second_reader_t {
    child_t cat;
    int null_fd = -1;
    bool running = false;
};

second_reader_t start_second_reader(const stand_in_t &sim)
{
    second_reader_t reader;
    reader.null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    reader.cat = child_start({"/bin/cat", sim.pty}, reader.null_fd, closed_fd);
    // Until cat has the line open.
    std::this_thread::sleep_for(milliseconds(300));
    child_end_t end;
    reader.running = !child_wait(reader.cat, milliseconds(0), end);
    return reader;
}

void stop_second_reader(second_reader_t &reader)
{
    child_kill(reader.cat);
    close(reader.null_fd);
}

// What a run robbed of answers may say: the message of the exchange that lost its answer.
bool a_lost_answer_message(const std::string &err)
{
    return err == "No response from device.\n" ||
           (err.find(" failed.\n") != std::string::npos || err.find("Cannot ") == 0);
}

// A run robbed of every answer ends by its time-outs, seven silent sign-ons of 30 s: that is the
// unit tests' (run_test, in virtual time; serial_posix_test for a read a second reader robs on
// a pty). Here a stop ends such a run within its bound.
TEST(SecondReader, TimeoutASigintEndsTheRunWithinTheBound)
{
    stand_in_t sim = start_sim({"--baud", "115200"});
    second_reader_t reader = start_second_reader(sim);
    ASSERT_TRUE(reader.running);
    zarvik_child_t z = start_zarvik(sim, {long_code()});
    stopped_run_t run;
    run.triggered = wait_for_log(sim, "host->sim", 1, milliseconds(60000));
    std::int64_t signal_ns = 0;
    if (run.triggered) {
        std::this_thread::sleep_for(milliseconds(3000));
        kill(z.child.pid, SIGINT);
        signal_ns = monotonic_ns();
    }
    finish(z, sim, signal_ns, milliseconds(60000), run, &reader.cat);
    stop_second_reader(reader);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    // A run that the reader robbed early may have ended by itself before the stop.
    if (run.end.status != zarvik_stopped_status(SIGINT)) {
        EXPECT_TRUE(a_lost_answer_message(run.err)) << run.end.status << " " << run.err;
        EXPECT_LT(run.stop_to_end_s, 0.0) << "ended by itself after the stop";
    } else {
        EXPECT_LT(run.stop_to_end_s, stop_bound_s + margin_s);
    }
    expect_port_restored(run.sim);
    std::printf("stop to end: %.3f s, status %d\n", run.stop_to_end_s, run.end.status);
}

// --- what is not a stop -------------------------------------------------------------------

// Standard output appended to a file already past the file-size limit: the writes fail
// (SIGXFSZ is not a stop), and the run goes on to a programmed, locked chip.
TEST(StopEndToEnd, OutputPastTheFileSizeLimitDoesNotStopTheRun)
{
    stand_in_t sim = start_sim({"--baud", "0"});
    const std::string big = sim.dir + "/big.out";
    // ulimit -f counts 512-byte blocks in dash and 1024-byte ones in bash: past both.
    const std::string filled(4096, 'x');
    write_file(big, filled);
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\" >> \"$BIG\""};
    const std::vector<std::string> zarvik = zarvik_command({"-f", sim.port.name, pass_code()});
    argv.insert(argv.end(), zarvik.begin(), zarvik.end());
    const int err = open((sim.dir + "/zarvik.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    child_t child = child_start(argv, closed_fd, err, {"BIG=" + big});
    close(err);
    child_end_t end;
    const bool ended = child_wait(child, milliseconds(60000), end);
    if (!ended)
        child_kill(child);
    const sim_state_t state = stop_sim(sim);
    ASSERT_TRUE(ended);
    EXPECT_EQ(end.status, 0) << read_file(sim.dir + "/zarvik.err");
    EXPECT_EQ(read_file(sim.dir + "/zarvik.err"), "");
    EXPECT_EQ(read_file(big), filled);
    EXPECT_EQ(state.get("lock"), "c0");
    const std::vector<std::uint8_t> code = sample_code(1024);
    ASSERT_GE(state.flash.size(), code.size());
    EXPECT_TRUE(std::equal(code.begin(), code.end(), state.flash.begin()));
    expect_port_restored(state);
}

// Suspended for 6 s half-way through a block read's answer, whose rest came meanwhile: the
// read's interval is long over when the process goes on, and it takes what has arrived. On the
// paced line the 256 bytes take some 22 ms after a stall of 300 ms, and the process then sleeps
// between its looks at the line, so the stop most likely finds it outside its wait.
TEST(StopEndToEnd, TimeoutARunSuspendedMidAnswerFinishes)
{
    stand_in_t sim = start_sim({"--baud", "115200", "--fault", "stall:300:0x14:2"});
    zarvik_child_t z = start_zarvik(sim, {pass_code()});
    stopped_run_t run;
    run.triggered = wait_for_log(sim, "fault=stall", 1, milliseconds(60000));
    if (run.triggered) {
        std::this_thread::sleep_for(milliseconds(309));
        kill(z.child.pid, SIGSTOP);
        std::this_thread::sleep_for(milliseconds(6000));
        kill(z.child.pid, SIGCONT);
    }
    finish(z, sim, 0, milliseconds(60000), run);
    ASSERT_TRUE(run.triggered);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Memory read/write protection enabled.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.sim.get("lock"), "c0");
    const std::vector<std::uint8_t> code = sample_code(1024);
    ASSERT_GE(run.sim.flash.size(), code.size());
    EXPECT_TRUE(std::equal(code.begin(), code.end(), run.sim.flash.begin()));
    expect_port_restored(run.sim);
}

}  // namespace
