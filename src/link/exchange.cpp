#include "link/exchange.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/line.h"
#include "link/platform/clock.h"
#include "link/platform/stop.h"
#include "link/stk500.h"

namespace {

using frame_header_t = std::array<std::uint8_t, 5>;

// Reads until `buffer` is full; false as soon as a read brings nothing. A new total time-out
// for the bytes still missing after an interval time-out would let an answer that stopped
// half-way hold the run for 5 s per missing byte (over ten minutes for a flash block).
// `continued`: the buffer carries on an answer already begun, so the interval time-out runs
// from that answer's last byte: a pause between header, body and checksum counts like one
// inside them.
bool read_all(avr_t *avr, std::span<std::uint8_t> buffer, bool continued)
{
    std::size_t got = 0;
    while (got < buffer.size()) {
        const std::span<std::uint8_t> rest = buffer.subspan(got);
        const std::size_t now_got =
            got == 0 && !continued ? avr_read(avr, rest) : avr_read_more(avr, rest);
        if (now_got == 0)
            return false;
        got += now_got;
    }
    return true;
}

std::uint8_t xor_of(std::span<const std::uint8_t> bytes, std::uint8_t sum)
{
    for (const std::uint8_t byte : bytes)
        sum ^= byte;
    return sum;
}

// One frame as a debug line, the same way for either direction: `label` ("send" or " got"),
// the frame's whole length, then every byte in hex.
void trace_frame(const char *label, const frame_header_t &header,
                 std::span<const std::uint8_t> body, std::uint8_t checksum)
{
    std::printf("%s [%d] %x-%x-%x-%x-%x", label, static_cast<int>(body.size() + 6), header[0],
                header[1], header[2], header[3], header[4]);
    for (const std::uint8_t byte : body)
        std::printf("-%x", byte);
    std::printf("-%x\n", checksum);
}

// Frames `body` under the next sequence number and writes it.
void send_frame(avr_t *avr, std::span<const std::uint8_t> body)
{
    avr->sequence = static_cast<std::uint8_t>(avr->sequence + 1);
    const frame_header_t header{
        MESSAGE_START,
        avr->sequence,
        static_cast<std::uint8_t>(body.size() / 256),
        static_cast<std::uint8_t>(body.size() % 256),
        TOKEN,
    };
    const std::array<std::uint8_t, 1> checksum{xor_of(body, xor_of(header, 0))};
    if (debug >= 2)
        trace_frame("send", header, body, checksum[0]);

    // One write for the whole frame: a wake-up of the line's driver per frame, not three.
    // No command is longer than a page, but a longer body still goes out, in three writes.
    std::array<std::uint8_t, header.size() + max_command_size + 1> frame;
    const std::size_t frame_size = header.size() + body.size() + checksum.size();
    if (frame_size <= frame.size()) {
        std::copy(header.begin(), header.end(), frame.begin());
        std::copy(body.begin(), body.end(), frame.begin() + header.size());
        frame[frame_size - 1] = checksum[0];
        avr_write(avr, std::span(frame).first(frame_size));
    } else {
        avr_write(avr, header);
        avr_write(avr, body);
        avr_write(avr, checksum);
    }
}

// Reads the answer to the frame just sent into `reply`; returns its body's length, or 0 for
// no answer or an invalid one (reported and drained).
std::size_t receive_answer(avr_t *avr, std::span<std::uint8_t> reply)
{
    frame_header_t header{};
    if (!read_all(avr, header, false))
        return 0;
    if (header[0] != MESSAGE_START || header[1] != avr->sequence || header[4] != TOKEN) {
        end_open_line();
        std::printf("got invalid header: %x-%x-%x-%x-%x\n", header[0], header[1], header[2],
                    header[3], header[4]);
        avr_drain(avr);
        return 0;
    }
    const std::size_t length = header[2] * 256u + header[3];
    if (length == 0 || length > reply.size()) {
        end_open_line();
        std::printf("invalid reply length=%d, expecting %d bytes\n", static_cast<int>(length),
                    static_cast<int>(reply.size()));
        avr_drain(avr);
        return 0;
    }
    const std::span<std::uint8_t> body = reply.first(length);
    std::array<std::uint8_t, 1> checksum{};
    if (!read_all(avr, body, true) || !read_all(avr, checksum, true))
        return 0;

    if (debug >= 2)
        trace_frame(" got", header, body, checksum[0]);
    if (xor_of(checksum, xor_of(body, xor_of(header, 0))) != 0) {
        end_open_line();
        std::printf("invalid reply checksum\n");
        avr_drain(avr);
        return 0;
    }
    return length;
}

// The answer to the frame with `sequence` at the start of `held`, whose bytes before it cannot
// begin it: the length of its body when the frame is whole and sound, 0 when more bytes are
// needed, and -1 when `held` cannot start it (the first byte is then to be thrown away).
int own_answer_at(std::span<const std::uint8_t> held, std::uint8_t sequence,
                  std::size_t reply_size)
{
    constexpr std::size_t header_size = std::tuple_size_v<frame_header_t>;
    if (held.empty())
        return 0;
    if (held[0] != MESSAGE_START || (held.size() > 1 && held[1] != sequence) ||
        (held.size() > 4 && held[4] != TOKEN))
        return -1;
    if (held.size() < header_size)
        return 0;
    const std::size_t length = held[2] * 256u + held[3];
    if (length == 0 || length > reply_size)
        return -1;
    if (held.size() < header_size + length + 1)
        return 0;
    if (xor_of(held.first(header_size + length + 1), 0) != 0)
        return -1;
    return static_cast<int>(length);
}

}  // namespace

