// The TTF reader on arbitrary file contents, against the C library's own scanning with the
// formats the reader is defined by: " %ld", then ",". A file the reader takes must be one the
// C library reads to its end, with every number a byte, and give the same bytes; a file the
// reader refuses must be one it cannot, or one with a sign straight behind a number (which the
// C library takes for the next number's).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fail.h"
#include "fuzz_support.h"
#include "image/layout.h"
#include "image/ttf.h"

namespace {

struct scanned_t {
    std::vector<std::uint8_t> bytes;
    bool whole;   // read to the end of the data, every number from -128 to 255
};

scanned_t scanned_by_the_c_library(std::span<const std::uint8_t> data)
{
    // A 0x1A as the very last byte is the DOS end mark, which the reader takes for the end.
    if (!data.empty() && data.back() == 0x1A)
        data = data.first(data.size() - 1);
    const memory_file input(data);
    scanned_t scanned{{}, true};
    long value = 0;
    int result = 0;
    while ((result = std::fscanf(input.file, " %ld", &value)) == 1) {
        scanned.whole = scanned.whole && value >= -128 && value <= 255;
        scanned.bytes.push_back(static_cast<std::uint8_t>(value));
        // Takes the comma if it is the next character; anything else goes back.
        (void)std::fscanf(input.file, ",");
    }
    scanned.whole = scanned.whole && result == EOF;
    return scanned;
}

bool has_sign_behind_a_number(std::span<const std::uint8_t> data)
{
    for (std::size_t k = 1; k < data.size(); ++k) {
        if (data[k - 1] >= '0' && data[k - 1] <= '9' && (data[k] == '+' || data[k] == '-'))
            return true;
    }
    return false;
}

bool is_refusal(std::string_view message)
{
    return message.starts_with("fuzz.ttf:") &&
           (message.find(": not a TTF number: ") != std::string_view::npos ||
            message.find(": not a byte: ") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> text(data, size);
    const scanned_t expected = scanned_by_the_c_library(text);
    const bool takes = expected.whole && !has_sign_behind_a_number(text);
    const std::size_t count = std::min(expected.bytes.size(), ttf_data_size + 1);

    // A buffer of exactly the bytes expected, so that a write behind them is caught.
    if (count <= ttf_data_size) {
        std::vector<std::uint8_t> buffer(count);
        const memory_file input(text);
        try {
            const std::int32_t stored = read_ttf_stream(input.file, "fuzz.ttf", buffer);
            require(takes, "TTF file taken that scanf does not read whole");
            require(stored >= 0 && static_cast<std::size_t>(stored) == count,
                    "TTF count differs from scanf's");
            require(buffer == expected.bytes, "TTF bytes differ from scanf's");
        } catch (const fuzz_exit &exit) {
            require(!takes, "TTF file refused that scanf reads whole");
            require(exit.status == exit_input && is_refusal(exit.message.data()),
                    "TTF file refused with another status or message");
        }
    }

    // One byte of room less: the last number must be refused, not written.
    if (takes && count > 0) {
        const std::string too_much =
            "fuzz.ttf: too much TTF data (more than " + std::to_string(count - 1) + " bytes)\n";
        std::vector<std::uint8_t> buffer(count - 1);
        const memory_file input(text);
        try {
            (void)read_ttf_stream(input.file, "fuzz.ttf", buffer);
            finding("TTF reading took more numbers than its buffer holds");
        } catch (const fuzz_exit &exit) {
            require_exit(exit, exit_input, too_much, "TTF overflow refused with another message");
        }
    }
    return 0;
}
