// The S-record reader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fail.h"
#include "fuzz_support.h"
#include "image/srec.h"

namespace {

constexpr std::uint32_t highest_code_end = 0x1FFFF;

// Kept across runs: records only ever write below 0x1FFFF, so its last byte stays 0.
flash_image_t image{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const memory_file input(std::span(data, size));
    try {
        const std::uint32_t code_end = read_srec_stream(input.file, "fuzz.sre", image);
        require(code_end <= highest_code_end, "code_end above 0x1FFFF");
    } catch (const fuzz_exit &exit) {
        const std::string_view message(exit.message.data());
        require(exit.status == exit_input, "S-record failure with a status other than 1");
        // The format message may carry the hint on making S-records behind it.
        require(message.starts_with("fuzz.sre: bad file format\n") ||
                    message.starts_with("fuzz.sre: bad record: ") ||
                    message.starts_with("fuzz.sre: address too large: "),
                "S-record failure with an unknown message");
    }
    require(image[highest_code_end] == 0, "a record wrote at 0x1FFFF");
    return 0;
}
