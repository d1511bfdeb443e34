/*
 * Builds byte sequences that depend only on their arguments, and renders bytes as S-record or TTF
 * text. Each seeded builder makes a random_t of its own per call, so no state passes from one call
 * to the next. For S-records, make_srec cuts the bytes into pieces, put_record lays out one
 * record, and put_hex writes each byte while keeping the running sum. Changing the number or order
 * of draws changes the data a seed yields.
 */
#include "inputs.h"

#include <algorithm>
#include <array>
#include <cstdio>


namespace {

// splitmix64: small, and the same sequence with every compiler and library.
struct random_t {
    std::uint64_t state;

    std::uint64_t next()
    {
        // The state just steps by a constant and wraps at 64 bits; the mixing works on a copy and
        // never feeds back into it.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // [0, 1)
    double real() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // [low, high)
    std::size_t range(std::size_t low, std::size_t high) { return low + next() % (high - low); }
};

// Appends `byte` as two hex digits and adds it to the record's checksum.
void put_hex(std::string &text, unsigned &sum, unsigned byte)
{
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", byte & 0xFF);
    text += hex;
    sum += byte & 0xFF;
}

// One record: type, byte count, `address_bytes` address bytes, data, checksum (the ones'
// complement of the sum of count, address and data bytes).
void put_record(std::string &text, char kind, unsigned address_bytes, std::uint32_t address,
                std::span<const std::uint8_t> data)
{
    unsigned sum = 0;
    text += 'S';
    text += kind;
    // The count covers address, data and the checksum byte itself. For the header HDR it is 2 + 3
    // + 1 = 06; the sum 06+00+00+48+44+52 is E4, and FF - E4 gives the checksum 1B.
    put_hex(text, sum, address_bytes + static_cast<unsigned>(data.size()) + 1);
    // Most significant byte first: with three address bytes, 0x1F000 is written as 01 F0 00.
    for (unsigned k = address_bytes; k > 0; --k)
        put_hex(text, sum, address >> (8 * (k - 1)));
    for (const std::uint8_t byte : data)
        put_hex(text, sum, byte);
    unsigned ignored = 0;
    put_hex(text, ignored, 0xFF - (sum & 0xFF));
    text += '\n';
}

}  // namespace

std::vector<std::uint8_t> make_code(std::size_t count, std::uint64_t seed)
{
    random_t random{seed};
    std::vector<std::uint8_t> code;
    code.reserve(count + 4);
    for (unsigned vector = 0; vector < 35; ++vector) {
        // Jump targets count words. 35 vectors of 4 bytes fill 70 words, so the first target,
        // 0x46, lies right behind the table.
        const unsigned target = 0x46 + 4 * vector;
        code.push_back(0x0C);
        code.push_back(0x94);
        code.push_back(static_cast<std::uint8_t>(target & 0xFF));
        code.push_back(static_cast<std::uint8_t>(target >> 8));
    }
    constexpr std::array<std::uint16_t, 7> words{0x0000, 0x9508, 0x2411, 0xE0A0,
                                                 0x93ED, 0x91FE, 0xCFFF};
    while (code.size() < count) {
        // The OR can only set bits in the low byte, so the high byte stays as the table has it.
        const auto word = static_cast<std::uint16_t>(words[random.range(0, words.size())] |
                                                     random.range(0, 256));
        code.push_back(static_cast<std::uint8_t>(word & 0xFF));
        code.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    // Cuts the odd byte left by whole words, or the vector table itself when count is below 140.
    code.resize(count);
    return code;
}

std::vector<std::uint8_t> make_configuration(std::size_t count, std::uint64_t seed)
{
    random_t random{seed};
    std::vector<std::uint8_t> data(16, 0xFF);
    for (const std::uint8_t byte : {0x6A, 0x00, 0x00, 0x00})
        data.push_back(byte);
    struct pattern_t {
        std::array<std::uint8_t, 4> bytes;
        std::size_t size;
    };
    constexpr std::array<pattern_t, 4> patterns{{
        {{0xAA, 0x55}, 2},
        {{0x01, 0x00, 0x00, 0x80}, 4},
        {{0xFF, 0x7F, 0xFF, 0xFE}, 4},
        {{0x0F, 0xF0, 0x00}, 3},
    }};
    while (data.size() + 16 < count) {
        // By number of rounds, not of bytes: 45 % zero runs, 30 % patterns, 25 % varied bytes.
        const double kind = random.real();
        if (kind < 0.45) {
            data.insert(data.end(), random.range(40, 1500), 0x00);
        } else if (kind < 0.75) {
            const pattern_t &pattern = patterns[random.range(0, patterns.size())];
            for (std::size_t k = random.range(8, 120); k > 0; --k)
                for (std::size_t b = 0; b < pattern.size; ++b)
                    data.push_back(pattern.bytes[b]);
        } else {
            for (std::size_t k = random.range(16, 200); k > 0; --k) {
                const std::array<std::uint8_t, 6> choices{
                    0x00, 0x00, 0x01, 0x10, 0x80, static_cast<std::uint8_t>(random.next())};
                data.push_back(choices[random.range(0, choices.size())]);
            }
        }
    }
    // The last round may overshoot and is cut here. Since count decides only where the rounds
    // stop, not what they draw, the prefix stays the same.
    data.resize(count - 16);
    data.insert(data.end(), 16, 0xFF);
    return data;
}

std::vector<std::uint8_t> sample_code(std::size_t size)
{
    std::vector<std::uint8_t> code(size);
    // As 5 is odd, 256 successive bytes are all different before the sequence starts again.
    for (std::size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<std::uint8_t>(i * 5 + 3);
    return code;
}

std::string make_srec(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    constexpr std::array<std::uint8_t, 3> header{'H', 'D', 'R'};
    std::string text;
    put_record(text, '0', 2, 0, header);
    // 100 bytes make records of 32, 32, 32 and 4; no bytes make no S2 record at all.
    for (std::size_t at = 0; at < bytes.size(); at += 32)
        put_record(text, '2', 3, address + static_cast<std::uint32_t>(at),
                   std::span(bytes).subspan(at, std::min<std::size_t>(32, bytes.size() - at)));
    put_record(text, '9', 2, 0, {});
    return text;
}

std::string ttf_text(std::span<const std::uint8_t> data)
{
    std::string text;
    char number[8];
    for (std::size_t k = 0; k < data.size(); ++k) {
        std::snprintf(number, sizeof number, "%u", data[k]);
        text += number;
        // The comma stays before a line break, and the last value gets none, even when it is the
        // 24th of its line.
        if (k + 1 < data.size())
            text += (k + 1) % 24 == 0 ? ",\n" : ",";
    }
    text += "\n";
    return text;
}
