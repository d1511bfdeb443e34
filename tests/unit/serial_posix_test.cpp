// The POSIX port layer on a pseudo-terminal, with its control-line calls watched: a pty has
// no modem lines of its own.
#include "link/platform/serial.h"
#include "link/platform/serial_modem_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The lines of the one device under test, and every raise and lower asked for.
struct watched_lines_t {
    bool present = true;   // false: TIOCMGET fails, as on a pty
    int lines = 0;
    std::vector<std::string> calls;
};

watched_lines_t watched;

bool watched_get(int, int &lines)
{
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
        serial_modem_lines = {watched_get, watched_raise, watched_lower};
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

}  // namespace
