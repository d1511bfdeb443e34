/*
 * Stands in for a serial port with one shared in-memory line that a fuzz target sets up and
 * inspects through fuzz_line(). Reads and discards consume the front of `arrivals`, and writes
 * append to `written`. The port handle carries no state, so the functions ignore it.
 */
#include "fuzz_serial.h"

#include <algorithm>

struct serial_t {
    int unused;
};

namespace {

// Zeroed, this fails the first read and the first write, since both failing indexes are then 0; a
// target sets them to fuzz_never for none.
fuzz_line_t line{};
serial_t the_port{};

// Counts the call even when it fails, so one index fails one call: with `failing` 2, calls 0 and 1
// pass, the third fails, the fourth passes.
bool fails_now(unsigned &calls, unsigned failing)
{
    const bool fail = calls++ == failing;
    line.failed = line.failed || fail;
    return fail;
}

}  // namespace

fuzz_line_t &fuzz_line()
{
    return line;
}

serial_t *serial_open(const char *)
{
    return &the_port;
}

const char *serial_failure()
{
    return "";
}

bool serial_save_state(serial_t *)
{
    return true;
}

bool serial_set_state(serial_t *)
{
    return true;
}

bool serial_set_timeouts(serial_t *, const serial_timeouts_t &)
{
    return true;
}

std::ptrdiff_t serial_read(serial_t *, std::span<std::uint8_t> buffer)
{
    if (fails_now(line.reads, line.failing_read))
        return -1;
    std::size_t count = std::min(buffer.size(), line.arrivals.size());
    if (line.chunk != 0)
        count = std::min(count, line.chunk);
    std::copy_n(line.arrivals.begin(), count, buffer.begin());
    // Only the view moves; with 6 bytes left, chunk 4 and a buffer of 10, reads return 4, 2, then
    // 0.
    line.arrivals = line.arrivals.subspan(count);
    return static_cast<std::ptrdiff_t>(count);
}

// Bytes that have come are there at once, so the rest of a read is read like any read.
std::ptrdiff_t serial_read_more(serial_t *port, std::span<std::uint8_t> buffer)
{
    return serial_read(port, buffer);
}

std::ptrdiff_t serial_read_until(serial_t *port, std::span<std::uint8_t> buffer, std::int64_t)
{
    return serial_read(port, buffer);
}

std::ptrdiff_t serial_discard(serial_t *, std::size_t limit, std::uint32_t)
{
    ++line.discards;
    if (fails_now(line.reads, line.failing_read))
        return -1;
    const std::size_t count = std::min(limit, line.arrivals.size());
    line.arrivals = line.arrivals.subspan(count);
    return static_cast<std::ptrdiff_t>(count);
}

bool serial_write(serial_t *, std::span<const std::uint8_t> bytes)
{
    // A failed write records none of its bytes.
    if (fails_now(line.writes, line.failing_write))
        return false;
    line.written.insert(line.written.end(), bytes.begin(), bytes.end());
    return true;
}

serial_low_latency_t serial_low_latency(const serial_t *)
{
    return serial_low_latency_t::not_available;
}

bool serial_close(serial_t *)
{
    return true;
}
