#include "bench_inputs.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "fail.h"
#include "image/flash.h"
#include "image/layout.h"
#include "pack/zeros.h"
#include "report.h"

namespace {

// splitmix64: small, and the same sequence with every compiler and library.
struct random_t {
    std::uint64_t state;

    std::uint64_t next()
    {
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

constexpr std::uint32_t full_code_end = 0x14000;
constexpr std::uint32_t image_end = flash_image_size;
constexpr std::size_t max_ttf_bytes = max_block_length;

void write_text(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0)
        die(exit_bench_broken, stderr, "cannot write %s\n", path.c_str());
}

std::uint32_t zero_run_size(std::span<const std::uint8_t> source)
{
    // Room for the worst case, a block of single zeros: two bytes each.
    static std::array<std::uint8_t, 2 * max_ttf_bytes + 4> scratch;
    return pack_zeros(source, scratch);
}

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
    put_hex(text, sum, address_bytes + static_cast<unsigned>(data.size()) + 1);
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
        const unsigned target = 0x46 + 4 * vector;
        code.push_back(0x0C);
        code.push_back(0x94);
        code.push_back(static_cast<std::uint8_t>(target & 0xFF));
        code.push_back(static_cast<std::uint8_t>(target >> 8));
    }
    constexpr std::array<std::uint16_t, 7> words{0x0000, 0x9508, 0x2411, 0xE0A0,
                                                 0x93ED, 0x91FE, 0xCFFF};
    while (code.size() < count) {
        const auto word = static_cast<std::uint16_t>(words[random.range(0, words.size())] |
                                                     random.range(0, 256));
        code.push_back(static_cast<std::uint8_t>(word & 0xFF));
        code.push_back(static_cast<std::uint8_t>(word >> 8));
    }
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
    data.resize(count - 16);
    data.insert(data.end(), 16, 0xFF);
    return data;
}

std::string srec_text(std::span<const std::uint8_t> code)
{
    constexpr std::array<std::uint8_t, 12> header{'z', 'a', 'r', 'v', 'i', 'k', ' ',
                                                  'b', 'e', 'n', 'c', 'h'};
    std::string text;
    put_record(text, '0', 2, 0, header);
    for (std::size_t at = 0; at < code.size(); at += 32)
        put_record(text, '2', 3, static_cast<std::uint32_t>(at),
                   code.subspan(at, std::min<std::size_t>(32, code.size() - at)));
    put_record(text, '8', 3, 0, {});
    return text;
}

std::string ttf_text(std::span<const std::uint8_t> data)
{
    std::string text;
    char number[8];
    for (std::size_t k = 0; k < data.size(); ++k) {
        std::snprintf(number, sizeof number, "%u", data[k]);
        text += number;
        if (k + 1 < data.size())
            text += (k + 1) % 24 == 0 ? ",\n" : ",";
    }
    text += "\n";
    return text;
}

bench_inputs_t write_full_image(const std::string &directory)
{
    bench_inputs_t inputs;
    inputs.code_end = full_code_end;
    inputs.srec_file = "code.sre";
    write_text(directory + "/" + inputs.srec_file, srec_text(make_code(full_code_end, 1)));

    // Files of the most a block takes, as many as fit, then one sized to fill the room: the
    // largest whose block still ends inside the image (the packer wants its block strictly
    // smaller than the room left). The directory has an entry per file and an end mark.
    std::vector<std::vector<std::uint8_t>> files;
    std::uint32_t blocks_size = 0;
    std::uint32_t data_end = 0;
    for (std::uint64_t seed = 2; data_end == 0; ++seed) {
        const auto directory_size = static_cast<std::uint32_t>(8 * (files.size() + 2));
        const std::uint32_t room = image_end - (full_code_end + directory_size + blocks_size);
        std::size_t count = max_ttf_bytes;
        std::uint32_t size = zero_run_size(make_configuration(count, seed));
        if (size >= room) {
            std::size_t low = 36;
            std::size_t high = max_ttf_bytes - 1;
            while (low < high) {
                const std::size_t middle = (low + high + 1) / 2;
                if (zero_run_size(make_configuration(middle, seed)) < room)
                    low = middle;
                else
                    high = middle - 1;
            }
            count = low;
            size = zero_run_size(make_configuration(count, seed));
            if (size >= room)
                die(exit_bench_broken, stderr, "no TTF file fits behind the others\n");
            data_end = full_code_end + directory_size + blocks_size + size;
        }
        files.push_back(make_configuration(count, seed));
        blocks_size += size;
    }

    for (std::size_t k = 0; k < files.size(); ++k) {
        // Named from the work folder, each with identifiers of its own in the data directory
        // (fp02, fp03, ...): files that shared one would be found by the target only once.
        std::array<char, 32> later{};
        std::snprintf(later.data(), later.size(), "fp%02zu.ttf", k + 1);
        const std::string name = k == 0 ? "main.ttf" : later.data();
        write_text(directory + "/" + name, ttf_text(files[k]));
        inputs.ttf_files.push_back(name);
    }
    inputs.image_bytes = inputs.code_end + (data_end - full_code_end);
    return inputs;
}

bench_inputs_t write_code_image(const std::string &directory, std::uint32_t code_bytes)
{
    bench_inputs_t inputs;
    inputs.code_end = code_bytes;
    inputs.image_bytes = code_bytes;
    inputs.srec_file = "code" + std::to_string(code_bytes) + ".sre";
    write_text(directory + "/" + inputs.srec_file, srec_text(make_code(code_bytes, 1)));
    return inputs;
}
