// The faults of zarvik-sim, each by its option, as a host sees them on the line.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "sim_client.h"

namespace {

void start(running &r, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"--state-dir", "{dir}"});
    start_running(r, arguments);
}

// Sends `body` and returns the first answer that comes, whatever its sequence number.
answer_t send_and_read(sim_port &port, const bytes &body)
{
    port.sequence++;
    port_write(port, frame_encode(port.sequence, body));
    return read_answer(port);
}

const bytes read_fuse_low{0x18, 0x04, 0x50, 0x00, 0x00, 0x00};
const bytes get_hw_version{0x03, 0x90};
const bytes stk500_signon{0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'};

}  // namespace

TEST(SimFault, AnswerFaultsShapeTheFrameAsSpecified)
{
    const bytes good{0x18, 0x00, 0xE1, 0x00};
    struct {
        const char *fault;
        std::uint8_t start = 0x1B;
        int sequence_delta = 0;
        int size_field = -1;   // -1: the body's size
        std::uint8_t token = 0x0E;
        bytes body;
        bool checksum_flipped = false;
        int sent = -1;         // bytes put on the line; -1: the whole frame
    } cases[] = {
        {"checksum:0x18", 0x1B, 0, -1, 0x0E, good, true},
        {"sequence:18", 0x1B, 1, -1, 0x0E, good},
        {"start:0x18", 0x1A, 0, -1, 0x0E, good},
        {"token:0x18", 0x1B, 0, -1, 0x0D, good},
        {"zerolen:0x18", 0x1B, 0, 0, 0x0E, good},
        {"longlen:0x18", 0x1B, 0, 300, 0x0E, good},
        {"truncate:0x18", 0x1B, 0, -1, 0x0E, good, false, 7},
        {"silent:0x18", 0x1B, 0, -1, 0x0E, good, false, 0},
        {"status:0x18", 0x1B, 0, -1, 0x0E, {0x18, 0xC0, 0xE1, 0x00}},
        {"status2:0x18", 0x1B, 0, -1, 0x0E, {0x18, 0x00, 0xE1, 0xC0}},
        {"id:0x18", 0x1B, 0, -1, 0x0E, {0x58, 0x00, 0xE1, 0x00}},
        {"short:0x18", 0x1B, 0, -1, 0x0E, {0x18, 0x00, 0xE1}},
    };
    for (const auto &c : cases) {
        running r;
        start(r, {"--fault", c.fault});
        ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00})) << c.fault;

        std::uint8_t sequence = ++r.port.sequence;
        std::size_t size =
            c.size_field < 0 ? c.body.size() : static_cast<std::size_t>(c.size_field);
        bytes expected{c.start, static_cast<std::uint8_t>(sequence + c.sequence_delta),
                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                       c.token};
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        std::uint8_t checksum = 0;
        for (std::uint8_t b : expected)
            checksum ^= b;
        expected.push_back(c.checksum_flipped ? checksum ^ 0xFF : checksum);
        if (c.sent >= 0)
            expected.resize(static_cast<std::size_t>(c.sent));

        port_write(r.port, frame_encode(sequence, read_fuse_low));
        EXPECT_EQ(port_read(r.port, expected.size(), 2000), expected) << c.fault;
        // Nothing else of that answer follows: the next answer comes clean.
        EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0x00, 0x02})) << c.fault;
    }
}

TEST(SimFault, FaultsHitTheChosenCommandsByCount)
{
    struct {
        const char *fault;
        std::array<bool, 4> faulty;   // for four read-fuse commands in a row
    } cases[] = {
        {"status:0x18", {true, true, true, true}},
        {"status:0x18:3", {false, false, true, false}},
        {"status:0x18:2+", {false, true, true, true}},
        {"status:any:2", {false, true, false, false}},
        {"status:0x14", {false, false, false, false}},
    };
    for (const auto &c : cases) {
        running r;
        start(r, {"--fault", c.fault});
        for (std::size_t i = 0; i < c.faulty.size(); ++i) {
            bytes answer = port_exchange(r.port, read_fuse_low);
            ASSERT_EQ(answer.size(), 4u) << c.fault;
            EXPECT_EQ(answer[1], c.faulty[i] ? 0xC0 : 0x00) << c.fault << " command " << i + 1;
        }
    }
}