bool avr_exchange_own_answer(avr_t *avr, std::span<const std::uint8_t> body,
                             std::span<std::uint8_t> reply, std::int64_t deadline)
{
    constexpr std::size_t header_size = std::tuple_size_v<frame_header_t>;
    std::array<std::uint8_t, 64> window{};
    if (reply.empty() || reply.size() + header_size + 1 > window.size())
        return false;
    avr->line_unsettled = true;
    send_frame(avr, body);
    std::size_t held = 0;
    while (!avr->line_gone) {
        int length = 0;
        while ((length = own_answer_at(std::span(window).first(held), avr->sequence,
                                       reply.size())) < 0) {
            std::copy(window.begin() + 1, window.begin() + static_cast<std::ptrdiff_t>(held),
                      window.begin());
            --held;
        }
        if (length > 0) {
            const std::span<const std::uint8_t> frame(window);
            const std::span<const std::uint8_t> answer =
                frame.subspan(header_size, static_cast<std::size_t>(length));
            if (debug >= 2) {
                frame_header_t header{};
                std::copy_n(frame.begin(), header_size, header.begin());
                trace_frame(" got", header, answer, frame[header_size + answer.size()]);
            }
            std::copy(answer.begin(), answer.end(), reply.begin());
            avr->line_unsettled = false;
            return answer.size() == reply.size();
        }
        const std::size_t got = avr_read_until(avr, std::span(window).subspan(held), deadline);
        if (got == 0)
            return false;
        held += got;
    }
    return false;
}

int avr_send(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
             std::size_t &received)
{
    received = 0;
    // Between exchanges is the one place where a stop leaves nothing of an answer in flight.
    if (stop_pending())
        avr_stop_run();
    send_frame(avr, body);
    const std::int64_t written = clock_now();
    if (!avr->line_gone)
        received = receive_answer(avr, reply);
    lateness_exchange_done(avr->lateness, body.size() + 6, received != 0 ? received + 6 : 0,
                           written, clock_now());
    avr->line_unsettled = received == 0;
    return received != 0 ? 1 : 0;
}

bool avr_exchange(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply)
{
    std::size_t received = 0;
    return avr_send(avr, body, reply, received) == 1 && received == reply.size();
}
