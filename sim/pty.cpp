/*
 * Gives a host program a pseudo-terminal to open in place of a serial port, and tracks what hosts
 * do with it. pty_open must come first: it creates the pair, keeps a slave descriptor of its own
 * and starts an inotify watch, and the other functions work on those descriptors. Line settings
 * are read and written through the own slave, so they can be inspected or put back whether or not
 * a host has the device open.
 */
#include "pty.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail.h"

namespace {

struct speed_entry_t {
    speed_t code;
    unsigned long baud;
};

constexpr std::array<speed_entry_t, 19> speed_table{{
    {B0, 0},         {B300, 300},       {B600, 600},       {B1200, 1200},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
    {B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600},
    {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000},
}};

// The termios speed codes are not baud numbers on Linux, hence the table. A code missing from it
// gives 0, the same as B0.
unsigned long baud_of(speed_t code)
{
    for (const speed_entry_t &entry : speed_table)
        if (entry.code == code)
            return entry.baud;
    return 0;
}

int data_bits_of(tcflag_t cflag)
{
    // The size is a field of several bits, so it is masked and compared whole; testing single bits
    // would confuse the sizes.
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

char parity_of(tcflag_t cflag)
{
    if ((cflag & PARENB) == 0)
        return 'N';
    // With CMSPAR the parity bit is fixed, and PARODD then selects mark or space instead of odd or
    // even.
    if ((cflag & CMSPAR) != 0)
        return (cflag & PARODD) != 0 ? 'M' : 'S';
    return (cflag & PARODD) != 0 ? 'O' : 'E';
}

termios get_settings(const pty_t &pty)
{
    termios settings{};
    if (tcgetattr(pty.own_slave, &settings) != 0)
        die(exit_failure, "%s: cannot read the line settings: %s\n", pty.slave_path.c_str(),
            std::strerror(errno));
    return settings;
}

}  // namespace

void pty_open(pty_t &pty)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The slave cannot be opened until it has been granted and unlocked, so both come before the
    // open below.
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        die(exit_failure, "cannot create a pseudo-terminal: %s\n", std::strerror(errno));
    const char *name = ptsname(pty.master);
    if (name == nullptr)
        die(exit_failure, "cannot name the pseudo-terminal: %s\n", std::strerror(errno));
    pty.slave_path = name;
    // Held open while hosts come and go: on Linux, reads on the master fail with EIO once no slave
    // descriptor is left. O_NOCTTY keeps the terminal from becoming the sim's controlling one.
    pty.own_slave = open(name, O_RDWR | O_NOCTTY);
    if (pty.own_slave < 0)
        die(exit_failure, "%s: cannot open: %s\n", name, std::strerror(errno));
    if (!pty_set_found_settings(pty))
        die(exit_failure, "%s: cannot set the line settings: %s\n", name, std::strerror(errno));
    // Watch only after the own open, so that it is not taken for a host.
    pty.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty.watch < 0 ||
        inotify_add_watch(pty.watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        die(exit_failure, "%s: cannot watch: %s\n", name, std::strerror(errno));
}

bool pty_set_found_settings(const pty_t &pty)
{
    // Starts from the current settings, so flags not named below keep their values.
    termios settings = get_settings(pty);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag |= CSTOPB | CRTSCTS | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    // A host that does not set up the line itself gets altered data: ISTRIP turns 0x93 into 0x13,
    // and ICRNL turns 0x0D into 0x0A.
    settings.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP;
    settings.c_oflag |= OPOST | ONLCR;
    // A wire cannot take back what it has carried. On a pty, a signal character (INTR, QUIT,
    // SUSP) met under these settings would also flush the host's output on its way to the
    // master, and with it the last frame a host wrote just before it put these settings back
    // (a flood keeps such characters coming), unless the sim had read that frame already.
    settings.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN | NOFLSH;
    return tcsetattr(pty.own_slave, TCSANOW, &settings) == 0;
}

std::string pty_describe(const pty_t &pty)
{
    termios settings = get_settings(pty);
    // Raw means that all of these flags are off. Flow control is left out of the test and shown on
    // its own, so a host's line may read "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1".
    bool raw = (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
               (settings.c_oflag & OPOST) == 0 &&
               (settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "%lu %d%c%d crtscts=%d ixon=%d ixoff=%d raw=%d",
                  baud_of(cfgetospeed(&settings)), data_bits_of(settings.c_cflag),
                  parity_of(settings.c_cflag), (settings.c_cflag & CSTOPB) != 0 ? 2 : 1,
                  (settings.c_cflag & CRTSCTS) != 0 ? 1 : 0,
                  (settings.c_iflag & IXON) != 0 ? 1 : 0, (settings.c_iflag & IXOFF) != 0 ? 1 : 0,
                  raw ? 1 : 0);
    return text.data();
}

bool pty_reset_after_host(const pty_t &pty)
{
    // Drops unread bytes in both directions, so the next host does not receive what was meant for
    // the last one.
    tcflush(pty.own_slave, TCIOFLUSH);
    // Exclusive mode set by a host would outlast it, as the own slave keeps the terminal alive,
    // and later opens could fail with EBUSY.
    ioctl(pty.own_slave, TIOCNXCL);
    return pty_set_found_settings(pty);
}

std::vector<host_event> pty_read_events(const pty_t &pty)
{
    std::vector<host_event> events;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        ssize_t count = read(pty.watch, buffer.data(), buffer.size());
        // The watch is non-blocking, so an empty queue ends the loop with an error return, and the
        // events gathered so far come back in the order they happened.
        if (count <= 0)
            return events;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            if ((event.mask & IN_OPEN) != 0)
                events.push_back(host_event::opened);
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0)
                events.push_back(host_event::closed);
            // Records vary in length: a 16-byte header plus `len` bytes of name. Two events
            // without names fill 32 bytes and are read at offsets 0 and 16.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

void pty_hang_up(pty_t &pty)
{
    // Closing the master hangs up the line for any host that still has the slave open. The -1
    // makes a second call harmless, where closing the old number again could hit an unrelated
    // descriptor.
    if (pty.master >= 0)
        close(pty.master);
    pty.master = -1;
}
