// Arbitrary sources through each block writer and back through the packed-data reader: the
// bytes must come back exactly, or the writer must refuse by its capacity rule.
//
// Input: byte 0 holds flags, bytes 1-3 the capacity, the rest the source.
//   flag 1  the source is given as runs: each 3 bytes (value, count - 1 in 16 bits
//           little-endian) stand for count copies of value, so that a short input can make
//           long zero runs and sources up to the size of the TTF buffer
//   flag 2  the capacity is each writer's own block size plus the signed byte 1, so that every
//           run tries the edge of the rule; otherwise bytes 1-3 (little-endian) modulo the
//           image size + 1
//   flags 4, 8 and 16 together: the source may fill the TTF buffer; otherwise it is cut at
//           4096 bytes, as the larger sources run many times slower
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fail.h"
#include "fuzz_support.h"
#include "image/flash.h"
#include "image/layout.h"
#include "pack/huffman.h"
#include "pack/unpack.h"
#include "pack/zeros.h"

namespace {

constexpr std::uint8_t runs_flag = 1;
constexpr std::uint8_t relative_flag = 2;
constexpr std::uint8_t large_flags = 4 | 8 | 16;
constexpr std::size_t small_source = 4096;
constexpr std::size_t header_size = 4;

enum class form { zero_run, plain, huffman };

struct request {
    std::vector<std::uint8_t> source;
    bool relative;
    std::uint32_t capacity;   // absolute capacity
    int delta;                // relative capacity: block size + delta
};

std::uint8_t byte_at(std::span<const std::uint8_t> data, std::size_t index)
{
    return index < data.size() ? data[index] : 0;
}

request parse(std::span<const std::uint8_t> data)
{
    request r{};
    const std::uint8_t flags = byte_at(data, 0);
    r.relative = (flags & relative_flag) != 0;
    const std::size_t limit = (flags & large_flags) == large_flags ? ttf_data_size : small_source;
    r.delta = static_cast<std::int8_t>(byte_at(data, 1));
    r.capacity = (byte_at(data, 1) | byte_at(data, 2) << 8 | byte_at(data, 3) << 16) %
                 (flash_image_size + 1);
    const std::span<const std::uint8_t> body = data.subspan(std::min(header_size, data.size()));
    if ((flags & runs_flag) == 0) {
        r.source.assign(body.begin(), body.begin() + std::min(body.size(), limit));
        return r;
    }
    std::size_t k = 0;
    for (; k + 3 <= body.size() && r.source.size() < limit; k += 3) {
        const std::size_t count = 1 + (body[k + 1] | body[k + 2] << 8);
        r.source.insert(r.source.end(), std::min(count, limit - r.source.size()), body[k]);
    }
    for (; k < body.size() && r.source.size() < limit; ++k)
        r.source.push_back(body[k]);
    return r;
}

std::size_t capacity_for(const request &r, std::size_t block_size)
{
    if (!r.relative)
        return r.capacity;
    const long capacity = static_cast<long>(block_size) + r.delta;
    return static_cast<std::size_t>(std::clamp(capacity, 0L, static_cast<long>(flash_image_size)));
}

// The zero-run block's size by its definition: each nonzero byte as itself, each run of L
// zeros as ceil(L / 256) pairs.
std::size_t zero_run_size(std::span<const std::uint8_t> source)
{
    std::size_t size = 2;
    std::size_t run = 0;
    for (const std::uint8_t b : source) {
        if (b != 0) {
            size += 1;
            run = 0;
        } else if (run++ % 256 == 0) {
            size += 2;
        }
    }
    return size;
}

// Reads the block at the start of `room` back and compares it with `source`; the reader must
// stop just behind the block's last byte (a Huffman block of an empty source leaves its one
// stream byte unread).
void check_read_back(std::span<const std::uint8_t> room, std::size_t block_size,
                     std::span<const std::uint8_t> source, form f)
{
    unpack_t reader{};
    const std::uint32_t length =
        f == form::plain ? unpack_init_plain(reader, room) : unpack_init(reader, room);
    require(length == source.size(), "block length differs from the source's");
    for (const std::uint8_t b : source)
        require(unpack_byte(reader) == b, "a byte read back differs from the source");
    const std::size_t consumed = room.size() - reader.next.size();
    const bool empty_huffman = f == form::huffman && source.empty();
    require(consumed == (empty_huffman ? block_size - 1 : block_size),
            "the reader did not end at the block's end");
}

void check_zero_run(const request &r)
{
    const std::size_t expected = zero_run_size(r.source);
    std::vector<std::uint8_t> room(capacity_for(r, expected));
    try {
        const std::uint32_t size = pack_zeros(r.source, room);
        require(expected < room.size(), "zero-run block accepted without room");
        require(size == expected, "zero-run block size differs from its definition");
        check_read_back(room, size, r.source, form::zero_run);
    } catch (const fuzz_exit &exit) {
        require(expected >= room.size(), "zero-run block refused although it fits");
        require_exit(exit, exit_input, "Packed array does not fit into memory\n",
                     "zero-run refusal with another message");
    }
}

void check_plain(const request &r)
{
    const std::size_t expected = r.source.size() + 2;
    std::vector<std::uint8_t> room(capacity_for(r, expected));
    try {
        const std::uint32_t size = store_unpacked(r.source, room);
        require(expected < room.size(), "plain block accepted without room");
        require(size == expected, "plain block size is not the source length + 2");
        check_read_back(room, size, r.source, form::plain);
    } catch (const fuzz_exit &exit) {
        require(expected >= room.size(), "plain block refused although it fits");
        require_exit(exit, exit_input, "Nonpacked array does not fit into memory\n",
                     "plain refusal with another message");
    }
}

void check_huffman(const request &r)
{
    // No Huffman block is larger than its header of at most 1028 bytes, one byte per source
    // byte and the last stream byte: no code is longer than a fixed 8-bit one on average.
    std::vector<std::uint8_t> reference(r.source.size() + 1029);
    std::size_t expected = 0;
    try {
        expected = pack_huffman(r.source, reference);
    } catch (const fuzz_exit &) {
        finding("Huffman block larger than the source + 1029 bytes");
    }
    check_read_back(reference, expected, r.source, form::huffman);
    const std::size_t header = 8 + 4 * std::size_t{reference[6]};

    std::vector<std::uint8_t> room(capacity_for(r, expected));
    try {
        const std::uint32_t size = pack_huffman(r.source, room);
        require(expected <= room.size(), "Huffman block accepted without room");
        // The same bytes as the block read back above, which ended at its last byte.
        require(size == expected &&
                    std::equal(room.begin(), room.begin() + size, reference.begin()),
                "Huffman block depends on its room");
    } catch (const fuzz_exit &exit) {
        require(expected > room.size(), "Huffman block refused although it fits");
        require_exit(exit, exit_input,
                     room.size() < header ? "Packed Huffman header does not fit into memory\n"
                                          : "Packed Huffman array does not fit into memory\n",
                     "Huffman refusal with another message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const request r = parse(std::span(data, size));
    // The layout refuses longer sources for these two forms before writing.
    if (r.source.size() <= max_block_length) {
        check_zero_run(r);
        check_plain(r);
    }
    check_huffman(r);
    return 0;
}
