/*
 * Plays the far end of a serial line from a script: a list of arrivals sorted by time feeds the
 * reads, and the virtual clock decides which of them are there yet. serial_write records the bytes
 * and turns queued answers into arrivals for the frames now complete. platform_wait_readable moves
 * the clock to the next byte, hang-up, signal or deadline, and platform_read_available hands over
 * what has arrived. The script, the record and the counters sit in one `line`, which
 * virtual_line_open resets, so a script is laid down after the port is opened.
 */
#include "virtual_line.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

#include "frames.h"
#include "link/avr.h"
#include "link/line.h"
#include "link/platform/clock.h"
#include "link/platform/serial_timing.h"
#include "link/platform/stop.h"
#include "virtual_clock.h"

struct serial_t {
    serial_timing_t timing;
};

namespace {

struct arrival_t {
    std::int64_t at;   // clock units, absolute
    std::uint8_t byte;
    bool taken;        // another reader takes it: it reads as nothing
};

struct answer_t {
    bool framed;                       // `bytes` is a body, framed at the write
    std::vector<std::uint8_t> bytes;
    std::int64_t after_ms;
    std::vector<virtual_pause_t> pauses;
    bool silent;
};

struct line_t {
    virtual_port_t port;
    bool saved;
    bool report;
    std::vector<arrival_t> arrivals;   // in the order of their times
    // Also the index of the next one to read: arrivals already read stay in the list.
    std::size_t read;                  // arrivals read
    std::deque<answer_t> answers;
    std::size_t frames_answered;
    std::int64_t stall;
    std::size_t waits;
    std::int64_t hang_up = clock_never;
    bool answers_taken;
    serial_low_latency_t low_latency;
};

line_t line{};
serial_t the_port{};

void arrive(std::int64_t at, std::uint8_t byte, bool taken = false)
{
    const arrival_t arrival{at, byte, taken};
    // The search leaves out what has been read. An arrival timed in the past could otherwise land
    // before `read`, where it would be skipped and would push a byte already read back among the
    // unread.
    const auto unread = line.arrivals.begin() + static_cast<std::ptrdiff_t>(line.read);
    const auto later = std::upper_bound(
        unread, line.arrivals.end(), arrival,
        [](const arrival_t &a, const arrival_t &b) { return a.at < b.at; });
    line.arrivals.insert(later, arrival);
}

std::vector<std::uint8_t> all_written()
{
    std::vector<std::uint8_t> bytes;
    for (const virtual_write_t &write : line.port.writes)
        bytes.insert(bytes.end(), write.bytes.begin(), write.bytes.end());
    return bytes;
}

// Schedules an answer for each frame the latest write completed.
void answer_new_frames()
{
    // Decoded from the first write on each time, so a frame split over several writes gets its
    // answer when its last part is written; frames_answered tells which frames have had their
    // turn.
    const std::vector<decoded_frame_t> frames = frames_decode(all_written());
    while (line.frames_answered < frames.size()) {
        const std::uint8_t sequence = frames[line.frames_answered].sequence;
        ++line.frames_answered;
        // Looked at before the queue, so answers queued earlier stay there unused. The byte value
        // 0 has no effect, since a taken arrival is never copied to a reader.
        if (line.answers_taken) {
            arrive(clock_now(), 0, true);
            continue;
        }
        if (line.answers.empty())
            continue;
        const answer_t answer = std::move(line.answers.front());
        line.answers.pop_front();
        // Already popped: the silence uses up this frame's turn, and the next frame gets the next
        // entry.
        if (answer.silent)
            continue;
        const std::vector<std::uint8_t> bytes =
            answer.framed ? frame_encode(sequence, answer.bytes) : answer.bytes;
        std::int64_t at = clock_now() + virtual_ms(answer.after_ms);
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            // A pause delays its byte and all those behind it, and pauses add up. With after_ms 5
            // and 10 ms before byte 2, bytes 0 and 1 arrive 5 ms after the write and the rest 15
            // ms after it.
            for (const virtual_pause_t &pause : answer.pauses)
                if (pause.before == k)
                    at += virtual_ms(pause.ms);
            arrive(at, bytes[k]);
        }
    }
}

}  // namespace

void virtual_line_reset()
{
    line = line_t{};
    the_port = serial_t{};
    virtual_clock_reset();
}

