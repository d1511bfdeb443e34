// Huffman blocks: the third form in which TTF data is stored in flash (option -h).
//
// The target's own code reads these blocks, so the layout and the way the tree is built (which
// decides every code) are fixed byte for byte. All numbers are little-endian:
//   0   2       FF FF, the mark of this form
//   2   4       source length
//   6   1       m, the number of inner nodes (0 to 255)
//   7   1       the root: an inner root's record number, a leaf root's byte value, FF when empty
//   8   4 * m   node records for inner nodes 256 to 255 + m: child0, then child1, 16 bits each;
//               a child below 256 is a leaf (the byte value), 256 + r is record r
//   8 + 4m      the codes of the source bytes in source order, from the most significant bit
//               of each byte down, 0 for child0 and 1 for child1; the last byte's unused bits
//               are 0, and a stream without bits is one byte 00
// A source of one distinct byte value v gets one inner node with v as child0 and a value that
// does not occur as child1 (0, or 1 when v is 0), so that every byte has a code of one bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Writes the Huffman block of `source` at the start of `destination` and returns its size in
// bytes; the block may fill destination.size() exactly. Failures end the process with
// exit_input, on stderr, nothing written at or behind destination.size():
//   the header doesn't fit               "Packed Huffman header does not fit into memory\n"
//                                        (before anything is written)
//   a stream byte doesn't fit            "Packed Huffman array does not fit into memory\n"
std::uint32_t pack_huffman(std::span<const std::uint8_t> source,
                           std::span<std::uint8_t> destination);

// --- internals of pack_huffman, declared for its tests ---------------------------------------

constexpr std::uint16_t huff_none = 0xFFFF;

struct huff_node_t {
    std::uint32_t count;    // leaf: occurrences of its byte value; inner node: sum of children
    std::uint16_t parent;   // huff_none for a free node
    std::uint16_t child0;   // reached by bit 0; huff_none in a leaf
    std::uint16_t child1;   // reached by bit 1; huff_none in a leaf
};

// The code tree and the bit writer of one block; pack_huffman sets it up anew for each block.
struct huff_t {
    std::array<huff_node_t, 512> tree;   // 0 to 255: the leaves of the byte values; then inner
    std::uint16_t nodes;                 // nodes in use: 256 plus the inner nodes
    std::uint16_t root;                  // huff_none when the source is empty
    std::span<std::uint8_t> out;         // room left for stream bytes; the next goes to out[0]
    std::uint8_t acc;                    // the stream byte being filled; bits enter at bit 0
    std::uint8_t bits;                   // bits in acc, 0 to 8
};

// Builds the tree over the leaf counts in huff.tree by joining the two smallest free nodes
// until one is left (ties keep what the scan in index order found first); sets nodes and root.
void huff_build(huff_t &huff);
// Emits the bits leading from the root down through `node` to its child `from` (huff_none:
// down to `node` itself).
void huff_put_code(huff_t &huff, std::uint16_t node, std::uint16_t from);
// `value` 0 or 1 appends one bit; 2 ends the stream, storing the pending bits (or 00).
void huff_put_bit(huff_t &huff, int value);
// Prints `message` and a newline on stderr and ends the process with exit_input.
[[noreturn]] void huff_fail(const char *message);
