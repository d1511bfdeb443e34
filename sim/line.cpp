#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "clock.h"
#include "wire.h"

namespace {

// A host that does not read its answers for this long loses the rest of the answer.
constexpr int write_wait_ms = 1000;

// Writes to the master, waiting while the host's input queue is full.
void write_bytes(int master, sim_log_t &log, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty() && master >= 0) {
        ssize_t count = write(master, bytes.data(), bytes.size());
        if (count > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            pollfd out{master, POLLOUT, 0};
            if (poll(&out, 1, write_wait_ms) > 0)
                continue;
        }
        log_event(log, "answer cut short: %zu bytes not taken by the host", bytes.size());
        return;
    }
}

bool gated(const line_t &line)
{
    return line.gate < line.held.size();
}

void hold(line_t &line, std::span<const std::uint8_t> bytes, const answer_timing_t &timing)
{
    std::int64_t ready = 0;   // behind a gate, or at a new one: counted from the release
    if (gated(line)) {
        ready = line.held.back().due_ns;
    } else if (timing.hold) {
        line.gate = line.held.size();
    } else {
        ready = std::max(clock_now_ns(), line.send_free_ns);
        if (!line.held.empty())
            ready = std::max(ready, line.held.back().due_ns);
    }
    std::int64_t first = ready + static_cast<std::int64_t>(timing.late_ms) * ns_per_ms;
    std::int64_t step =
        std::max(static_cast<std::int64_t>(timing.drip_ms) * ns_per_ms, line.byte_ns);
    std::int64_t stall = static_cast<std::int64_t>(timing.stall_ms) * ns_per_ms;
    std::int64_t stallsum = static_cast<std::int64_t>(timing.stallsum_ms) * ns_per_ms;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        std::int64_t due = first + static_cast<std::int64_t>(k + 1) * step;
        if (k >= frame_header_size)
            due += stall;
        if (k + 1 == bytes.size())
            due += stallsum;
        line.held.push_back({bytes[k], due});
    }
    if (!gated(line))
        line.send_free_ns = line.held.back().due_ns;
}

void drop_held(line_t &line, sim_log_t &log)
{
    if (line.held.empty())
        return;
    log_event(log, "held-back answer dropped: %zu bytes not sent",
              line.held.size() - line.held_sent);
    line.held.clear();
    line.held_sent = 0;
    line.gate = no_gate;
}

// The driver flags the host's driver stand-in left in `path`, as a decimal number; 0 when
// there are none (yet).
unsigned long driver_flags(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::array<char, 32> text{};
    const ssize_t count = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (count <= 0)
        return 0;
    return std::strtoul(text.data(), nullptr, 10);
}

// The bridge's timer for the answer about to go: the driver may have asked for low latency
// since the last one.
void follow_driver(line_t &line, sim_log_t &log)
{
    std::int64_t period = line.usb_latency_ns;
    if (!line.usb_flags_file.empty() &&
        (driver_flags(line.usb_flags_file) & usb_low_latency_flag) != 0)
        period = std::min(period, usb_low_latency_ns);
    if (period != line.usb_period_ns)
        log_event(log, "usb bridge: latency timer %lld us%s",
                  static_cast<long long>(period / ns_per_us),
                  period != line.usb_latency_ns ? " (low latency)" : "");
    line.usb_period_ns = period;
}

// An answer through the bridge: its bytes reach the bridge one byte time apart from `begin`
// on, and leave it packet by packet, each written when it leaves.
void send_bridged(line_t &line, int master, sim_log_t &log, std::span<const std::uint8_t> bytes,
                  std::int64_t begin)
{
    follow_driver(line, log);
    const std::int64_t period = line.usb_period_ns;
    std::int64_t &last = line.usb_last_packet_ns;
    std::size_t first = 0;   // the first byte the bridge holds
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const std::int64_t arrival = begin + static_cast<std::int64_t>(k + 1) * line.byte_ns;
        // The timer ran out before this byte came: what the bridge held left then; a timer
        // that ran out on nothing sent a status-only packet and started its next period.
        while (last + period < arrival) {
            if (k > first) {
                last += period;
                clock_sleep_until(last);
                write_bytes(master, log, bytes.subspan(first, k - first));
                first = k;
            } else {
                last += (arrival - last - 1) / period * period;
            }
        }
        if (k + 1 - first == usb_packet_size) {
            clock_sleep_until(arrival);
            write_bytes(master, log, bytes.subspan(first, usb_packet_size));
            first = k + 1;
            last = arrival;
        }
    }
    line.send_free_ns = begin + static_cast<std::int64_t>(bytes.size()) * line.byte_ns;
    if (first < bytes.size()) {
        last += period;
        clock_sleep_until(last);
        write_bytes(master, log, bytes.subspan(first));
    }
}

}  // namespace

void line_set_usb_bridge(line_t &line, unsigned latency_ms, const std::string &flags_file)
{
    line.usb_latency_ns = static_cast<std::int64_t>(latency_ms) * ns_per_ms;
    line.usb_period_ns = line.usb_latency_ns;
    line.usb_flags_file = flags_file;
    line.usb_last_packet_ns = clock_now_ns();
}