serial_t *virtual_line_open()
{
    virtual_line_reset();
    serial_t *port = serial_open("virtual");
    serial_save_state(port);
    serial_set_state(port);
    serial_set_timeouts(port, avr_line_timeouts);
    return port;
}

void virtual_line_attach(avr_t &avr, bool atmega128)
{
    avr.port = virtual_line_open();
    avr.last_load_addr = no_load_addr;
    if (atmega128) {
        // No probe runs here, so the device record is looked up by its signature.
        avr.device = find_device({0x1E, 0x97, 0x02}).device;
        avr.in_progmode = true;
    }
}

void virtual_line_report_open_and_close()
{
    // A reset clears this flag, and virtual_line_open begins with one, so it has to be set after
    // the last reset and before serial_open.
    line.report = true;
}

void virtual_line_bytes_at(std::int64_t ms, const std::vector<std::uint8_t> &bytes)
{
    for (const std::uint8_t byte : bytes)
        arrive(virtual_clock_start + virtual_ms(ms), byte);
}

void virtual_line_taken_at(std::int64_t ms)
{
    arrive(virtual_clock_start + virtual_ms(ms), 0, true);
}

void virtual_line_drip(std::int64_t from, std::size_t count, std::int64_t apart)
{
    for (std::size_t k = 0; k < count; ++k)
        arrive(from + static_cast<std::int64_t>(k) * apart, 0xAA);
}

void virtual_line_answer(std::vector<std::uint8_t> body, std::int64_t after_ms,
                         std::vector<virtual_pause_t> pauses)
{
    line.answers.push_back({true, std::move(body), after_ms, std::move(pauses), false});
}

void virtual_line_answer_bytes(std::vector<std::uint8_t> bytes, std::int64_t after_ms,
                               std::vector<virtual_pause_t> pauses)
{
    line.answers.push_back({false, std::move(bytes), after_ms, std::move(pauses), false});
}

void virtual_line_no_answer()
{
    line.answers.push_back({false, {}, 0, {}, true});
}

void virtual_line_low_latency(serial_low_latency_t answer)
{
    line.low_latency = answer;
}

void virtual_line_answers_taken()
{
    line.answers_taken = true;
}

