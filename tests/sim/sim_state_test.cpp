// What zarvik-sim shows of itself: state files, line-settings records, the pty file, the log,
// the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "programs.h"
#include "sim_client.h"

namespace {

void start(running &r, std::vector<std::string> arguments = {})
{
    arguments.insert(arguments.begin(), {"--state-dir", "{dir}"});
    start_running(r, arguments);
}

// Waits up to 5 s for state.txt to show `key` with `value`.
bool state_shows(const sim_process &sim, const std::string &key, const std::string &value)
{
    for (int i = 0; i < 500; ++i) {
        auto state = sim_state(sim);
        if (state.count(key) != 0 && state[key] == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string read_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const std::string found_line = "9600 8N2 crtscts=1 ixon=1 ixoff=1 raw=0";

}  // namespace

TEST(SimState, StateFilesAfterLeavingProgrammingMode)
{
    running r;
    start(r);
    port_exchange(r.port, {0x01});
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    ASSERT_EQ(port_exchange(r.port, {0x12, 10, 0x00, 0xAC, 0x80, 0x00, 0x00}), (bytes{0x12, 0x00}));
    load_address(r.port, 0x80000080);
    bytes page(256, 0x3C);
    ASSERT_EQ(program_flash(r.port, 0xA1, page), (bytes{0x13, 0x00}));
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA8, 0x00, 0x89}), (bytes{0x17, 0x00, 0x00}));
    wait_write_time();
    ASSERT_EQ(isp(r.port, 0x18, 0, 0xAC, 0xF9, 0x00, 0x00), (bytes{0x18, 0x00, 0x00, 0x00}));
    wait_write_time();
    ASSERT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));

    auto state = sim_state(r.sim);
    const std::map<std::string, std::string> expected{
        {"signature", "1e9702"}, {"fuse_extended", "fd"}, {"fuse_high", "89"},
        {"fuse_low", "e1"},      {"lock", "c0"},          {"flash_size", "131072"},
        {"page_size", "256"},    {"eeprom_size", "4096"}, {"in_progmode", "0"},
        {"runs", "1"},           {"frames", "8"},         {"signons", "1"},
        {"erases", "1"},         {"pages_written", "1"},  {"fuse_writes", "1"},
        {"lock_writes", "1"},    {"checksum_errors", "0"},
    };
    for (const auto &[key, value] : expected)
        EXPECT_EQ(state[key], value) << key;

    bytes flash = sim_file(r.sim, "flash.bin");
    ASSERT_EQ(flash.size(), 131072u);
    EXPECT_EQ(bytes(flash.begin() + 0x100, flash.begin() + 0x200), page);
    EXPECT_EQ(flash[0xFF], 0xFF);
    EXPECT_EQ(flash[0x200], 0xFF);
    EXPECT_EQ(sim_file(r.sim, "eeprom.bin"), bytes(4096, 0xFF));
}

TEST(SimState, StateWrittenOnSigusr1AndAtExit)
{
    running r;
    sim_start(r.sim, {"--baud", "0", "--state-dir", "{dir}", "--signature", "1e9801",
                      "--flash-size", "0x40000", "--page-size", "0", "--eeprom-size", "512"});
    kill(r.sim.stand_in.child.pid, SIGUSR1);
    ASSERT_TRUE(state_shows(r.sim, "runs", "0"));
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["signature"], "1e9801");
    EXPECT_EQ(state["flash_size"], "262144");
    EXPECT_EQ(state["page_size"], "0");
    EXPECT_EQ(sim_file(r.sim, "flash.bin").size(), 262144u);
    EXPECT_EQ(sim_file(r.sim, "eeprom.bin").size(), 512u);

    std::filesystem::remove(r.sim.dir + "/state.txt");
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_EQ(sim_state(r.sim)["signature"], "1e9801");
}

TEST(SimState, TimeLimitEndsTheSimWithItsState)
{
    running r;
    sim_start(r.sim, {"--baud", "0", "--state-dir", "{dir}", "--time-limit", "0.3"});
    EXPECT_EQ(sim_wait(r.sim, 10000), 0);
    EXPECT_EQ(sim_state(r.sim)["runs"], "0");
}

