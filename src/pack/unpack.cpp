/*
 * Reads a packed block byte by byte, with all state between calls kept in the unpack_t. An init
 * call picks the form from the first two bytes, sets the views and returns the length; unpack_byte
 * then passes each call to the plain, zero-run or Huffman reader. `byte` and `left` mean different
 * things to the last two, so a reader must be set up anew for each block.
 */
#include "pack/unpack.h"

#include <algorithm>
#include <cstddef>

namespace {

std::uint8_t byte_of(std::span<const std::uint8_t> block, std::size_t index)
{
    return index < block.size() ? block[index] : 0;
}

// The mark takes the place of a 16-bit length, so the other forms cannot have a length of 65535.
bool has_huffman_mark(std::span<const std::uint8_t> block)
{
    return byte_of(block, 0) == 0xFF && byte_of(block, 1) == 0xFF;
}

std::uint8_t fetch(unpack_t &reader)
{
    if (reader.next.empty())
        return 0;
    const std::uint8_t value = reader.next[0];
    reader.next = reader.next.subspan(1);
    return value;
}

// subspan with an offset past the end is undefined, hence the empty view instead.
std::span<const std::uint8_t> rest_from(std::span<const std::uint8_t> block, std::size_t offset)
{
    return offset < block.size() ? block.subspan(offset) : block.last(0);
}

std::uint8_t zero_run_byte(unpack_t &reader)
{
    // A stored 00 is followed by the number of further zeros: 05 00 02 07 reads as 5, 0, 0, 0, 7.
    if (reader.left > 0) {
        --reader.left;
        return reader.byte;
    }
    reader.byte = fetch(reader);
    if (reader.byte == 0)
        reader.left = fetch(reader);
    return reader.byte;
}

std::uint8_t huffman_byte(unpack_t &reader)
{
    std::size_t record = reader.root;
    // A path from the root passes every inner node at most once.
    for (unsigned step = 0; step < reader.nodes; ++step) {
        // Codes do not end on byte boundaries, so bits left over here serve the next call.
        if (reader.left == 0) {
            reader.byte = fetch(reader);
            reader.left = 8;
        }
        const std::size_t entry = 4 * record + ((reader.byte & 0x80) ? 2 : 0);
        reader.byte = static_cast<std::uint8_t>(reader.byte << 1);
        --reader.left;
        if (entry + 1 >= reader.tree.size())
            return 0;
        // A child's high byte is 0 for a leaf and 1 for an inner node, whose low byte is then the
        // record number.
        if (reader.tree[entry + 1] == 0)
            return reader.tree[entry];
        record = reader.tree[entry];
    }
    return 0;
}

}  // namespace

std::uint32_t unpack_init(unpack_t &reader, std::span<const std::uint8_t> block)
{
    reader.byte = 0;
    reader.left = 0;
    reader.nodes = 0;
    reader.root = 0;
    reader.plain = false;
    reader.tree = block.last(0);
    if (has_huffman_mark(block)) {
        const std::uint32_t length = byte_of(block, 2) | (byte_of(block, 3) << 8) |
                                     (byte_of(block, 4) << 16) |
                                     (std::uint32_t{byte_of(block, 5)} << 24);
        reader.nodes = byte_of(block, 6);
        reader.root = byte_of(block, 7);
        const std::size_t records = 4u * reader.nodes;
        reader.tree = rest_from(block, 8);
        reader.tree = reader.tree.first(std::min(records, reader.tree.size()));
        reader.next = rest_from(block, 8 + records);
        return length;
    }
    reader.next = rest_from(block, 2);
    return static_cast<std::uint32_t>(byte_of(block, 0) | (byte_of(block, 1) << 8));
}

std::uint32_t unpack_init_plain(unpack_t &reader, std::span<const std::uint8_t> block)
{
    const std::uint32_t length = unpack_init(reader, block);
    // Set after unpack_init, which resets it to false.
    reader.plain = !has_huffman_mark(block);
    return length;
}

std::uint8_t unpack_byte(unpack_t &reader)
{
    // Tested first, because a plain block also has `nodes` 0.
    if (reader.plain)
        return fetch(reader);
    if (reader.nodes == 0)
        return zero_run_byte(reader);
    return huffman_byte(reader);
}
