#include "link/exchange.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/serial.h"
#include "link/stk500.h"
#include "stop.h"

namespace {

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

}  // namespace

int avr_send(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
             std::size_t &received)
{
    received = 0;
    // Between exchanges is the one place where a stop leaves nothing of an answer in flight.
    if (stop_pending())
        stop_run();
    avr->sequence = static_cast<std::uint8_t>(avr->sequence + 1);
    const std::array<std::uint8_t, 5> header{
        MESSAGE_START,
        avr->sequence,
        static_cast<std::uint8_t>(body.size() / 256),
        static_cast<std::uint8_t>(body.size() % 256),
        TOKEN,
    };
    const std::array<std::uint8_t, 1> checksum{xor_of(body, xor_of(header, 0))};

    if (debug >= 2) {
        std::printf("send [%d] %x-%x-%x-%x-%x", static_cast<int>(body.size() + 6), header[0],
                    header[1], header[2], header[3], header[4]);
        for (const std::uint8_t byte : body)
            std::printf("-%x", byte);
        std::printf("-%x\n", checksum[0]);
    }
    // One write for the whole frame: a wake-up of the line's driver per frame, not three.
    // No command is longer than a page, but a longer body still goes out, in three writes.
    std::array<std::uint8_t, header.size() + max_command_size + 1> frame;
    const std::size_t frame_size = header.size() + body.size() + checksum.size();
    bool written;
    if (frame_size <= frame.size()) {
        std::copy(header.begin(), header.end(), frame.begin());
        std::copy(body.begin(), body.end(), frame.begin() + header.size());
        frame[frame_size - 1] = checksum[0];
        written = serial_write(avr->port, std::span(frame).first(frame_size));
    } else {
        written = serial_write(avr->port, header) && serial_write(avr->port, body) &&
                  serial_write(avr->port, checksum);
    }
    if (!written) {
        avr_line_failed(avr);
        die(exit_link, stderr, "avr-send: write error\n");
    }

    std::array<std::uint8_t, 5> answer_header{};
    if (!read_all(avr, answer_header, false))
        return 0;
    if (answer_header[0] != MESSAGE_START || answer_header[1] != avr->sequence ||
        answer_header[4] != TOKEN) {
        std::printf("got invalid header: %x-%x-%x-%x-%x\n", answer_header[0], answer_header[1],
                    answer_header[2], answer_header[3], answer_header[4]);
        avr_drain(avr);
        return 0;
    }
    const std::size_t length = answer_header[2] * 256u + answer_header[3];
    if (length == 0 || length > reply.size()) {
        std::printf("invalid reply length=%d, expecting %d bytes\n", static_cast<int>(length),
                    static_cast<int>(reply.size()));
        avr_drain(avr);
        return 0;
    }
    const std::span<std::uint8_t> answer = reply.first(length);
    std::array<std::uint8_t, 1> answer_checksum{};
    if (!read_all(avr, answer, true) || !read_all(avr, answer_checksum, true))
        return 0;

    if (debug >= 2) {
        std::printf(" got [%d] %x-%x-%x-%x-%x", static_cast<int>(length + 6), answer_header[0],
                    answer_header[1], answer_header[2], answer_header[3], answer_header[4]);
        for (const std::uint8_t byte : answer)
            std::printf("-%x", byte);
        std::printf("-%x\n", answer_checksum[0]);
    }
    if (xor_of(answer_checksum, xor_of(answer, xor_of(answer_header, 0))) != 0) {
        std::printf("invalid reply checksum\n");
        avr_drain(avr);
        return 0;
    }
    received = length;
    return 1;
}

bool avr_exchange(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply)
{
    std::size_t received = 0;
    return avr_send(avr, body, reply, received) == 1 && received == reply.size();
}