TEST(SimState, LineSettingsFoundAtSignOnAndAtClose)
{
    running r;
    sim_start(r.sim, {"--baud", "0", "--state-dir", "{dir}"});

    // Run 1: the host finds the distinctive settings.
    int fd = open(r.sim.pty_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    EXPECT_EQ(cfgetospeed(&found), B9600);
    EXPECT_NE(found.c_cflag & CSTOPB, 0u);
    EXPECT_NE(found.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(found.c_iflag & IXON, 0u);
    EXPECT_NE(found.c_iflag & ISTRIP, 0u);
    EXPECT_NE(found.c_lflag & ICANON, 0u);
    EXPECT_NE(found.c_lflag & ECHO, 0u);
    EXPECT_NE(found.c_oflag & OPOST, 0u);
    close(fd);

    // Run 2: raw 115200 8N1 at sign-on, then left at 57600 with two stop bits and RTS/CTS.
    ASSERT_TRUE(port_reopen(r.port, r.sim.pty_path));
    ASSERT_EQ(port_exchange(r.port, {0x01}).size(), 11u);
    termios left{};
    ASSERT_EQ(tcgetattr(r.port.fd, &left), 0);
    cfsetospeed(&left, B57600);
    cfsetispeed(&left, B57600);
    left.c_cflag |= CSTOPB | CRTSCTS;
    ASSERT_EQ(tcsetattr(r.port.fd, TCSANOW, &left), 0);
    port_close(r.port);
    ASSERT_TRUE(state_shows(r.sim, "line_at_close", "57600 8N2 crtscts=1 ixon=0 ixoff=0 raw=1"));
    auto state = sim_state(r.sim);
    EXPECT_EQ(state["line_initial"], found_line);
    EXPECT_EQ(state["line_at_signon"], "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    EXPECT_EQ(state["runs"], "2");

    // Run 3: what run 2 left was put back to the distinctive settings.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = open(r.sim.pty_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios again{};
    ASSERT_EQ(tcgetattr(fd, &again), 0);
    EXPECT_EQ(cfgetospeed(&again), B9600);
    EXPECT_NE(again.c_lflag & ICANON, 0u);
    EXPECT_NE(again.c_iflag & IXON, 0u);
    close(fd);
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_EQ(sim_state(r.sim)["line_at_close"], found_line);
}

TEST(SimState, HostWithAnExclusiveOpenIsServedAndSoIsTheNext)
{
    running r;
    start(r);
    ASSERT_EQ(ioctl(r.port.fd, TIOCEXCL), 0);
    ASSERT_EQ(flock(r.port.fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(port_exchange(r.port, {0x01}).size(), 11u);
    ASSERT_TRUE(port_reopen(r.port, r.sim.pty_path));
    EXPECT_EQ(port_exchange(r.port, {0x01}).size(), 11u);
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_EQ(sim_state(r.sim)["runs"], "2");
}

TEST(SimState, PtyFileNamesTheSlave)
{
    running r;
    sim_start(r.sim, {"--baud", "0", "-f", "{dir}/pty"});
    EXPECT_EQ(read_text(r.sim.dir + "/pty"), r.sim.pty_path + "\n");
}

// A fresh machine has none of the folders a command line names: the sim makes them at start.
TEST(SimState, MissingFoldersOfTheStateDirAndThePtyFileAreMadeAtStart)
{
    running r;
    sim_start(r.sim, {"--baud", "0", "--state-dir", "{dir}/a/state", "-f", "{dir}/b/c/pty"});
    EXPECT_EQ(read_text(r.sim.dir + "/b/c/pty"), r.sim.pty_path + "\n");
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(r.sim.dir + "/a/state/state.txt"));
}

// A folder that cannot be made ends the sim before it serves anyone, naming the path and why.
TEST(SimState, AFolderThatCannotBeMadeStopsTheSimAtStartWithStatus1)
{
    running r;
    std::string file = sim_write_file(r.sim, "file", {});
    const std::vector<std::string> cases[] = {
        {"--state-dir", file + "/state"},
        {"--state-dir", file},
        {"--pty-file", file + "/sub/pty"},
    };
    for (const auto &arguments : cases) {
        SCOPED_TRACE(arguments[1]);
        std::string refused = arguments[0] == "--pty-file" ? file + "/sub" : arguments[1];
        process_result_t run =
            run_process({stand_in_binary(), "--baud", "0", arguments[0], arguments[1]});
        const std::string &err = run.err;
        EXPECT_GE(run.status, 0) << "ended by signal " << -run.status;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(err, "zarvik-sim: " + refused + ": cannot create the folder: Not a directory\n");
    }
}

TEST(SimState, LogHasEveryFrameGarbageAndFault)
{
    running r;
    start(r, {"--log", "{dir}/log", "--fault", "checksum:0x03"});
    port_write(r.port, bytes{0x00, 0x55});
    EXPECT_EQ(port_exchange(r.port, {0x01}).size(), 11u);
    port_exchange(r.port, {0x03, 0x90});
    port_close(r.port);
    ASSERT_EQ(sim_stop(r.sim), 0);

    // Each line: microseconds since start, then the entry; the stamps never go back.
    std::vector<std::string> entries;
    long long previous = -1;
    std::istringstream log(read_text(r.sim.dir + "/log"));
    for (std::string line; std::getline(log, line);) {
        std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        ASSERT_EQ(line.find_first_not_of("0123456789"), space) << line;
        long long stamp = std::stoll(line.substr(0, space));
        EXPECT_GE(stamp, previous) << line;
        previous = stamp;
        entries.push_back(line.substr(space + 1));
    }
    const std::vector<std::string> expected{
        "host->sim garbage 00 55",
        "host->sim seq=1 01 CMD_SIGN_ON",
        "sim->host seq=1 01 00 08 53 54 4b 35 30 30 5f 32 CMD_SIGN_ON",
        "host->sim seq=2 03 90 CMD_GET_PARAMETER",
        "sim->host seq=2 03 00 02 CMD_GET_PARAMETER fault=checksum",
    };
    auto at = entries.begin();
    for (const std::string &entry : expected) {
        at = std::find(at, entries.end(), entry);
        EXPECT_NE(at, entries.end()) << "missing or out of order: " << entry;
    }
}

TEST(SimState, HelpListsEveryOption)
{
    std::string help;
    ASSERT_EQ(sim_run({"--help"}, help), 0);
    const char *words[] = {
        "--pty-file", "-f,",       "--baud",          "-b,",           "--log",
        "--state-dir", "--time-limit", "--avrisp",    "--param",       "--signature",
        "--flash-size", "--page-size", "--eeprom-size", "--fuse-extended", "--fuse-high",
        "--fuse-low", "--lock",     "--flash-in",      "--eeprom-in",   "--fault",
        "--help",     "checksum:",  "sequence:",       "start:",        "token:",
        "zerolen:",   "longlen:",   "truncate:",       "silent:",       "status:",
        "status2:",   "id:",        "short:",          "signon:",       "stuck:",
        "slow:",      "noprog",     "protect",         "hangup:",       "--version",
        "--page-write-time", "nolock", "fusebits:",  "--fuse-write-time", "hold:",
        "lockbits:",
        "SIGUSR2",
    };
    for (const char *word : words)
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(SimState, InvalidCommandLinesExitWithStatus2)
{
    const std::vector<std::string> cases[] = {
        {"--fault", "bogus"},        {"--fault", "checksum:0x1ff"},
        {"--fault", "checksum:14:0"}, {"--fault", "stuck:0x10:8"},
        {"--fault", "signon:2:loud"}, {"--fault", "noprog:1"},
        {"--page-size", "3"},        {"--page-size", "96"},
        {"--flash-size", "7"},       {"--signature", "1e97"},
        {"--baud", "fast"},          {"--param", "nosuch=1"},
        {"--param", "vtarget=256"},  {"--time-limit", "0"},
        {"--no-such-option"},        {"stray"},
        {"--fault", "nolock:1"},     {"--fault", "fusebits:middle:01"},
        {"--fault", "fusebits:high:1"}, {"--fault", "fusebits:high:0x01"},
        {"--fault", "fusebits:low"}, {"--fault", "lockbits"},
        {"--fault", "lockbits:2"},   {"--fault", "lockbits:lock:02"},
        {"--page-write-time", "4.5"},
        {"--page-write-time", "-1"}, {"--page-write-time", "10000001"},
        {"--fuse-write-time", "4.5"}, {"--fuse-write-time", "-1"},
        {"--fuse-write-time", "10000001"}, {"--fault", "hold"},
        {"--fault", "hold:0x13:0"},  {"--fault", "hold:100:0x13"},
    };
    for (const auto &arguments : cases) {
        std::string output;
        EXPECT_EQ(sim_run(arguments, output), 2) << arguments[0] << " " << arguments.back();
        EXPECT_EQ(output, "");
    }
}

TEST(SimState, WriteInProgressAtExitIsDoneInTheFinalState)
{
    running r;
    start(r);
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    ASSERT_EQ(port_exchange(r.port, {0x17, 0xAC, 0xA8, 0x00, 0x89}), (bytes{0x17, 0x00, 0x00}));
    // Stopped within the write time: the chip finishes the write on its own.
    ASSERT_EQ(sim_stop(r.sim), 0);
    EXPECT_EQ(sim_state(r.sim)["fuse_high"], "89");
}

TEST(SimState, InitialFuseAndLockBytesShowInTheState)
{
    struct {
        std::vector<std::string> arguments;
        const char *fuse_extended, *fuse_high, *fuse_low, *lock;
    } const cases[] = {
        {{}, "fd", "99", "e1", "ff"},
        {{"--fuse-high", "d9", "--fuse-low", "0xff", "--fuse-extended", "ff"}, "ff", "d9", "ff", "ff"},
        // The bits a chip has no lock bit for read 1: bits 7:6 on an ATmega128, all but 2:1 on
        // an ATmega103.
        {{"--lock", "00"}, "fd", "99", "e1", "c0"},
        {{"--signature", "1e9701", "--lock", "00"}, "fd", "99", "e1", "f9"},
        {{"--signature", "1e9701", "--lock", "fd"}, "fd", "99", "e1", "fd"},
    };
    for (const auto &c : cases) {
        sim_process sim;
        std::vector<std::string> arguments{"--baud", "0", "--state-dir", "{dir}"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        sim_start(sim, arguments);
        ASSERT_EQ(sim_stop(sim), 0);
        auto state = sim_state(sim);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(state["fuse_extended"], c.fuse_extended);
        EXPECT_EQ(state["fuse_high"], c.fuse_high);
        EXPECT_EQ(state["fuse_low"], c.fuse_low);
        EXPECT_EQ(state["lock"], c.lock);
    }
}