TEST(SimFault, CommandsAreCountedAfreshInEachRun)
{
    running r;
    start(r, {"--fault", "status:0x03:1"});
    EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0xC0, 0x02}));
    EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
    ASSERT_TRUE(port_reopen(r.port, r.sim.pty_path));
    EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0xC0, 0x02}));
}

TEST(SimFault, FaultChangesOnlyTheLineNotTheCommand)
{
    running r;
    start(r, {"--fault", "status:0x12"});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    EXPECT_EQ(port_exchange(r.port, {0x12, 10, 0x00, 0xAC, 0x80, 0x00, 0x00}), (bytes{0x12, 0xC0}));
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_EQ(sim_state(r.sim)["erases"], "1");
    EXPECT_EQ(sim_state(r.sim)["faults"], "1");
}

TEST(SimFault, FirstSignOnsFail)
{
    const bytes other{0x01, 0x00, 0x08, 'N', 'O', 'N', 'A', 'M', 'E', '_', '2'};
    struct {
        const char *fault;
        bool silent;
    } cases[] = {{"signon:2", true}, {"signon:2:silent", true}, {"signon:2:other", false}};
    for (const auto &c : cases) {
        running r;
        start(r, {"--fault", c.fault});
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.silent) {
                // No answer: the next command's answer is the first thing on the line.
                r.port.sequence++;
                port_write(r.port, frame_encode(r.port.sequence, bytes{0x01}));
                answer_t next = send_and_read(r.port, get_hw_version);
                EXPECT_EQ(next.sequence, r.port.sequence) << c.fault;
                EXPECT_EQ(next.body, (bytes{0x03, 0x00, 0x02})) << c.fault;
            } else {
                EXPECT_EQ(port_exchange(r.port, {0x01}), other) << c.fault;
            }
        }
        EXPECT_EQ(port_exchange(r.port, {0x01}), stk500_signon) << c.fault;
        EXPECT_EQ(port_exchange(r.port, {0x01}), stk500_signon) << c.fault;
    }
}

TEST(SimFault, StuckBitStaysOneThroughProgramming)
{
    running r;
    start(r, {"--fault", "stuck:0x105:3"});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    load_address(r.port, 0x80000080);
    ASSERT_EQ(program_flash(r.port, 0xA1, bytes(256, 0x00)), (bytes{0x13, 0x00}));
    load_address(r.port, 0x80000080);
    bytes expected(256, 0x00);
    expected[5] = 0x08;
    EXPECT_EQ(read_flash(r.port, 256), expected);
}

TEST(SimFault, SlowByteReadsFFForTheFirstPollsAfterProgramming)
{
    running r;
    start(r, {"--fault", "slow:0x10:2"});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    load_address(r.port, 0x80000000);
    ASSERT_EQ(program_flash(r.port, 0xA1, bytes(256, 0x00)), (bytes{0x13, 0x00}));
    const bytes expected[] = {{0xFF, 0x00}, {0xFF, 0x00}, {0x00, 0x00}, {0x00, 0x00}};
    for (const bytes &e : expected) {
        load_address(r.port, 0x80000008);
        EXPECT_EQ(read_flash(r.port, 2), e);
    }
}