void virtual_line_answer_probe(std::array<std::uint8_t, 3> signature)
{
    // Answers go out first in, first out, whatever the frame asks, so their order here must be the
    // order of the probe's requests.
    for (int i = 0; i < 3; ++i)
        virtual_line_answer({0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'});
    virtual_line_answer({0x02, 0x00});
    for (const std::uint8_t value : {2, 10, 2, 2})   // hardware, major, minor, SCK duration
        virtual_line_answer({0x03, 0x00, value});
    virtual_line_answer({0x10, 0x00});
    for (const std::uint8_t byte : signature)
        virtual_line_answer({0x18, 0x00, byte, 0x00});
}

void virtual_line_hang_up_at(std::int64_t ms)
{
    line.hang_up = virtual_clock_start + virtual_ms(ms);
}

void virtual_line_stall(std::int64_t ms)
{
    line.stall = virtual_ms(ms);
}

const virtual_port_t &virtual_line_port()
{
    // The reference shows later writes as they come, and a reset empties what it refers to.
    return line.port;
}

std::size_t virtual_line_waits()
{
    return line.waits;
}

std::size_t virtual_line_unread()
{
    // Taken arrivals count too, until a read passes over them.
    return line.arrivals.size() - line.read;
}

std::vector<std::vector<std::uint8_t>> virtual_line_sent_bodies()
{
    std::vector<std::vector<std::uint8_t>> bodies;
    for (decoded_frame_t &frame : frames_decode(all_written()))
        bodies.push_back(std::move(frame.body));
    return bodies;
}

std::vector<double> virtual_line_sent_ms()
{
    std::vector<double> times;
    // Divided as a double to keep parts of a millisecond: 15,000 units give 1.5.
    for (const virtual_write_t &write : line.port.writes)
        times.push_back(static_cast<double>(write.at) / virtual_ms(1));
    return times;
}

// The port layer (serial.h, serial_timing.h) on the script.

serial_t *serial_open(const char *)
{
    if (line.report)
        std::fprintf(stderr, "virtual line opened\n");
    line.port.open = true;
    return &the_port;
}

const char *serial_failure()
{
    return "";
}

bool serial_save_state(serial_t *)
{
    // Kept for serial_close, which reports the settings as restored only if they were saved.
    line.saved = true;
    return true;
}

bool serial_set_state(serial_t *)
{
    return true;
}

serial_low_latency_t serial_low_latency(const serial_t *)
{
    return line.low_latency;
}

bool serial_set_timeouts(serial_t *port, const serial_timeouts_t &timeouts)
{
    line.port.timeouts = timeouts;
    return serial_timing_set(port->timing, timeouts);
}

bool serial_write(serial_t *, std::span<const std::uint8_t> bytes)
{
    // Recorded before the answers are made, because answer_new_frames finds its frames in these
    // writes. The time is counted from the start, while arrivals hold absolute clock times.
    line.port.writes.push_back({virtual_clock_elapsed(), {bytes.begin(), bytes.end()}});
    answer_new_frames();
    return true;
}

bool serial_close(serial_t *)
{
    line.port.open = false;
    line.port.closed = true;
    line.port.restored = line.saved;
    if (line.report) {
        std::fprintf(stderr, "virtual line closed at %lld ms, settings %s; sent",
                     static_cast<long long>(virtual_clock_elapsed() / virtual_ms(1)),
                     line.saved ? "back" : "as they were");
        for (const std::vector<std::uint8_t> &body : virtual_line_sent_bodies())
            std::fprintf(stderr, " %02x", body.empty() ? 0 : body[0]);
        std::fprintf(stderr, "\n");
    }
    return true;
}

serial_timing_t &platform_timing(serial_t *port)
{
    return port->timing;
}

int platform_wait_readable(serial_t *, std::int64_t deadline)
{
    ++line.waits;
    // The exchange uses the stall up, so later waits begin on time. The clock moves before
    // anything is checked: with a deadline 10 ms away, a stall of 20 ms and a byte due at 15 ms,
    // the wait still finds the byte and returns 1.
    virtual_clock_advance_to(clock_now() + std::exchange(line.stall, 0));
    for (;;) {
        // Bytes come before the hang-up, so those that arrived are still reported after the line
        // has gone.
        const bool unread = line.read < line.arrivals.size();
        if (unread && line.arrivals[line.read].at <= clock_now())
            return 1;
        if (line.hang_up <= clock_now())
            return -1;
        // The hang-up counts as an event like a byte; the checks at the top of the loop tell which
        // of them it was.
        const std::int64_t next_byte =
            std::min(unread ? line.arrivals[line.read].at : clock_never, line.hang_up);
        const std::int64_t signal = virtual_clock_next_signal();
        // On a tie the signal goes first, ahead of a byte or the deadline. Raising it takes it off
        // the queue, so the next round sees a later one or none.
        if (signal <= std::min(next_byte, deadline)) {
            // A signal ends the wait as one ends poll(), with EINTR.
            virtual_clock_advance_to(signal);
            // The wait is cut short only if the stop deadline now falls before its own; otherwise
            // it goes on to its byte or deadline.
            if (stop_read_deadline() < deadline)
                return platform_woken;
            continue;
        }
        if (next_byte <= deadline) {
            virtual_clock_advance_to(next_byte);
            continue;
        }
        // A deadline already past leaves the clock where it is, so such a wait is a mere poll.
        virtual_clock_advance_to(deadline);
        return 0;
    }
}

// The scripted line hands every byte over at once.
std::ptrdiff_t platform_output_queued(serial_t *)
{
    return 0;
}

std::ptrdiff_t platform_read_available(serial_t *, std::span<std::uint8_t> buffer)
{
    auto there = [] {
        return line.read < line.arrivals.size() && line.arrivals[line.read].at <= clock_now();
    };
    // Taken arrivals that are due together make one empty read. With two bytes, a taken one and a
    // third byte all due, three reads return 2, 0 and 1: the copying below stops at the taken one
    // and leaves it to the next call.
    if (there() && line.arrivals[line.read].taken) {
        while (there() && line.arrivals[line.read].taken)
            ++line.read;
        return 0;
    }
    std::size_t got = 0;
    while (got < buffer.size() && there() && !line.arrivals[line.read].taken)
        buffer[got++] = line.arrivals[line.read++].byte;
    return static_cast<std::ptrdiff_t>(got);
}
