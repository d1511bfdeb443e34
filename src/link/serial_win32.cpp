#include "link/serial.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include <windows.h>

#include "link/clock.h"
#include "link/com_name.h"
#include "stop.h"
#include "stop_win32.h"

struct serial_t {
    HANDLE handle;
    bool saved;                 // saved_dcb holds the settings found at open
    DCB saved_dcb;
    serial_timeouts_t timeouts;
    bool have_applied;          // `applied` is what the driver holds now
    COMMTIMEOUTS applied;
    std::int64_t last_byte;     // clock_now() when the latest read last brought something
};

namespace {

constexpr std::int64_t ticks_per_ms = 10000;   // clock_now() counts 100 ns

// The driver's time-outs are changed only when a read needs others than it has.
bool apply_timeouts(serial_t *port, const COMMTIMEOUTS &wanted)
{
    if (port->have_applied && port->applied.ReadIntervalTimeout == wanted.ReadIntervalTimeout &&
        port->applied.ReadTotalTimeoutMultiplier == wanted.ReadTotalTimeoutMultiplier &&
        port->applied.ReadTotalTimeoutConstant == wanted.ReadTotalTimeoutConstant)
        return true;
    COMMTIMEOUTS copy = wanted;
    port->have_applied = SetCommTimeouts(port->handle, &copy) != 0;
    if (port->have_applied)
        port->applied = wanted;
    return port->have_applied;
}

// One ReadFile under `timeouts`: the count read, -1, or serial_interrupted. The console
// handler cuts a blocked ReadFile short when a stop is asked for.
std::ptrdiff_t read_under(serial_t *port, std::span<std::uint8_t> buffer, const COMMTIMEOUTS &timeouts)
{
    if (stop_pending())
        return serial_interrupted;
    if (!apply_timeouts(port, timeouts))
        return -1;
    DWORD got = 0;
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    const BOOL read = ReadFile(port->handle, buffer.data(), count, &got, nullptr);
    if (stop_pending())
        return serial_interrupted;
    if (read == 0)
        return -1;
    if (got > 0)
        port->last_byte = clock_now();
    return static_cast<std::ptrdiff_t>(got);
}

// Milliseconds from now to `deadline` (a clock_now() reading), rounded up so that a read never
// gives up just short of it.
std::int64_t ms_until(std::int64_t deadline)
{
    return (deadline - clock_now() + ticks_per_ms - 1) / ticks_per_ms;
}

// A read of what is there, or else of the first byte to arrive within `ms` (at least 1) and
// what came with it; nothing after `ms`; -1 or serial_interrupted as read_under. Two plain
// modes of the driver, since wine keeps to neither the interval nor the "first byte within"
// time-outs: one byte under a total time-out, then what else has arrived, without waiting.
// The first byte is waited for in slices, so that a stop is seen within one slice also where
// a blocked ReadFile is not cut short (wine does not cancel it).
std::ptrdiff_t read_first_within(serial_t *port, std::span<std::uint8_t> buffer, std::int64_t ms)
{
    constexpr std::int64_t stop_slice_ms = 100;
    const std::int64_t deadline = clock_now() + std::max<std::int64_t>(ms, 1) * ticks_per_ms;
    std::ptrdiff_t first = 0;
    while (first == 0) {
        const std::int64_t left = ms_until(deadline);
        if (left <= 0)
            return 0;
        const auto slice = static_cast<DWORD>(std::min(left, stop_slice_ms));
        first = read_under(port, buffer.first(1), COMMTIMEOUTS{0, 0, slice, 0, 0});
    }
    if (first < 0 || buffer.size() == 1)
        return first;
    const std::ptrdiff_t rest = read_under(port, buffer.subspan(1), COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0});
    return rest < 0 ? rest : first + rest;
}

// The system's text for the latest failed serial_open; empty before any.
std::string open_failure;

serial_t *failed_open(DWORD error)
{
    std::array<char, 512> text{};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        text.data(), static_cast<DWORD>(text.size()), nullptr);
    open_failure.assign(text.data(), std::min<std::size_t>(length, text.size()));
    // The system's texts end in a line break.
    while (!open_failure.empty() && (open_failure.back() == '\n' || open_failure.back() == '\r' ||
                                     open_failure.back() == ' '))
        open_failure.pop_back();
    if (open_failure.empty())
        open_failure = "Windows error " + std::to_string(error);
    return nullptr;
}

}  // namespace