TEST(SimFault, ChipThatIgnoresLockWrites)
{
    running r;
    start(r, {"--fault", "nolock", "--log", "{dir}/log"});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    const bytes writes[] = {{0x18, 0x00, 0xAC, 0xF9, 0x00, 0x00}, {0x19, 0xAC, 0xE0, 0x00, 0xFC}};
    for (const bytes &write : writes) {
        bytes answer = port_exchange(r.port, write);
        ASSERT_GE(answer.size(), 2u);
        EXPECT_EQ(answer[1], 0x00) << int(write[0]);
        wait_write_time();
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00), (bytes{0x1A, 0x00, 0xFF, 0x00}));
    }
    // Nothing else is refused: a fuse write still lands.
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA0, 0x00, 0xC1}), (bytes{0x17, 0x00, 0x00}));
    wait_write_time();
    EXPECT_EQ(port_exchange(r.port, read_fuse_low), (bytes{0x18, 0x00, 0xC1, 0x00}));
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["lock"], "ff");
    EXPECT_EQ(state["lock_writes"], "0");
    std::string text = sim_log_text(r.sim);
    EXPECT_NE(text.find(" lock write ignored (nolock): ac f9 00 00\n"), std::string::npos);
    EXPECT_NE(text.find(" lock write ignored (nolock): ac e0 00 fc\n"), std::string::npos);
}

TEST(SimFault, FuseAndLockBitsThatCannotBeProgrammedReadOne)
{
    struct {
        const char *fault;
        std::uint8_t read1, read2;      // the read instruction's bytes 1 and 2
        std::uint8_t program, write2;   // the command that writes, the write instruction's byte 2
        std::uint8_t initial, written, read_back;
    } cases[] = {
        {"fusebits:high:c0", 0x58, 0x08, 0x17, 0xA8, 0xD9, 0x09, 0xC9},
        {"fusebits:low:3F", 0x50, 0x00, 0x17, 0xA0, 0xFF, 0x00, 0x3F},
        {"fusebits:extended:02", 0x50, 0x08, 0x17, 0xA4, 0xFF, 0xFC, 0xFE},
        // LB1 takes, LB2 does not: the chip is write-protected but can still be read.
        {"lockbits:02", 0x58, 0x00, 0x19, 0xE0, 0xFF, 0xC0, 0xC2},
    };
    for (const auto &c : cases) {
        running r;
        start(r, {"--fault", c.fault});
        ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
        EXPECT_EQ(isp(r.port, 0x18, 4, c.read1, c.read2, 0x00, 0x00)[2], c.initial) << c.fault;
        ASSERT_EQ(port_exchange(r.port, {c.program, 0xAC, c.write2, 0x00, c.written}),
                  (bytes{c.program, 0x00, 0x00}));
        wait_write_time();
        EXPECT_EQ(isp(r.port, 0x18, 4, c.read1, c.read2, 0x00, 0x00)[2], c.read_back) << c.fault;
    }
}

TEST(SimFault, TargetThatRefusesProgrammingMode)
{
    running r;
    start(r, {"--fault", "noprog"});
    EXPECT_EQ(enter_progmode(r.port), (bytes{0x10, 0xC0}));
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, 0x00, 0x00), (bytes{0x18, 0x00, 0xFF, 0x00}));
}

TEST(SimFault, ProtectedChipShowsItsSignatureOnlyAfterErase)
{
    running r;
    start(r, {"--fault", "protect"});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, i, 0x00)[2], i);
    ASSERT_EQ(port_exchange(r.port, {0x12, 10, 0x00, 0xAC, 0x80, 0x00, 0x00}), (bytes{0x12, 0x00}));
    const std::uint8_t signature[] = {0x1E, 0x97, 0x02};
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, i, 0x00)[2], signature[i]);
}

TEST(SimFault, HangupClosesTheLineAtTheNextFrame)
{
    running r;
    start(r, {"--fault", "hangup:2"});
    EXPECT_EQ(port_exchange(r.port, {0x01}), stk500_signon);
    EXPECT_EQ(port_exchange(r.port, {0x01}), stk500_signon);
    port_write(r.port, frame_encode(3, bytes{0x01}));
    pollfd in{r.port.fd, POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 5000), 1);
    EXPECT_NE(in.revents & POLLHUP, 0);
    std::uint8_t byte = 0;
    EXPECT_LE(read(r.port.fd, &byte, 1), 0);
    // The sim cannot serve again on a closed line: it writes its state and ends.
    EXPECT_EQ(sim_wait(r.sim, 5000), 0);
    EXPECT_EQ(sim_state(r.sim)["frames"], "3");
    EXPECT_EQ(sim_state(r.sim)["answers"], "2");
}

