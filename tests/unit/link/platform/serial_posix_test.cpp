// The POSIX port layer on a pseudo-terminal, with its control-line calls watched: a pty has
// no modem lines of its own. The watch also gives the test the port's descriptor.
#include "link/platform/serial.h"
#include "link/platform/serial_modem_lines.h"
#include "link/platform/serial_timing.h"
#include "link/platform/stop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The lines of the one device under test, and every raise and lower asked for; the output
// queue it reports, and the line's settings at each look at it.
struct watched_lines_t {
    bool present = true;   // false: TIOCMGET fails, as on a pty
    int lines = 0;
    std::vector<std::string> calls;
    int fd = -1;           // the descriptor the calls were given: the port's
    int queued = 0;        // bytes, one fewer at each look; -1: a queue that never empties
    std::vector<std::string> queue_looks;
};

watched_lines_t watched;

bool watched_get(int fd, int &lines)
{
    watched.fd = fd;
    watched.calls.push_back("get");
    lines = watched.lines;
    return watched.present;
}

void watched_raise(int, int lines)
{
    watched.calls.push_back("raise " + std::to_string(lines));
    watched.lines |= lines;
}

void watched_lower(int, int lines)
{
    watched.calls.push_back("lower " + std::to_string(lines));
    watched.lines &= ~lines;
}

bool watched_queued(int fd, int &bytes)
{
    termios line{};
    tcgetattr(fd, &line);
    watched.queue_looks.push_back(cfgetospeed(&line) == B115200 && (line.c_lflag & ICANON) == 0
                                      ? "the run's settings"
                                      : "other settings");
    bytes = watched.queued < 0 ? 64 : watched.queued;
    if (watched.queued > 0)
        --watched.queued;
    return true;
}

struct SerialPosix : testing::Test {
    int master = -1;
    std::string slave;
    serial_modem_lines_t system_lines = serial_modem_lines;

    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        watched = {};
        serial_modem_lines = {watched_get, watched_raise, watched_lower, watched_queued};
    }
    void TearDown() override
    {
        serial_modem_lines = system_lines;
        if (master >= 0)
            close(master);
    }
};

const std::string rts = std::to_string(TIOCM_RTS);

