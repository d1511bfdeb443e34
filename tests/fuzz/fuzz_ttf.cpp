// The TTF reader on arbitrary file contents, against the C library's own scanning with the
// formats the reader is defined by: " %d", then ",".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fail.h"
#include "fuzz_support.h"
#include "image/layout.h"
#include "image/ttf.h"

namespace {

// The C library's numbers are exact only up to 18 digits (beyond, its conversion saturates),
// while the reader keeps the low 8 bits of any number.
bool has_long_number(std::span<const std::uint8_t> data)
{
    std::size_t digits = 0;
    for (const std::uint8_t c : data) {
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 18)
            return true;
    }
    return false;
}

std::vector<std::uint8_t> scanned_by_the_c_library(std::span<const std::uint8_t> data)
{
    const memory_file input(data);
    std::vector<std::uint8_t> bytes;
    int value = 0;
    while (std::fscanf(input.file, " %d", &value) == 1) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        // Takes the comma if it is the next character; anything else goes back.
        (void)std::fscanf(input.file, ",");
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> text(data, size);
    const std::vector<std::uint8_t> expected = scanned_by_the_c_library(text);
    const std::size_t count = std::min(expected.size(), ttf_data_size + 1);
    const std::string too_much =
        "fuzz.ttf: too much TTF data (more than " + std::to_string(count - 1) + " bytes)\n";

    // A buffer of exactly the bytes expected, so that a write behind them is caught.
    if (count <= ttf_data_size) {
        std::vector<std::uint8_t> buffer(count);
        const memory_file input(text);
        try {
            const std::int32_t stored = read_ttf_stream(input.file, "fuzz.ttf", buffer);
            require(stored >= 0 && static_cast<std::size_t>(stored) == count,
                    "TTF count differs from scanf's");
            require(has_long_number(text) || buffer == expected, "TTF bytes differ from scanf's");
        } catch (const fuzz_exit &) {
            finding("TTF reading failed with room for every number");
        }
    }

    // One byte of room less: the last number must be refused, not written.
    if (count > 0) {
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
