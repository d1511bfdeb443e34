// STK500v2 frames as the tests build and take them apart, written from the frame layout and
// sharing nothing with the host or the stand-in, so that it checks both:
//
//   MESSAGE_START 0x1B, SEQUENCE_NUMBER, MESSAGE_SIZE (2 bytes, most significant first),
//   TOKEN 0x0E, the body, CHECKSUM (the XOR of every byte before it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

constexpr std::uint8_t frame_message_start = 0x1B;
constexpr std::uint8_t frame_token = 0x0E;
constexpr std::size_t frame_overhead = 6;   // header of five bytes and the checksum

// The frame for `body` with `sequence`, checksum included. The body's size goes into 16 bits;
// a longer body is the caller's mistake and is cut to those bits in the size field.
std::vector<std::uint8_t> frame_encode(std::uint8_t sequence, std::span<const std::uint8_t> body);

struct decoded_frame_t {
    std::uint8_t sequence = 0;
    std::vector<std::uint8_t> body;
    bool checksum_ok = false;
    std::size_t size = 0;   // bytes the frame takes, header and checksum included
};

// The frame at the start of `bytes`: nothing when they do not begin with MESSAGE_START, a
// sequence number, a size, TOKEN and then that many body bytes and a checksum byte. A wrong
// checksum still gives the frame, with checksum_ok false.
std::optional<decoded_frame_t> frame_decode(std::span<const std::uint8_t> bytes);

// The frames one after another from the start of `bytes`, up to the first byte that does not
// begin a complete frame.
std::vector<decoded_frame_t> frames_decode(std::span<const std::uint8_t> bytes);
