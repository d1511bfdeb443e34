#include "frame.h"

#include <algorithm>

namespace {

std::size_t body_size_of(const frame_parser_t &parser)
{
    return (static_cast<std::size_t>(parser.buffer[2]) << 8) | parser.buffer[3];
}

void note_garbage(parse_result_t &result, std::uint8_t byte)
{
    if (result.garbage_count < result.garbage.size())
        result.garbage[result.garbage_count] = byte;
    result.garbage_count++;
}

// Drops the first `count` bytes of the buffer.
void shift(frame_parser_t &parser, std::size_t count)
{
    std::copy(parser.buffer.begin() + static_cast<std::ptrdiff_t>(count),
              parser.buffer.begin() + static_cast<std::ptrdiff_t>(parser.size),
              parser.buffer.begin());
    parser.size -= count;
}

// Brings the buffer back to empty or to a MESSAGE_START with a plausible header prefix.
void resynchronise(frame_parser_t &parser, parse_result_t &result)
{
    for (;;) {
        while (parser.size > 0 && parser.buffer[0] != MESSAGE_START) {
            note_garbage(result, parser.buffer[0]);
            shift(parser, 1);
        }
        if (parser.size < frame_header_size)
            return;
        std::size_t body_size = body_size_of(parser);
        if (parser.buffer[4] == TOKEN && body_size != 0 && body_size <= max_body_size)
            return;
        std::copy_n(parser.buffer.begin(), frame_header_size, result.dropped.begin());
        result.header_dropped = true;
        shift(parser, 1);
    }
}

}  // namespace

std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes)
{
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum ^= b;
    return sum;
}

void frame_build(std::uint8_t sequence, std::span<const std::uint8_t> body, frame_bytes_t &out)
{
    std::size_t size = std::min(body.size(), max_body_size);
    out.bytes[0] = MESSAGE_START;
    out.bytes[1] = sequence;
    out.bytes[2] = static_cast<std::uint8_t>(size >> 8);
    out.bytes[3] = static_cast<std::uint8_t>(size);
    out.bytes[4] = TOKEN;
    std::copy_n(body.begin(), size, out.bytes.begin() + frame_header_size);
    out.size = frame_header_size + size;
    out.bytes[out.size] = frame_checksum(std::span(out.bytes).first(out.size));
    out.size++;
}

parse_result_t frame_parser_push(frame_parser_t &parser, std::uint8_t byte)
{
    parse_result_t result;
    if (parser.size == 0 && byte != MESSAGE_START) {
        note_garbage(result, byte);
        return result;
    }
    // Cannot overflow: a header is checked at five bytes and limits the frame to the buffer.
    parser.buffer[parser.size++] = byte;
    resynchronise(parser, result);
    if (parser.size < frame_header_size)
        return result;
    std::size_t frame_size = frame_overhead + body_size_of(parser);
    if (parser.size < frame_size)
        return result;

    std::span<const std::uint8_t> frame(parser.buffer.data(), frame_size);
    result.frame = true;
    result.checksum_ok = frame_checksum(frame) == 0;
    result.sequence = parser.buffer[1];
    result.body = frame.subspan(frame_header_size, frame_size - frame_overhead);
    // The frame stays in the buffer for the caller; the next push starts afresh.
    parser.size = 0;
    return result;
}

std::size_t frame_parser_pending(const frame_parser_t &parser)
{
    return parser.size;
}

void frame_parser_reset(frame_parser_t &parser)
{
    parser.size = 0;
}