void line_init(line_t &line, unsigned long baud)
{
    line = line_t{};
    // 8N1: a start bit, 8 data bits and a stop bit per byte.
    if (baud != 0)
        line.byte_ns = std::llround(10.0 * 1e9 / static_cast<double>(baud));
}

std::int64_t line_arrival_ns(line_t &line, std::int64_t now_ns)
{
    if (line.byte_ns == 0)
        return now_ns;
    line.receive_free_ns = std::max(now_ns, line.receive_free_ns) + line.byte_ns;
    return line.receive_free_ns;
}

void line_send(line_t &line, int master, sim_log_t &log, std::span<const std::uint8_t> bytes,
               std::int64_t ready_ns, const answer_timing_t &timing)
{
    if (bytes.empty())
        return;
    const bool queued = timing.late_ms != 0 || timing.drip_ms != 0 || timing.stall_ms != 0 ||
                        timing.stallsum_ms != 0 || timing.hold || !line.held.empty();
    const std::int64_t now = clock_now_ns();
    // A held-back answer is timed from when it is ready, and an unpaced one goes out then.
    if (!queued && line.usb_latency_ns != 0) {
        send_bridged(line, master, log, bytes, std::max({ready_ns, now, line.send_free_ns}));
        return;
    }
    if (queued || line.byte_ns == 0) {
        if (ready_ns > now)
            clock_sleep_until(ready_ns);
        if (queued)
            hold(line, bytes, timing);
        else
            write_bytes(master, log, bytes);
        return;
    }
    // The whole answer is handed to the pty in one write once its last byte is due: none
    // reaches the host before it would on a real line, the last exactly then, and an answer
    // costs one sleep and one write however long it is.
    const std::int64_t begin = std::max({ready_ns, now, line.send_free_ns});
    line.send_free_ns = begin + static_cast<std::int64_t>(bytes.size()) * line.byte_ns;
    clock_sleep_until(line.send_free_ns);
    write_bytes(master, log, bytes);
}

std::size_t line_release(line_t &line)
{
    if (!gated(line))
        return 0;
    // The bytes before the gate may still be due after now; the released ones go behind them.
    std::int64_t base = std::max(clock_now_ns(), line.send_free_ns);
    if (line.gate > 0)
        base = std::max(base, line.held[line.gate - 1].due_ns);
    for (std::size_t k = line.gate; k < line.held.size(); ++k)
        line.held[k].due_ns += base;
    std::size_t released = line.held.size() - line.gate;
    line.gate = no_gate;
    line.send_free_ns = line.held.back().due_ns;
    return released;
}

void line_send_held(line_t &line, int master, sim_log_t &log)
{
    if (line.held.empty())
        return;
    std::int64_t now = clock_now_ns();
    std::size_t end = std::min(line.held.size(), line.gate);
    std::array<std::uint8_t, 512> due{};
    std::size_t count = 0;
    while (line.held_sent < end && line.held[line.held_sent].due_ns <= now &&
           count < due.size())
        due[count++] = line.held[line.held_sent++].byte;
    write_bytes(master, log, std::span(due).first(count));
    if (line.held_sent == line.held.size()) {
        line.held.clear();
        line.held_sent = 0;
    }
}

void line_start_flood(line_t &line, sim_log_t &log)
{
    line.flooding = true;
    line.flood_due_ns = clock_now_ns();
    drop_held(line, log);
}

std::size_t line_flood(line_t &line, int master, bool writable)
{
    if (!line.flooding || (line.byte_ns == 0 && !writable))
        return 0;
    std::array<std::uint8_t, 256> garbage{};
    std::size_t count = garbage.size();
    std::int64_t now = clock_now_ns();
    if (line.byte_ns != 0) {
        if (now < line.flood_due_ns)
            return 0;
        std::int64_t due = (now - line.flood_due_ns) / line.byte_ns + 1;
        count = std::min(count, static_cast<std::size_t>(due));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (line.flood_byte == MESSAGE_START)
            line.flood_byte++;
        garbage[i] = line.flood_byte++;
    }
    ssize_t written = write(master, garbage.data(), count);
    // A full line (the host not reading) loses the rest; the schedule starts again from now.
    if (line.byte_ns != 0) {
        std::int64_t sent_ns = static_cast<std::int64_t>(count) * line.byte_ns;
        line.flood_due_ns = written == static_cast<ssize_t>(count) ? line.flood_due_ns + sent_ns
                                                                   : now + line.byte_ns;
    }
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

void line_end_run(line_t &line, sim_log_t &log)
{
    drop_held(line, log);
    line.flooding = false;
}

std::int64_t line_next_due_ns(const line_t &line)
{
    std::int64_t due = -1;
    if (line.held_sent < std::min(line.held.size(), line.gate))
        due = line.held[line.held_sent].due_ns;
    if (line.flooding && line.byte_ns != 0)
        due = due < 0 ? line.flood_due_ns : std::min(due, line.flood_due_ns);
    return due;
}

bool line_wants_writable(const line_t &line)
{
    return line.flooding && line.byte_ns == 0;
}
