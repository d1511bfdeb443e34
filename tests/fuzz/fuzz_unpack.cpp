// The packed-data reader on arbitrary blocks: whatever the bytes, it reads nothing outside the
// view it was given, in any of its rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "pack/unpack.h"

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole)
{
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void read_through(std::span<const std::uint8_t> block, bool plain)
{
    unpack_t reader{};
    const std::uint32_t length =
        plain ? unpack_init_plain(reader, block) : unpack_init(reader, block);
    require(inside(reader.next, block) && inside(reader.tree, block),
            "reader set up outside its block");
    // A length can claim up to 4 GiB. No byte yields more than 256 source bytes (a zero-run
    // pair), and behind the view every call reads the same zeros, so more calls find nothing.
    const std::size_t calls = std::min<std::size_t>(length, 256 * (block.size() + 2));
    for (std::size_t k = 0; k < calls; ++k)
        (void)unpack_byte(reader);
    require(inside(reader.next, block), "reader ran outside its block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // libFuzzer's own copy of the input is exactly `size` bytes long, so any read behind it is
    // caught.
    const std::span<const std::uint8_t> block(data, size);
    read_through(block, false);
    read_through(block, true);
    return 0;
}
