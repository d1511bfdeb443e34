#include "link/platform/serial.h"
#include "link/platform/serial_timing.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include <windows.h>

#include "link/platform/clock.h"
#include "link/platform/com_name.h"
#include "link/platform/serial_dcb.h"
#include "link/platform/serial_output_queue.h"
#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

struct serial_t {
    HANDLE handle;
    bool saved;                 // saved_dcb holds the settings found at open
    DCB saved_dcb;
    serial_timing_t timing;
    bool have_applied;          // `applied` is what the driver holds now
    COMMTIMEOUTS applied;
    std::uint8_t first;         // the byte platform_wait_readable has read
};

namespace {

// The driver's time-outs are changed only when a read needs others than it has.
bool apply_timeouts(serial_t *port, const COMMTIMEOUTS &wanted)
{
    if (port->have_applied && port->applied.ReadIntervalTimeout == wanted.ReadIntervalTimeout &&
        port->applied.ReadTotalTimeoutMultiplier == wanted.ReadTotalTimeoutMultiplier &&
        port->applied.ReadTotalTimeoutConstant == wanted.ReadTotalTimeoutConstant &&
        port->applied.WriteTotalTimeoutMultiplier == wanted.WriteTotalTimeoutMultiplier &&
        port->applied.WriteTotalTimeoutConstant == wanted.WriteTotalTimeoutConstant)
        return true;
    COMMTIMEOUTS copy = wanted;
    port->have_applied = SetCommTimeouts(port->handle, &copy) != 0;
    if (port->have_applied)
        port->applied = wanted;
    return port->have_applied;
}

// One ReadFile under `timeouts`: the count read, or -1. A read the console handler cancelled
// (stop_win32.cpp) gives what it had, so that its caller looks at its deadline again.
std::ptrdiff_t read_under(serial_t *port, std::span<std::uint8_t> buffer, const COMMTIMEOUTS &timeouts)
{
    if (!apply_timeouts(port, timeouts))
        return -1;
    DWORD got = 0;
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    stop_read_begin();
    const BOOL read = ReadFile(port->handle, buffer.data(), count, &got, nullptr);
    const DWORD error = read == 0 ? GetLastError() : ERROR_SUCCESS;
    stop_read_end();
    if (read == 0 && error != ERROR_OPERATION_ABORTED)
        return -1;
    return static_cast<std::ptrdiff_t>(got);
}

// Milliseconds from now to `deadline` (a clock_now() reading), rounded up so that a read never
// gives up just short of it.
std::int64_t ms_until(std::int64_t deadline)
{
    return (deadline - clock_now() + clock_ticks_per_ms - 1) / clock_ticks_per_ms;
}

}  // namespace

serial_timing_t &platform_timing(serial_t *port)
{
    return port->timing;
}

// Two plain modes of the driver, since wine keeps to neither the interval nor the "first byte
// within" time-outs (and the driver's interval time-out would start only at the first byte of
// one ReadFile): the wait is a read of one byte under a total time-out, and
// platform_read_available hands that byte over with what else has arrived, without waiting.
// The byte is waited for in slices, so that a stop is seen within one slice also where a
// blocked ReadFile is not cut short (wine does not cancel it).
int platform_wait_readable(serial_t *port, std::int64_t deadline)
{
    constexpr std::int64_t stop_slice_ms = 100;
    // The wait runs the whole milliseconds from now, as the driver counts them.
    const std::int64_t until = clock_now() + std::max<std::int64_t>(ms_until(deadline), 0) *
                                                 clock_ticks_per_ms;
    for (;;) {
        const std::int64_t left = ms_until(until);
        // Past the deadline, one read that returns at once with what is there.
        const COMMTIMEOUTS timeouts =
            left <= 0 ? COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}
                      : COMMTIMEOUTS{0, 0, static_cast<DWORD>(std::min(left, stop_slice_ms)), 0, 0};
        const std::ptrdiff_t got = read_under(port, std::span(&port->first, 1), timeouts);
        if (got != 0)
            return static_cast<int>(got);
        if (left <= 0)
            return 0;
        if (stop_read_deadline() < deadline)
            return platform_woken;
    }
}

std::ptrdiff_t platform_read_available(serial_t *port, std::span<std::uint8_t> buffer)
{
    buffer[0] = port->first;
    if (buffer.size() == 1)
        return 1;
    const std::ptrdiff_t rest = read_under(port, buffer.subspan(1), COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0});
    return rest < 0 ? rest : 1 + rest;
}

namespace {

// The system's text for the latest failed serial_open or serial_save_state; empty before any.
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

const char *serial_failure()
{
    return open_failure.c_str();
}

bool serial_save_state(serial_t *port)
{
    DCB found{};
    if (GetCommState(port->handle, &found) == 0) {
        failed_open(GetLastError());
        return false;
    }
    port->saved_dcb = found;
    port->saved = true;
    stop_hold_line(port->handle, &port->saved_dcb);
    return true;
}

bool serial_set_state(serial_t *port)
{
    DCB line = serial_line_dcb(port->saved_dcb);
    return SetCommState(port->handle, &line) != 0;
}

bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts)
{
    if (!serial_timing_set(port->timing, timeouts))
        return false;
    // No write time-outs before a stop: a write blocks until its bytes are handed to the
    // device (serial_write).
    return apply_timeouts(port, COMMTIMEOUTS{timeouts.interval_ms, timeouts.total_per_byte_ms,
                                             timeouts.total_constant_ms, 0, 0});
}

// Before a stop request a write has no time-out, as the line may be paced by flow control;
// after one it has until the stop's deadline, and a write cut short by it is a failure.
bool serial_write(serial_t *port, std::span<const std::uint8_t> bytes)
{
    const std::int64_t deadline = stop_read_deadline();
    if (deadline != clock_never && ms_until(deadline) <= 0)
        return false;
    COMMTIMEOUTS timeouts = port->have_applied ? port->applied : COMMTIMEOUTS{};
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant =
        deadline == clock_never
            ? 0
            : static_cast<DWORD>(std::min<std::int64_t>(ms_until(deadline), MAXDWORD - 1));
    if (!apply_timeouts(port, timeouts))
        return false;
    DWORD written = 0;
    const BOOL wrote = WriteFile(port->handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                                 &written, nullptr);
    return wrote != 0 && written == bytes.size();
}

namespace {

bool output_queued(HANDLE handle, DWORD &bytes)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle, &errors, &status) == 0)
        return false;
    bytes = status.cbOutQue;
    return true;
}

}  // namespace

serial_output_queue_t serial_output_queue{output_queued};

std::ptrdiff_t platform_output_queued(serial_t *port)
{
    DWORD bytes = 0;
    return serial_output_queue.queued(port->handle, bytes) ? static_cast<std::ptrdiff_t>(bytes)
                                                           : -1;
}

// Windows gives the latency timer to the adapter's driver alone (its Advanced port settings).
serial_low_latency_t serial_low_latency(const serial_t *)
{
    return serial_low_latency_t::not_available;
}

bool serial_close(serial_t *port)
{
    if (port->saved) {
        // Putting the old settings back at once would cut off the last frame still on its way;
        // FlushFileBuffers would wait for ever on a device that stopped taking data. What is
        // still queued after the wait is thrown away, and so is the input.
        serial_drain_output(port);
        PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
        SetCommState(port->handle, &port->saved_dcb);
        stop_release_line();
    }
    const bool closed = CloseHandle(port->handle) != 0;
    delete port;
    return closed;
}
