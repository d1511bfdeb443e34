// CRC-32 as zlib's crc32 computes it (the IEEE polynomial, reflected, all ones in and out), so
// that a record's checksum can be compared with any tool's over the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

constexpr std::array<std::uint32_t, 256> crc32_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < table.size(); n++) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// Continues `crc` (0 to start) over `bytes`: crc32_update(crc32_update(0, a), b) is the CRC of
// a followed by b.
constexpr std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    crc = ~crc;
    for (const std::uint8_t byte : bytes)
        crc = crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