namespace {

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point begin)
{
    return std::chrono::duration<double, std::milli>(steady::now() - begin).count();
}

}  // namespace

TEST(SimFault, LateAnswerComesWholeAfterItsDelayAndHoldsBackTheNext)
{
    running r;
    start(r, {"--fault", "late:300:0x03:1"});
    // Two commands at once: the second answer waits behind the first, as on a real line.
    auto begin = steady::now();
    port_write(r.port, frame_encode(1, get_hw_version));
    port_write(r.port, frame_encode(2, get_hw_version));
    EXPECT_TRUE(port_read(r.port, 1, 200).empty());
    answer_t first = read_answer(r.port, 2000);
    EXPECT_GE(ms_since(begin), 300.0);
    answer_t second = read_answer(r.port, 2000);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(first.body, (bytes{0x03, 0x00, 0x02}));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.sequence, 2);
    r.port.sequence = 2;
    begin = steady::now();
    EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
    EXPECT_LT(ms_since(begin), 300.0);
}

TEST(SimFault, DrippedAnswerComesOneByteAtATime)
{
    running r;
    start(r, {"--fault", "drip:100:0x03"});
    auto begin = steady::now();
    port_write(r.port, frame_encode(1, get_hw_version));
    bytes frame;
    for (std::size_t k = 1; k <= 9; ++k) {
        bytes byte = port_read(r.port, 1, 2000);
        ASSERT_EQ(byte.size(), 1u) << "byte " << k;
        EXPECT_GE(ms_since(begin), 100.0 * k) << "byte " << k;
        frame.push_back(byte[0]);
    }
    EXPECT_EQ(frame, frame_encode(1, bytes{0x03, 0x00, 0x02}));
}

TEST(SimFault, StallsSilenceTheLineAfterTheHeaderOrBeforeTheChecksum)
{
    constexpr double stall_ms = 600;
    struct {
        const char *fault;
        std::size_t before;   // bytes of the 9-byte answer that come before the silence
    } cases[] = {{"stall:600:0x03:1", 5}, {"stallsum:600:0x03:1", 8}};
    for (const char *baud : {"0", "115200"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.fault) + " at baud " + baud);
            sim_process sim;
            sim_start(sim, {"--baud", baud, "--fault", c.fault});
            sim_port port;
            ASSERT_TRUE(port_open(port, sim.pty_path));
            auto begin = steady::now();
            port_write_burst(port, {get_hw_version, get_hw_version});
            bytes frame = port_read(port, c.before, 2000);
            EXPECT_EQ(frame.size(), c.before);
            EXPECT_LT(ms_since(begin), stall_ms);
            bytes rest = port_read(port, 9 - c.before, 3000);
            double whole_ms = ms_since(begin);
            EXPECT_GE(whole_ms, stall_ms);
            EXPECT_LT(whole_ms, stall_ms + 1000);
            frame.insert(frame.end(), rest.begin(), rest.end());
            EXPECT_EQ(frame, frame_encode(1, bytes{0x03, 0x00, 0x02}));
            // The answer behind it waited, and comes whole.
            answer_t second = read_answer(port, 2000);
            EXPECT_TRUE(second.ok);
            EXPECT_EQ(second.sequence, 2);
            EXPECT_EQ(second.body, (bytes{0x03, 0x00, 0x02}));
        }
    }
}

