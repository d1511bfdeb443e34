#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include "link/platform/clock.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Every signal whose default would end the run where it stands, with the chip in programming
// mode and the port left raw, except those that report a fault of the program itself
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) and SIGPIPE and SIGXFSZ, which
// are ignored. The real-time signals, whose numbers are known only at run time, come on top.
constexpr auto stop_signals = std::to_array<int>({
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGPWR, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
});

volatile std::sig_atomic_t requested_signal = 0;   // the first request's signal; 0: none
// Lock-free, so that the signal handler may set them.
std::atomic<std::int64_t> request_time{clock_never};
std::atomic<std::int64_t> leave_start{clock_never};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
volatile std::sig_atomic_t leaving = 0;            // the run has begun to leave
volatile std::sig_atomic_t held_fd = -1;
const termios *volatile held_settings = nullptr;
const serial_struct *volatile held_driver = nullptr;

[[noreturn]] void end_by(int signal_number)
{
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigaction(signal_number, &plain, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// Only async-signal-safe calls here.
void on_stop_signal(int signal_number)
{
    if (requested_signal == 0) {
        // clock_gettime, which clock_now reads, is async-signal-safe.
        request_time = clock_now();
        requested_signal = signal_number;
        return;
    }
    const int fd = held_fd;
    const termios *settings = held_settings;
    if (fd >= 0 && settings != nullptr) {
        tcsetattr(fd, TCSANOW, settings);
        if (const serial_struct *driver = held_driver; driver != nullptr)
            ioctl(fd, TIOCSSERIAL, driver);
        ioctl(fd, TIOCNXCL);
    }
    end_by(requested_signal);
}

}  // namespace

void stop_end_as_requested()
{
    if (requested_signal == 0)
        return;
    std::fflush(nullptr);
    end_by(requested_signal);
}

void stop_install()
{
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int signal_number : stop_signals)
        sigaddset(&stop.sa_mask, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
        sigaddset(&stop.sa_mask, signal_number);
    // No SA_RESTART: a blocking wait, and a read of an input file that may block for ever (a
    // FIFO), must come back with EINTR, so that they look again at the request.
    stop.sa_flags = 0;
    for (int signal_number : stop_signals)
        sigaction(signal_number, &stop, nullptr);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
        sigaction(signal_number, &stop, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

bool stop_requested()
{
    return requested_signal != 0;
}

std::int64_t stop_read_deadline()
{
    return stop_deadline_of(request_time, leave_start);
}

std::int64_t stop_end_deadline()
{
    const std::int64_t request = request_time;
    return request == clock_never ? clock_never : request + stop_bound_ms * clock_ticks_per_ms;
}

const char *stop_request_name()
{
    static std::array<char, 24> name{};
    const int signal_number = requested_signal;
    if (signal_number == 0)
        return nullptr;
    // The real-time signals have no names of their own: kill -l counts them from the nearer
    // end of their range.
    const int real_time = signal_number - SIGRTMIN;
    if (signal_number == SIGRTMIN)
        std::snprintf(name.data(), name.size(), "SIGRTMIN");
    else if (signal_number == SIGRTMAX)
        std::snprintf(name.data(), name.size(), "SIGRTMAX");
    else if (real_time > 0 && real_time <= (SIGRTMAX - SIGRTMIN) / 2)
        std::snprintf(name.data(), name.size(), "SIGRTMIN+%d", real_time);
    else if (real_time > 0 && signal_number < SIGRTMAX)
        std::snprintf(name.data(), name.size(), "SIGRTMAX-%d", SIGRTMAX - signal_number);
    else if (signal_number == SIGIO)
        // glibc names it by its alias, POLL.
        std::snprintf(name.data(), name.size(), "SIGIO");
    else
        std::snprintf(name.data(), name.size(), "SIG%s",
                      sigabbrev_np(signal_number) != nullptr ? sigabbrev_np(signal_number) : "?");
    return name.data();
}

bool stop_pending()
{
    return requested_signal != 0 && leaving == 0;
}

void stop_begin_exit()
{
    leaving = 1;
}

void stop_begin_leave()
{
    leave_start = clock_now();
}

void stop_hold_line(int fd, const termios *settings)
{
    held_settings = settings;
    held_fd = fd;
}

void stop_release_line()
{
    held_fd = -1;
    held_settings = nullptr;
}

void stop_hold_driver(const serial_struct *settings)
{
    held_driver = settings;
}

bool stop_release_driver()
{
    const serial_struct *was = held_driver;
    held_driver = nullptr;
    return was != nullptr;
}
