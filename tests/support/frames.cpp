#include "frames.h"

#include <algorithm>

std::vector<std::uint8_t> frame_encode(std::uint8_t sequence, std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> frame(body.size() + frame_overhead);
    frame[0] = frame_message_start;
    frame[1] = sequence;
    frame[2] = static_cast<std::uint8_t>(body.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(body.size() & 0xFF);
    frame[4] = frame_token;
    std::copy(body.begin(), body.end(), frame.begin() + 5);
    std::uint8_t checksum = 0;
    for (std::size_t k = 0; k + 1 < frame.size(); k++)
        checksum ^= frame[k];
    frame.back() = checksum;
    return frame;
}

std::optional<decoded_frame_t> frame_decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < frame_overhead || bytes[0] != frame_message_start || bytes[4] != frame_token)
        return std::nullopt;
    const std::size_t length = std::size_t{bytes[2]} << 8 | bytes[3];
    if (bytes.size() < length + frame_overhead)
        return std::nullopt;
    decoded_frame_t frame;
    frame.sequence = bytes[1];
    frame.size = length + frame_overhead;
    frame.body.assign(bytes.begin() + 5, bytes.begin() + 5 + static_cast<std::ptrdiff_t>(length));
    std::uint8_t checksum = 0;
    for (const std::uint8_t byte : bytes.first(frame.size))
        checksum ^= byte;
    frame.checksum_ok = checksum == 0;
    return frame;
}

std::vector<decoded_frame_t> frames_decode(std::span<const std::uint8_t> bytes)
{
    std::vector<decoded_frame_t> frames;
    while (std::optional<decoded_frame_t> frame = frame_decode(bytes)) {
        bytes = bytes.subspan(frame->size);
        frames.push_back(std::move(*frame));
    }
    return frames;
}