TEST(SimFault, HeldBackAnswerIsDroppedWhenTheHostCloses)
{
    running r;
    start(r, {"--fault", "late:500:0x03:1"});
    port_write(r.port, frame_encode(1, get_hw_version));
    ASSERT_TRUE(port_reopen(r.port, r.sim.pty_path));
    // The next run gets nothing of the old answer, and its own at once.
    EXPECT_TRUE(port_read(r.port, 1, 800).empty());
    EXPECT_EQ(port_exchange(r.port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
}

TEST(SimFault, FloodSendsGarbageWithoutEndUntilTheHostCloses)
{
    for (const char *baud : {"0", "115200"}) {
        SCOPED_TRACE(baud);
        sim_process sim;
        sim_start(sim, {"--baud", baud, "--state-dir", "{dir}", "--fault", "flood:0x03:2"});
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        EXPECT_EQ(port_exchange(port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
        port.sequence++;
        port_write(port, frame_encode(port.sequence, get_hw_version));
        bytes garbage = port_read(port, 3000, 2000);
        EXPECT_EQ(garbage.size(), 3000u);
        // Later commands get no answer either: only more garbage, none of it a frame start.
        port.sequence++;
        port_write(port, frame_encode(port.sequence, get_hw_version));
        bytes more = port_read(port, 3000, 2000);
        EXPECT_EQ(more.size(), 3000u);
        garbage.insert(garbage.end(), more.begin(), more.end());
        EXPECT_EQ(std::count(garbage.begin(), garbage.end(), 0x1B), 0);

        ASSERT_TRUE(port_reopen(port, sim.pty_path));
        EXPECT_EQ(port_exchange(port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
        port_close(port);
        ASSERT_EQ(sim_stop(sim), 0);
        EXPECT_GE(std::stoull(sim_state(sim)["flood_bytes"]), 6000u);
        EXPECT_EQ(sim_state(sim)["frames"], "4");
    }
}

// How many lines of the stand-in's log (in its directory) contain `text`.
std::size_t log_lines_with(const sim_process &sim, const std::string &text)
{
    const bytes log = sim_file(sim, "log");
    std::size_t count = 0;
    std::string line;
    for (const std::uint8_t byte : log) {
        if (byte != '\n') {
            line += static_cast<char>(byte);
            continue;
        }
        count += line.find(text) != std::string::npos;
        line.clear();
    }
    return count;
}

// Waits (up to 5 s) until the log has `count` lines with `text`.
bool await_log_lines(const sim_process &sim, const std::string &text, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log_lines_with(sim, text) < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A host whose exchange met the flood sends its last frame, drains what its drain takes, puts
// back the settings it found and closes, all within a moment. A wire would have carried that
// frame, so the stand-in must carry it out, whether or not it has read it by the time the found
// settings (canonical, with signals) meet the flood's interrupt characters. Whether it has is a
// race, hence many runs.
TEST(SimFault, AFloodedHostsLastFrameIsCarriedOutThoughTheHostClosesAtOnce)
{
    constexpr std::size_t runs = 100;
    const bytes leave_progmode{0x11, 0x01, 0x01};
    sim_process sim;
    sim_start(sim, {"--baud", "0", "--state-dir", "{dir}", "--log", "{dir}/log", "--fault",
                    "flood:0x03:1"});
    for (std::size_t run = 1; run <= runs; run++) {
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        // A frame the stand-in reads before it has seen its host's open would count for the
        // run before.
        ASSERT_TRUE(await_log_lines(sim, "host opened the port", run)) << "run " << run;
        for (const bytes &body : {get_hw_version, leave_progmode}) {
            port.sequence++;
            port_write(port, frame_encode(port.sequence, body));
            ASSERT_EQ(port_read(port, 305, 2000).size(), 305u) << "run " << run;
        }
        ASSERT_TRUE(port_restore_found(port));
        port_close(port);
        ASSERT_TRUE(await_log_lines(sim, "host closed the port", run)) << "run " << run;
    }
    ASSERT_EQ(sim_stop(sim), 0);
    EXPECT_EQ(log_lines_with(sim, "CMD_LEAVE_PROGMODE_ISP flooding: not answered"), runs);
    EXPECT_EQ(sim_state(sim)["frames"], std::to_string(2 * runs));
}

TEST(SimFault, LineFaultsNeedTheirNumbers)
{
    for (const char *fault : {"late:0x03", "late:0:0x03", "drip:x:0x03", "drip:100", "flood",
                              "late:100:0x03:0", "stall:0x03", "stall:0:0x03", "stallsum:100",
                              "stallsum:100:0x03:x", "hold", "hold:0x03:0"}) {
        std::string output;
        EXPECT_EQ(sim_run({"--fault", fault}, output), 2) << fault;
    }
    std::string help;
    ASSERT_EQ(sim_run({"--help"}, help), 0);
    for (const char *word :
         {"flood:CMD", "late:MS:CMD", "drip:MS:CMD", "stall:MS:CMD", "stallsum:MS:CMD",
          "hold:CMD"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(SimFault, HeldAnswerWaitsForSigusr2AndHoldsBackTheNext)
{
    for (const char *baud : {"0", "115200"}) {
        SCOPED_TRACE(std::string("baud ") + baud);
        sim_process sim;
        sim_start(sim, {"--baud", baud, "--log", "{dir}/log", "--fault", "hold:0x03:1"});
        sim_port port;
        ASSERT_TRUE(port_open(port, sim.pty_path));
        const pid_t pid = sim.stand_in.child.pid;
        // A release that comes while nothing is held is not kept for later.
        ASSERT_EQ(kill(pid, SIGUSR2), 0);
        ASSERT_TRUE(await_log_lines(sim, "SIGUSR2: no answer held", 1));

        port_write_burst(port, {get_hw_version, get_hw_version});
        ASSERT_TRUE(await_log_lines(sim, "CMD_GET_PARAMETER fault=hold", 1));
        ASSERT_TRUE(await_log_lines(sim, "sim->host seq=2", 1));
        EXPECT_TRUE(port_read(port, 1, 500).empty());

        auto begin = steady::now();
        ASSERT_EQ(kill(pid, SIGUSR2), 0);
        answer_t first = read_answer(port, 2000);
        EXPECT_LT(ms_since(begin), 200.0);
        answer_t second = read_answer(port, 2000);
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.sequence, 1);
        EXPECT_EQ(first.body, (bytes{0x03, 0x00, 0x02}));
        EXPECT_TRUE(second.ok);
        EXPECT_EQ(second.sequence, 2);
        EXPECT_EQ(second.body, (bytes{0x03, 0x00, 0x02}));
        EXPECT_EQ(log_lines_with(sim, "SIGUSR2: held answers released (18 bytes)"), 1u);

        // Only the first was aimed at: the next goes out at once.
        begin = steady::now();
        EXPECT_EQ(port_exchange(port, get_hw_version), (bytes{0x03, 0x00, 0x02}));
        EXPECT_LT(ms_since(begin), 200.0);
    }
}

TEST(SimFault, AnswerHeldForASignalIsDroppedWhenTheHostCloses)
{
    sim_process sim;
    sim_start(sim, {"--baud", "0", "--log", "{dir}/log", "--fault", "hold:0x03:1"});
    sim_port port;
    ASSERT_TRUE(port_open(port, sim.pty_path));
    port_write(port, frame_encode(1, get_hw_version));
    ASSERT_TRUE(await_log_lines(sim, "fault=hold", 1));
    ASSERT_TRUE(port_reopen(port, sim.pty_path));
    ASSERT_TRUE(await_log_lines(sim, "held-back answer dropped: 9 bytes not sent", 1));
    ASSERT_EQ(kill(sim.stand_in.child.pid, SIGUSR2), 0);
    ASSERT_TRUE(await_log_lines(sim, "SIGUSR2: no answer held", 1));
    // The next run gets nothing of the old answer, and its own sign-on answer at once.
    EXPECT_TRUE(port_read(port, 1, 300).empty());
    EXPECT_EQ(port_exchange(port, {0x01}), stk500_signon);
}

// A drip slower than a host's whole answer time-out: the first byte comes only after it.
TEST(SimFault, TimeoutDripOf4900MsKeepsEachByteThatLong)
{
    running r;
    start(r, {"--fault", "drip:4900:0x03:1"});
    auto begin = steady::now();
    port_write(r.port, frame_encode(1, get_hw_version));
    bytes first = port_read(r.port, 1, 7000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], 0x1B);
    EXPECT_GE(ms_since(begin), 4900.0);
    EXPECT_LT(ms_since(begin), 6400.0);
    EXPECT_TRUE(port_read(r.port, 1, 3000).empty());
}