serial_t *serial_open(const char *device)
{
    const std::string path = com_device_path(device);
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failed_open(GetLastError());
    auto *port = new (std::nothrow) serial_t{};
    if (port == nullptr) {
        CloseHandle(handle);
        return failed_open(ERROR_NOT_ENOUGH_MEMORY);
    }
    port->handle = handle;
    return port;
}

const char *serial_open_failure()
{
    return open_failure.c_str();
}

bool serial_save_state(serial_t *port)
{
    DCB found{};
    if (GetCommState(port->handle, &found) == 0)
        return false;
    port->saved_dcb = found;
    port->saved = true;
    stop_hold_line(port->handle, &port->saved_dcb);
    return true;
}

bool serial_set_state(serial_t *port)
{
    // Only these change; DTR handling, the XON/XOFF limits and characters, the error and
    // event characters and the reserved bits stay as the system had them.
    DCB line = port->saved_dcb;
    line.BaudRate = CBR_115200;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = 1;
    line.fParity = 0;
    line.fOutxCtsFlow = 0;
    line.fOutxDsrFlow = 0;
    line.fOutX = 0;
    line.fInX = 0;
    line.fNull = 0;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fAbortOnError = 0;
    return SetCommState(port->handle, &line) != 0;
}

bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts)
{
    if (timeouts.total_per_byte_ms == 0 && timeouts.total_constant_ms == 0)
        return false;
    port->timeouts = timeouts;
    // No write time-outs: a write blocks until its bytes are handed to the device.
    return apply_timeouts(port, COMMTIMEOUTS{timeouts.interval_ms, timeouts.total_per_byte_ms,
                                             timeouts.total_constant_ms, 0, 0});
}

namespace {

// One byte time of the line, 10 bits at 115200 baud, in clock_now() units.
constexpr std::int64_t byte_ticks = 10 * 10000000LL / 115200;

// While `missing` bytes are still to come, sleep for the time all but the last of them need on
// the line, so that a block costs a few reads rather than one a byte; never past `deadline`.
void await_rest(std::size_t missing, std::int64_t deadline)
{
    if (missing < 2)
        return;
    const std::int64_t until =
        std::min(clock_now() + static_cast<std::int64_t>(missing - 1) * byte_ticks, deadline);
    const std::int64_t ms = (until - clock_now()) / ticks_per_ms;
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

// A read under the time-outs; `more`: the interval runs from the last byte of the read before.
// The driver's interval time-out would start only at the first byte of one ReadFile (and wine
// does not keep to it), so the wait is cut into reads that each take the bytes there or the
// first to arrive, each limited by the interval since the last byte and by the total.
std::ptrdiff_t read_timed(serial_t *port, std::span<std::uint8_t> buffer, bool more)
{
    const serial_timeouts_t &limits = port->timeouts;
    const std::int64_t total_ms = std::int64_t{limits.total_per_byte_ms} *
                                      static_cast<std::int64_t>(buffer.size()) +
                                  limits.total_constant_ms;
    const std::int64_t total_deadline = clock_now() + total_ms * ticks_per_ms;
    std::size_t got = 0;
    while (got < buffer.size()) {
        std::int64_t deadline = total_deadline;
        if ((got > 0 || more) && limits.interval_ms != 0)
            deadline = std::min(deadline, port->last_byte + limits.interval_ms * ticks_per_ms);
        const std::int64_t left = ms_until(deadline);
        if (left <= 0)
            break;
        const std::ptrdiff_t now_got = read_first_within(port, buffer.subspan(got), left);
        if (now_got < 0)
            return now_got;
        if (now_got == 0)
            break;
        got += static_cast<std::size_t>(now_got);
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
    while (gone < limit) {
        const std::size_t room = std::min(scratch.size(), limit - gone);
        const std::ptrdiff_t now_got = read_first_within(port, std::span(scratch).first(room), quiet_ms);
        if (now_got < 0)
            return now_got;
        if (now_got == 0)
            break;
        gone += static_cast<std::size_t>(now_got);
    }
    return static_cast<std::ptrdiff_t>(gone);
}

bool serial_write(serial_t *port, std::span<const std::uint8_t> bytes)
{
    DWORD written = 0;
    return WriteFile(port->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) != 0;
}

bool serial_close(serial_t *port)
{
    if (port->saved) {
        // Putting the old settings back at once would cut off the last frame still on its way.
        FlushFileBuffers(port->handle);
        SetCommState(port->handle, &port->saved_dcb);
        stop_release_line();
    }
    const bool closed = CloseHandle(port->handle) != 0;
    delete port;
    return closed;
}
