#include "link/serial.h"
#include "link/serial_modem_lines.h"

#include "stop.h"
#include "stop_posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct serial_t {
    int fd;
    bool saved;                  // saved_termios holds the settings found at open
    termios saved_termios;
    bool have_modem_lines;       // saved_modem_lines is valid (not so on every pty)
    int saved_modem_lines;
    serial_timeouts_t timeouts;
    std::int64_t last_byte_ns;   // when the latest read last brought something
};

namespace {

bool get_modem_lines(int fd, int &lines)
{
    return ioctl(fd, TIOCMGET, &lines) == 0;
}

void raise_modem_lines(int fd, int lines)
{
    ioctl(fd, TIOCMBIS, &lines);
}

void lower_modem_lines(int fd, int lines)
{
    ioctl(fd, TIOCMBIC, &lines);
}

}  // namespace

serial_modem_lines_t serial_modem_lines{get_modem_lines, raise_modem_lines, lower_modem_lines};

namespace {

constexpr std::int64_t ns_per_ms = 1000000;

std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// 1: there is something to read; 0: `deadline_ns` passed first; -1: error or hang-up;
// serial_interrupted: a stop was asked for.
int wait_readable(int fd, std::int64_t deadline_ns)
{
    for (;;) {
        if (stop_pending())
            return serial_interrupted;
        const std::int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0)
            return 0;
        // Rounded up, so that a wait never wakes just short of its deadline and spins.
        const std::int64_t ms = std::min<std::int64_t>((left + ns_per_ms - 1) / ns_per_ms, INT_MAX);
        pollfd watch{fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue;
        if (watch.revents & POLLIN)
            return 1;
        return -1;
    }
}

// Reads what is there, at most buffer.size() (> 0) bytes. A hung-up terminal reads as end of
// file or EIO for ever, so end of file counts as an error: -1.
std::ptrdiff_t read_available(int fd, std::span<std::uint8_t> buffer)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0)
            return got;
        if (got < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// errno of the latest failed serial_open; 0: none yet.
int open_errno = 0;

serial_t *failed_open(int fd, int error)
{
    open_errno = error;
    if (fd >= 0)
        ::close(fd);
    return nullptr;
}

}  // namespace

serial_t *serial_open(const char *device)
{
    // O_NONBLOCK only keeps open() from waiting for a carrier; it is cleared below.
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed_open(fd, errno);
    // Root passes TIOCEXCL, so the lock is what keeps a second run off the line. A lock held
    // elsewhere is reported as the busy line it is, as TIOCEXCL reports it to everyone else.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return failed_open(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed_open(fd, errno);
    // A device that is no terminal fails here silently and is refused by serial_save_state.
    ioctl(fd, TIOCEXCL);
    auto *port = new (std::nothrow) serial_t{};
    if (port == nullptr)
        return failed_open(fd, ENOMEM);
    port->fd = fd;
    return port;
}

const char *serial_open_failure()
{
    return open_errno != 0 ? std::strerror(open_errno) : "";
}

bool serial_save_state(serial_t *port)
{
    if (tcgetattr(port->fd, &port->saved_termios) != 0)
        return false;
    port->saved = true;
    stop_hold_line(port->fd, &port->saved_termios);
    port->have_modem_lines = serial_modem_lines.get(port->fd, port->saved_modem_lines);
    return true;
}

bool serial_set_state(serial_t *port)
{
    termios line = port->saved_termios;
    line.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                      IXOFF | IXANY | INPCK);
    line.c_oflag &= ~OPOST;
    line.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    // Reads follow poll(), so one byte there is enough for read() to return what has come.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, B115200) != 0 || cfsetospeed(&line, B115200) != 0)
        return false;
    if (tcsetattr(port->fd, TCSANOW, &line) != 0)
        return false;

    // tcsetattr succeeds when any one change was applied, so read back what matters.
    termios applied{};
    if (tcgetattr(port->fd, &applied) != 0)
        return false;
    if (cfgetispeed(&applied) != B115200 || cfgetospeed(&applied) != B115200 ||
        (applied.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8 ||
        (applied.c_iflag & (IXON | IXOFF | ISTRIP | INLCR | IGNCR | ICRNL)) != 0 ||
        (applied.c_lflag & (ICANON | ECHO | ISIG)) != 0 || (applied.c_oflag & OPOST) != 0)
        return false;

    // A pseudo-terminal has no modem lines; that is no reason to refuse it.
    serial_modem_lines.raise(port->fd, TIOCM_RTS);
    return true;
}

bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts)
{
    if (timeouts.total_per_byte_ms == 0 && timeouts.total_constant_ms == 0)
        return false;
    port->timeouts = timeouts;
    return true;
}

namespace {

// One byte time of the line: 10 bits at 115200 baud.
constexpr std::int64_t byte_ns = 10 * 1000000000LL / 115200;

// A line that hands its bytes over one by one would wake the reader once a byte. While `missing`
// bytes are still to come, sleep for the time all but the last of them need on the line, so
// that a block costs a few wake-ups and its last byte is still taken as it arrives. Never past
// `deadline`, so the time-outs stay as they are; bytes that came in a burst are read at once.
void await_rest(std::size_t missing, std::int64_t deadline_ns)
{
    if (missing < 2)
        return;
    const std::int64_t until =
        std::min(monotonic_ns() + static_cast<std::int64_t>(missing - 1) * byte_ns, deadline_ns);
    const timespec wake{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR &&
           !stop_pending()) {
    }
}

// A read under the time-outs; `more`: the interval runs from the last byte of the read before.
std::ptrdiff_t read_timed(serial_t *port, std::span<std::uint8_t> buffer, bool more)
{
    const serial_timeouts_t &limits = port->timeouts;
    const std::int64_t total_ms = std::int64_t{limits.total_per_byte_ms} *
                                      static_cast<std::int64_t>(buffer.size()) +
                                  limits.total_constant_ms;
    const std::int64_t total_deadline = monotonic_ns() + total_ms * ns_per_ms;
    std::size_t got = 0;
    while (got < buffer.size()) {
        std::int64_t deadline = total_deadline;
        if ((got > 0 || more) && limits.interval_ms != 0)
            deadline = std::min(deadline, port->last_byte_ns + limits.interval_ms * ns_per_ms);
        const int ready = wait_readable(port->fd, deadline);
        if (ready < 0)
            return ready;
        if (ready == 0)
            break;
        const std::ptrdiff_t now_got = read_available(port->fd, buffer.subspan(got));
        if (now_got < 0)
            return -1;
        got += static_cast<std::size_t>(now_got);
        port->last_byte_ns = monotonic_ns();
        await_rest(buffer.size() - got, deadline);
    }
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

std::ptrdiff_t serial_read(serial_t *port, std::span<std::uint8_t> buffer)
{
    return read_timed(port, buffer, false);
}

std::ptrdiff_t serial_read_more(serial_t *port, std::span<std::uint8_t> buffer)
{
    return read_timed(port, buffer, true);
}

std::ptrdiff_t serial_discard(serial_t *port, std::size_t limit, std::uint32_t quiet_ms)
{
    std::array<std::uint8_t, 256> scratch;
    std::size_t gone = 0;
    std::int64_t deadline = monotonic_ns() + quiet_ms * ns_per_ms;
    while (gone < limit) {
        const int ready = wait_readable(port->fd, deadline);
        if (ready < 0)
            return ready;
        if (ready == 0)
            break;
        const std::size_t room = std::min(scratch.size(), limit - gone);
        const std::ptrdiff_t now_got = read_available(port->fd, std::span(scratch).first(room));
        if (now_got < 0)
            return -1;
        gone += static_cast<std::size_t>(now_got);
        deadline = monotonic_ns() + quiet_ms * ns_per_ms;
    }
    return static_cast<std::ptrdiff_t>(gone);
}

bool serial_write(serial_t *port, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t now_done = ::write(port->fd, bytes.data() + done, bytes.size() - done);
        if (now_done > 0) {
            done += static_cast<std::size_t>(now_done);
            continue;
        }
        if (now_done < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

bool serial_close(serial_t *port)
{
    if (port->saved) {
        // Putting the old settings back at once would cut off the last frame still on its way.
        while (tcdrain(port->fd) != 0 && errno == EINTR) {
        }
        tcsetattr(port->fd, TCSANOW, &port->saved_termios);
        if (port->have_modem_lines && (port->saved_modem_lines & TIOCM_RTS) == 0)
            serial_modem_lines.lower(port->fd, TIOCM_RTS);
        stop_release_line();
    }
    ioctl(port->fd, TIOCNXCL);
    const bool closed = ::close(port->fd) == 0;
    delete port;
    return closed;
}
