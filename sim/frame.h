// STK500v2 framing in both directions: MESSAGE_START, sequence number, body size (16 bits,
// most significant byte first), TOKEN, body, and the XOR of every byte before the checksum.
//
// The receiver takes the host's bytes one at a time. Bytes before a MESSAGE_START are skipped
// as garbage; a header whose token is wrong or whose size is 0 or above max_body_size is
// dropped, and the scan resumes at the byte after its MESSAGE_START, so that a real frame
// hidden behind a false start is still found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire.h"

constexpr std::size_t max_frame_size = frame_overhead + max_body_size;

// A frame as bytes on the line.
struct frame_bytes_t {
    std::array<std::uint8_t, max_frame_size> bytes{};
    std::size_t size = 0;
};

// XOR of all bytes.
std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes);

// Frames `body` (at most max_body_size bytes; more are cut off) with `sequence`.
void frame_build(std::uint8_t sequence, std::span<const std::uint8_t> body, frame_bytes_t &out);

struct frame_parser_t {
    std::array<std::uint8_t, max_frame_size> buffer{};   // bytes from a MESSAGE_START on
    std::size_t size = 0;
};

// What one byte fed to the parser brought about.
struct parse_result_t {
    std::array<std::uint8_t, frame_header_size> garbage{};   // bytes skipped by this push
    std::size_t garbage_count = 0;
    std::array<std::uint8_t, frame_header_size> dropped{};   // a header dropped by this push
    bool header_dropped = false;
    bool frame = false;            // a complete frame is in `body` and `sequence`
    bool checksum_ok = false;
    std::uint8_t sequence = 0;
    std::span<const std::uint8_t> body;   // points into the parser; valid until the next push
};

// Feeds one received byte.
parse_result_t frame_parser_push(frame_parser_t &parser, std::uint8_t byte);

// Bytes of an unfinished frame held by the parser (0 when between frames).
std::size_t frame_parser_pending(const frame_parser_t &parser);

// Forgets an unfinished frame.
void frame_parser_reset(frame_parser_t &parser);
