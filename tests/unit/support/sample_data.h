// Test data that looks like FPGA configuration data: long zero runs, repeated patterns and
// stretches of varied bytes, the same for every run of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> fpga_like_bytes(std::size_t count, std::uint32_t seed)
{
    std::uint32_t state = seed;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    static constexpr std::uint8_t pattern[] = {0xFF, 0x6A, 0x00, 0x3C, 0xC3, 0x01, 0x80, 0x00};
    std::vector<std::uint8_t> data;
    while (data.size() < count) {
        const std::uint32_t length = 1 + next(700);
        switch (next(3)) {
        case 0: data.insert(data.end(), length, 0x00); break;
        case 1:
            for (std::uint32_t k = 0; k < length; ++k)
                data.push_back(pattern[k % sizeof pattern]);
            break;
        default:
            for (std::uint32_t k = 0; k < length / 4; ++k)
                data.push_back(static_cast<std::uint8_t>(next(256)));
            break;
        }
    }
    data.resize(count);
    return data;
}
