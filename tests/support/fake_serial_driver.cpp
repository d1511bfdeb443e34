// A stand-in for a USB serial adapter's driver, preloaded into zarvik (LD_PRELOAD): it answers
// TIOCGSERIAL and TIOCSSERIAL for the one line it is told of, which on a pty would fail, and
// hands every other ioctl on. There is no USB hardware here; this shows zarvik's request and
// restore, and through the flags file the stand-in's bridge model follows them.
//
// The environment tells it, read once at load:
//   ZARVIK_FAKE_DRIVER_DEVICE  the line's path (the pty's slave), as /proc/self/fd names it
//   ZARVIK_FAKE_DRIVER_FLAGS   a file with the driver's serial flags as a decimal number: read
//                              on every TIOCGSERIAL, written on every TIOCSSERIAL (the
//                              stand-in's --usb-driver-flags reads it too)
//   ZARVIK_FAKE_DRIVER_LOG     optional: every call appended, "get FLAGS" or "set FLAGS"
//   ZARVIK_FAKE_DRIVER_MODE    "refuse": TIOCSSERIAL fails with EPERM; "ignore": it succeeds
//                              but drops low latency, as a driver without it does; otherwise
//                              the flags are taken as given
//
// Only async-signal-safe calls on the line's path: zarvik makes the call inside its signal
// handler too.
#include <asm/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

ioctl_fn system_ioctl = nullptr;
std::array<char, 256> device{};
std::array<char, 512> flags_path{};
std::array<char, 512> log_path{};
enum class driver_mode { grant, refuse, ignore };
driver_mode mode = driver_mode::grant;
constexpr int low_latency = ASYNC_LOW_LATENCY;

void copy_env(const char *name, std::array<char, 512> &to)
{
    const char *value = std::getenv(name);
    if (value != nullptr && std::strlen(value) < to.size())
        std::memcpy(to.data(), value, std::strlen(value) + 1);
}

[[gnu::constructor]] void load()
{
    system_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    std::array<char, 512> name{};
    copy_env("ZARVIK_FAKE_DRIVER_DEVICE", name);
    if (std::strlen(name.data()) < device.size())
        std::memcpy(device.data(), name.data(), std::strlen(name.data()) + 1);
    copy_env("ZARVIK_FAKE_DRIVER_FLAGS", flags_path);
    copy_env("ZARVIK_FAKE_DRIVER_LOG", log_path);
    const char *named = std::getenv("ZARVIK_FAKE_DRIVER_MODE");
    if (named != nullptr && std::strcmp(named, "refuse") == 0)
        mode = driver_mode::refuse;
    else if (named != nullptr && std::strcmp(named, "ignore") == 0)
        mode = driver_mode::ignore;
}

bool is_the_line(int fd)
{
    if (device[0] == '\0')
        return false;
    std::array<char, 32> link{};
    std::array<char, 256> target{};
    // "/proc/self/fd/" and the number, without the formatting functions.
    constexpr char prefix[] = "/proc/self/fd/";
    std::memcpy(link.data(), prefix, sizeof prefix - 1);
    std::array<char, 12> digits{};
    std::size_t count = 0;
    for (unsigned n = static_cast<unsigned>(fd); count == 0 || n != 0; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);
    for (std::size_t k = 0; k < count; ++k)
        link[sizeof prefix - 1 + k] = digits[count - 1 - k];
    const ssize_t length = readlink(link.data(), target.data(), target.size() - 1);
    return length > 0 && std::strcmp(target.data(), device.data()) == 0;
}

int read_flags()
{
    const int fd = open(flags_path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::array<char, 32> text{};
    const ssize_t count = read(fd, text.data(), text.size() - 1);
    close(fd);
    int flags = 0;
    for (ssize_t k = 0; k < count && text[k] >= '0' && text[k] <= '9'; ++k)
        flags = flags * 10 + (text[k] - '0');
    return flags;
}

// `flags` in decimal and a newline, into `text`; returns the length.
std::size_t decimal(int flags, std::array<char, 32> &text)
{
    std::array<char, 16> digits{};
    std::size_t count = 0;
    for (unsigned n = static_cast<unsigned>(flags); count == 0 || n != 0; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);
    for (std::size_t k = 0; k < count; ++k)
        text[k] = digits[count - 1 - k];
    text[count] = '\n';
    return count + 1;
}

void write_flags(int flags)
{
    std::array<char, 32> text{};
    const std::size_t length = decimal(flags, text);
    const int fd = open(flags_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), length);
    close(fd);
}

void log_call(const char *what, int flags)
{
    if (log_path[0] == '\0')
        return;
    std::array<char, 48> line{};
    const std::size_t head = std::strlen(what);
    std::memcpy(line.data(), what, head);
    std::array<char, 32> number{};
    const std::size_t length = decimal(flags, number);
    std::memcpy(line.data() + head, number.data(), length);
    const int fd = open(log_path.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), head + length);
    close(fd);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && is_the_line(fd)) {
        auto *settings = static_cast<serial_struct *>(argument);
        if (request == TIOCGSERIAL) {
            *settings = serial_struct{};
            settings->type = PORT_16550A;
            settings->xmit_fifo_size = 62;
            settings->baud_base = 3000000;
            settings->flags = read_flags();
            log_call("get ", settings->flags);
            return 0;
        }
        log_call(mode == driver_mode::refuse ? "refused " : "set ", settings->flags);
        if (mode == driver_mode::refuse) {
            errno = EPERM;
            return -1;
        }
        write_flags(mode == driver_mode::ignore ? settings->flags & ~low_latency : settings->flags);
        return 0;
    }
    if (system_ioctl == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return system_ioctl(fd, request, argument);
}