// RTS goes up with the line settings and comes down at close when it was down before; DTR and
// the other lines are never touched.
TEST_F(SerialPosix, RtsIsRaisedWhileOpenAndPutBackAtClose)
{
    struct {
        const char *what;
        bool present;
        int lines_before;
        std::vector<std::string> calls;
        int lines_after;
    } const cases[] = {
        {"RTS low, DTR high", true, TIOCM_DTR, {"get", "raise " + rts, "lower " + rts}, TIOCM_DTR},
        {"both low", true, 0, {"get", "raise " + rts, "lower " + rts}, 0},
        {"RTS already high", true, TIOCM_RTS | TIOCM_DTR, {"get", "raise " + rts},
         TIOCM_RTS | TIOCM_DTR},
        // Nothing known of the lines before: they are left as the raise made them.
        {"no modem lines", false, 0, {"get", "raise " + rts}, TIOCM_RTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        watched = {};
        watched.present = c.present;
        watched.lines = c.lines_before;
        serial_t *port = serial_open(slave.c_str());
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(serial_save_state(port));
        EXPECT_EQ(watched.calls, (std::vector<std::string>{"get"}));
        ASSERT_TRUE(serial_set_state(port));
        EXPECT_NE(watched.lines & TIOCM_RTS, 0);
        EXPECT_EQ(watched.lines & TIOCM_DTR, c.lines_before & TIOCM_DTR);
        EXPECT_TRUE(serial_close(port));
        EXPECT_EQ(watched.calls, c.calls);
        EXPECT_EQ(watched.lines, c.lines_after);
    }
}

// A host that was not scheduled for a while (suspended, asleep, loaded) comes back to a read
// whose deadline has passed; the bytes that arrived in time are still taken.
TEST_F(SerialPosix, AReadPastItsDeadlineStillTakesWhatHasArrived)
{
    serial_t *port = serial_open(slave.c_str());
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(serial_save_state(port));
    ASSERT_TRUE(serial_set_state(port));
    ASSERT_TRUE(serial_set_timeouts(port, {20, 1000, 1000}));
    const unsigned char first = 0x1B;
    ASSERT_EQ(write(master, &first, 1), 1);
    std::array<std::uint8_t, 1> head{};
    ASSERT_EQ(serial_read(port, head), 1);
    // The rest comes at once, but the reader looks only after the 20 ms interval has passed.
    const std::array<unsigned char, 3> rest{0x01, 0x00, 0x02};
    ASSERT_EQ(write(master, rest.data(), rest.size()), 3);
    usleep(60000);
    std::array<std::uint8_t, 3> body{};
    EXPECT_EQ(serial_read_more(port, body), 3);
    EXPECT_EQ(body, (std::array<std::uint8_t, 3>{0x01, 0x00, 0x02}));
    EXPECT_TRUE(serial_close(port));
}

// A port whose settings were never kept has nothing to put back, RTS included.
TEST_F(SerialPosix, ClosingWithoutKeptSettingsLeavesTheLinesAlone)
{
    serial_t *port = serial_open(slave.c_str());
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(serial_close(port));
    EXPECT_TRUE(watched.calls.empty());
}

// Puts settings on the line that a terminal may well have before a run, each the wrong way
// for the programmer (cooked and echoing, 9600 baud with both flow controls, a break flushing
// the input, the carrier minded), and returns them as the line took them: a pty keeps 8 data
// bits, no parity and its receiver on whatever it is told. On a pty the slave's settings are
// set through the master.
termios put_cooked_settings(int master)
{
    termios line{};
    tcgetattr(master, &line);
    line.c_iflag = (line.c_iflag & ~IGNBRK) | BRKINT | ICRNL | IXON | IXOFF | ISTRIP | INPCK;
    line.c_oflag |= OPOST;
    line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    line.c_cflag = (line.c_cflag & ~CLOCAL) | CRTSCTS;
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    tcsetattr(master, TCSANOW, &line);
    tcgetattr(master, &line);
    return line;
}

// The leave's frame may still be on its way when the run closes the port: on a real UART a
// change of settings would cut it off, so the close looks at the output queue, and waits for
// it to empty, before the settings go back; a queue that never empties (a device that stopped
// taking data) keeps it only a bounded while. A pty's queue is always empty: the looks are
// watched, with the settings the line had at each.
TEST_F(SerialPosix, TheCloseWaitsForTheOutputBeforeItPutsTheSettingsBack)
{
    const termios found = put_cooked_settings(master);
    struct {
        const char *what;
        int queued;
        std::size_t looks;   // 0: as many as the bound allows
    } const cases[] = {
        {"a queue that empties after two looks", 2, 3},
        {"a queue that never empties", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        watched = {};
        watched.queued = c.queued;
        serial_t *port = serial_open(slave.c_str());
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(serial_save_state(port));
        ASSERT_TRUE(serial_set_state(port));
        // A close that waits for ever is ended by the alarm's default action, failing the test.
        alarm(5);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(serial_close(port));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        alarm(0);
        if (c.looks != 0)
            EXPECT_EQ(watched.queue_looks.size(), c.looks);
        else
            EXPECT_GT(watched.queue_looks.size(), 10u);
        EXPECT_EQ(std::count(watched.queue_looks.begin(), watched.queue_looks.end(),
                             "the run's settings"),
                  static_cast<std::ptrdiff_t>(watched.queue_looks.size()))
            << "the settings were put back before the output had gone";
        termios after{};
        ASSERT_EQ(tcgetattr(master, &after), 0);
        EXPECT_EQ(after.c_lflag, found.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    }
}


// While open, the line is what serial.h promises and what the run needs of it: bytes pass
// unchanged both ways, a carrier change or a break neither hangs the run up nor flushes an
// answer, a full output queue makes a write wait, and no one else may open the line. After the
// close it has its own settings back and is free again, for root too (whom TIOCEXCL does not
// stop, so the flag itself is looked at).
TEST_F(SerialPosix, TheOpenLineIsRawNonBlockingAndExclusiveAndAfterTheCloseAsFound)
{
    const termios found = put_cooked_settings(master);
    ASSERT_EQ(found.c_iflag & BRKINT, tcflag_t{BRKINT});
    ASSERT_EQ(found.c_cflag & (CLOCAL | CRTSCTS), tcflag_t{CRTSCTS});
    serial_t *port = serial_open(slave.c_str());
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(serial_save_state(port));
    ASSERT_TRUE(serial_set_state(port));
    ASSERT_GE(watched.fd, 0);

    termios line{};
    ASSERT_EQ(tcgetattr(watched.fd, &line), 0);
    EXPECT_EQ(cfgetispeed(&line), speed_t{B115200});
    EXPECT_EQ(cfgetospeed(&line), speed_t{B115200});
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8}) << "8N1";
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u) << "hardware flow control";
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control";
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD})
        << "the carrier minded or the receiver off";
    EXPECT_EQ(line.c_iflag & (IGNBRK | BRKINT | PARMRK), 0u)
        << "a break must read as a zero byte, flushing nothing";
    EXPECT_EQ(line.c_iflag & (ISTRIP | INPCK | INLCR | IGNCR | ICRNL), 0u) << "input changed";
    EXPECT_EQ(line.c_oflag & OPOST, 0u) << "output changed";
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "a line discipline";
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_NE(fcntl(watched.fd, F_GETFL) & O_NONBLOCK, 0)
        << "a read whose bytes another reader took would wait for ever";
    int exclusive = 0;
    ASSERT_EQ(ioctl(watched.fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    EXPECT_TRUE(serial_close(port));
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    const int again = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0) << "the line is still held";
    exclusive = -1;
    EXPECT_EQ(ioctl(again, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the exclusive use outlives the run";
    close(again);
}

// The drain after a bad answer counts its quiet time anew after every byte: a line still
// sending, however slowly, is drained to its end, or what is left would be taken for the
// next answer.
TEST_F(SerialPosix, ADiscardGoesOnWhileBytesStillCome)
{
    serial_t *port = serial_open(slave.c_str());
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(serial_save_state(port));
    ASSERT_TRUE(serial_set_state(port));
    using std::chrono::milliseconds;
    // Five bytes 200 ms apart, with a quiet time of 600 ms: the first quiet time is long over
    // before the last byte comes.
    std::thread sender([this] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(milliseconds(200));
            const unsigned char byte = 0x1B;
            ASSERT_EQ(write(master, &byte, 1), 1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::ptrdiff_t gone = serial_discard(port, 300, 600);
    const auto took = std::chrono::steady_clock::now() - start;
    sender.join();
    EXPECT_EQ(gone, 5);
    EXPECT_GE(took, milliseconds(1500));
    EXPECT_TRUE(serial_close(port));
}

serial_t *open_raw(const std::string &slave)
{
    serial_t *port = serial_open(slave.c_str());
    if (port != nullptr && (!serial_save_state(port) || !serial_set_state(port) ||
                            !serial_set_timeouts(port, {0, 0, 300}))) {
        serial_close(port);
        return nullptr;
    }
    return port;
}

// Nothing there after all (another reader took it) is no reason to block: the read says so
// and the caller waits again under its deadline.
TEST_F(SerialPosix, ALookAtAnEmptyLineReturnsAtOnce)
{
    serial_t *port = open_raw(slave);
    ASSERT_NE(port, nullptr);
    // A read that blocks is ended by the alarm's default action, failing the test.
    alarm(5);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(platform_read_available(port, buffer), 0);
    alarm(0);
    EXPECT_TRUE(serial_close(port));
}

// A second program reading the same line takes the bytes poll() announced: every read still
// ends by its deadline, whoever got the bytes.
TEST_F(SerialPosix, AReadThatASecondReaderRobsEndsByItsDeadline)
{
    using std::chrono::milliseconds;
    const int other = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    serial_t *port = open_raw(slave);
    ASSERT_NE(port, nullptr);
    std::atomic<bool> done{false};
    std::atomic<bool> robber_done{false};
    // Blocked in read(), as cat is: the line hands it the bytes as they come.
    std::thread robber([&] {
        std::array<char, 64> taken{};
        while (!done)
            if (read(other, taken.data(), taken.size()) < 0)
                break;
        robber_done = true;
    });
    // Bytes for the first second only: a read whose byte the other reader took and that then
    // blocked would wait for ever once they stop, and the alarm's default action ends the test.
    std::thread sender([&] {
        const unsigned char byte = 0x1B;
        for (int i = 0; i < 300 && !done; i++) {
            static_cast<void>(write(master, &byte, 1));
            std::this_thread::sleep_for(milliseconds(3));
        }
    });
    alarm(20);
    int reads = 0;
    for (; reads < 10; reads++) {
        std::array<std::uint8_t, 200> buffer{};
        const auto start = std::chrono::steady_clock::now();
        const std::ptrdiff_t got = serial_read(port, buffer);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(got, 0);
        EXPECT_LT(got, 200);
        EXPECT_LT(took, milliseconds(1000));
    }
    alarm(0);
    done = true;
    // The robber wakes with the next byte.
    while (!robber_done) {
        const unsigned char byte = 0x00;
        static_cast<void>(write(master, &byte, 1));
        std::this_thread::sleep_for(milliseconds(5));
    }
    robber.join();
    sender.join();
    close(other);
    EXPECT_TRUE(serial_close(port));
}

// A write into a full output queue waits for room instead of failing.
TEST_F(SerialPosix, AWriteIntoAFullQueueWaitsForRoom)
{
    serial_t *port = open_raw(slave);
    ASSERT_NE(port, nullptr);
    std::atomic<std::size_t> drained{0};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::array<char, 4096> chunk{};
        while (drained < 65536) {
            const ssize_t got = read(master, chunk.data(), chunk.size());
            if (got <= 0)
                break;
            drained += static_cast<std::size_t>(got);
        }
    });
    const std::vector<std::uint8_t> bytes(65536, 0x55);
    EXPECT_TRUE(serial_write(port, bytes));
    reader.join();
    EXPECT_EQ(drained, bytes.size());
    EXPECT_TRUE(serial_close(port));
}

// Output that never goes (the device stopped taking data) keeps the close only a bounded
// while, and is thrown away.
TEST_F(SerialPosix, TheCloseGivesUpOnOutputThatDoesNotGo)
{
    serial_t *port = open_raw(slave);
    ASSERT_NE(port, nullptr);
    const std::array<std::uint8_t, 256> chunk{};
    std::size_t queued = 0;
    for (;;) {
        const ssize_t put = write(watched.fd, chunk.data(), chunk.size());
        if (put <= 0)
            break;
        queued += static_cast<std::size_t>(put);
    }
    ASSERT_GT(queued, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(serial_close(port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// A second stop request while the exit still runs gives up on the programmer: the handler
// itself puts the line's settings back and lifts its exclusive use, so that the next run, of
// any user, can open it; the process ends by the first request's signal. Root passes
// TIOCEXCL, so the flag itself is looked at.
TEST_F(SerialPosix, ASecondStopPutsTheSettingsBackAndFreesTheLine)
{
    const termios found = put_cooked_settings(master);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stop_install();
        serial_t *port = serial_open(slave.c_str());
        if (port == nullptr || !serial_save_state(port) || !serial_set_state(port))
            _exit(2);
        raise(SIGINT);
        raise(SIGTERM);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    const int again = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0) << "the line is still held";
    int exclusive = -1;
    EXPECT_EQ(ioctl(again, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the exclusive use outlives the run";
    close(again);
}

// After the close the descriptor may be something else's: a second stop request must not put
// the closed port's settings on it, and the process still ends by the first request's signal.
TEST_F(SerialPosix, ASecondStopAfterTheCloseLeavesTheDescriptorAloneAndEndsByTheFirst)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stop_install();
        serial_t *port = serial_open(slave.c_str());
        if (port == nullptr || !serial_save_state(port) || !serial_set_state(port) ||
            !serial_close(port))
            _exit(2);
        // The lowest free number is the one the port had.
        const int reused = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (reused != watched.fd)
            _exit(3);
        termios own{};
        tcgetattr(reused, &own);
        cfmakeraw(&own);
        cfsetispeed(&own, B2400);
        cfsetospeed(&own, B2400);
        if (tcsetattr(reused, TCSANOW, &own) != 0)
            _exit(4);
        raise(SIGINT);
        raise(SIGTERM);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    termios line{};
    ASSERT_EQ(tcgetattr(master, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), speed_t{B2400}) << "the closed port's settings were put back";
    EXPECT_EQ(line.c_lflag & ICANON, 0u);
}

}  // namespace
