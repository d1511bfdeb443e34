#include "link/platform/serial.h"
#include "link/platform/serial_modem_lines.h"
#include "link/platform/serial_timing.h"

#include "link/platform/clock.h"
#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct serial_t {
    int fd;
    bool saved;                  // saved_termios holds the settings found at open
    termios saved_termios;
    serial_low_latency_t low_latency;
    serial_struct saved_driver;  // the driver's settings found, once it took the request
    bool have_modem_lines;       // saved_modem_lines is valid (not so on every pty)
    int saved_modem_lines;
    serial_timing_t timing;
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

bool output_queued(int fd, int &bytes)
{
    return ioctl(fd, TIOCOUTQ, &bytes) == 0;
}

}  // namespace

serial_modem_lines_t serial_modem_lines{get_modem_lines, raise_modem_lines, lower_modem_lines,
                                        output_queued};

serial_timing_t &platform_timing(serial_t *port)
{
    return port->timing;
}

namespace {

// poll()'s time-out for a wait until `deadline`: 0 once it has passed, else rounded up, so that
// a wait never wakes just short of its deadline and spins.
int poll_ms_until(std::int64_t deadline)
{
    const std::int64_t left = deadline - clock_now();
    if (left <= 0)
        return 0;
    return static_cast<int>(
        std::min<std::int64_t>((left + clock_ticks_per_ms - 1) / clock_ticks_per_ms, INT_MAX));
}

}  // namespace

int platform_wait_readable(serial_t *port, std::int64_t deadline)
{
    for (;;) {
        // A deadline that has passed still gets its look at what is there.
        const int ms = poll_ms_until(deadline);
        pollfd watch{port->fd, POLLIN, 0};
        const int ready = poll(&watch, 1, ms);
        if (ready < 0 && errno == EINTR) {
            if (stop_read_deadline() < deadline)
                return platform_woken;
            continue;
        }
        if (ready < 0)
            return -1;
        if (ready == 0) {
            if (ms == 0)
                return 0;
            continue;
        }
        if (watch.revents & POLLIN)
            return 1;
        return -1;
    }
}

// The line is read without blocking: another program reading the same line (a terminal left
// open, a modem manager probing a new port) may take the bytes poll() saw, and a blocking
// read would then wait with no deadline. A hung-up terminal reads as end of file or EIO for
// ever, so end of file counts as an error.
std::ptrdiff_t platform_output_queued(serial_t *port)
{
    int bytes = 0;
    return serial_modem_lines.queued(port->fd, bytes) ? bytes : -1;
}

std::ptrdiff_t platform_read_available(serial_t *port, std::span<std::uint8_t> buffer)
{
    for (;;) {
        const ssize_t got = ::read(port->fd, buffer.data(), buffer.size());
        if (got > 0)
            return got;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
}

namespace {

// errno of the latest failed serial_open or serial_save_state; 0: none yet.
int failure_errno = 0;

serial_t *failed_open(int fd, int error)
{
    failure_errno = error;
    if (fd >= 0)
        ::close(fd);
    return nullptr;
}

}  // namespace

serial_t *serial_open(const char *device)
{
    // O_NONBLOCK keeps open() from waiting for a carrier, and stays: every read and write waits
    // in poll() under a deadline, never in the read or write itself.
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed_open(fd, errno);
    // Root passes TIOCEXCL, so the lock is what keeps a second run off the line. A lock held
    // elsewhere is reported as the busy line it is, as TIOCEXCL reports it to everyone else.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return failed_open(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    // A device that is no terminal fails here silently and is refused by serial_save_state.
    ioctl(fd, TIOCEXCL);
    auto *port = new (std::nothrow) serial_t{};
    if (port == nullptr)
        return failed_open(fd, ENOMEM);
    port->fd = fd;
    return port;
}

const char *serial_failure()
{
    return failure_errno != 0 ? std::strerror(failure_errno) : "";
}

namespace {

// Where the driver has the setting (TIOCGSERIAL works: a USB serial adapter or a UART, not a
// pty), asks it for low latency, and keeps what it found for the close and for a second stop.
void request_low_latency(serial_t *port)
{
    serial_struct found{};
    if (ioctl(port->fd, TIOCGSERIAL, &found) != 0) {
        port->low_latency = serial_low_latency_t::not_available;
        return;
    }
    if ((found.flags & ASYNC_LOW_LATENCY) != 0) {
        port->low_latency = serial_low_latency_t::already_set;
        return;
    }
    serial_struct wanted = found;
    wanted.flags |= ASYNC_LOW_LATENCY;
    serial_struct applied{};
    const bool set = ioctl(port->fd, TIOCSSERIAL, &wanted) == 0;
    const bool on = set && ioctl(port->fd, TIOCGSERIAL, &applied) == 0 &&
                    (applied.flags & ASYNC_LOW_LATENCY) != 0;
    port->low_latency = on    ? serial_low_latency_t::granted
                        : set ? serial_low_latency_t::ignored
                              : serial_low_latency_t::refused;
    if (!set)
        return;
    // Even a driver that took the request without turning it on gets its settings back.
    port->saved_driver = found;
    stop_hold_driver(&port->saved_driver);
}

void restore_low_latency(serial_t *port)
{
    if (stop_release_driver())
        ioctl(port->fd, TIOCSSERIAL, &port->saved_driver);
}

}  // namespace

bool serial_save_state(serial_t *port)
{
    if (tcgetattr(port->fd, &port->saved_termios) != 0) {
        failure_errno = errno;
        return false;
    }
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
    // Reads follow poll() and do not block, so one byte there is enough for read() to return
    // what has come.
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
    request_low_latency(port);
    return true;
}

serial_low_latency_t serial_low_latency(const serial_t *port)
{
    return port->low_latency;
}

bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts)
{
    return serial_timing_set(port->timing, timeouts);
}

namespace {

// Waits until the line takes more output. Before a stop request without a deadline, as the
// line may be paced by flow control; after one, by the stop's deadline. False when that came
// first or the wait failed.
bool wait_writable(serial_t *port)
{
    for (;;) {
        const std::int64_t deadline = stop_read_deadline();
        int ms = -1;
        if (deadline != clock_never) {
            ms = poll_ms_until(deadline);
            if (ms == 0)
                return false;
        }
        pollfd watch{port->fd, POLLOUT, 0};
        const int ready = poll(&watch, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        return (watch.revents & POLLOUT) != 0;
    }
}

}  // namespace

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
        if (now_done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(port))
            continue;
        return false;
    }
    return true;
}

bool serial_close(serial_t *port)
{
    if (port->saved) {
        // Putting the old settings back at once would cut off the last frame still on its way;
        // tcdrain would wait for ever on a device that stopped taking data. What is still
        // queued after the wait is thrown away, and so is the input, which the old settings
        // might echo back to the programmer.
        serial_drain_output(port);
        tcflush(port->fd, TCIOFLUSH);
        tcsetattr(port->fd, TCSANOW, &port->saved_termios);
        restore_low_latency(port);
        if (port->have_modem_lines && (port->saved_modem_lines & TIOCM_RTS) == 0)
            serial_modem_lines.lower(port->fd, TIOCM_RTS);
        stop_release_line();
    }
    ioctl(port->fd, TIOCNXCL);
    const bool closed = ::close(port->fd) == 0;
    delete port;
    return closed;
}
