/*
 * Turns source bytes into a Huffman block: counts them, joins the counts into a tree, then writes
 * the header, the inner nodes and the codes. pack_huffman keeps this order because huff_build
 * needs the leaf counts, and huff_put_code needs the parent links that huff_build sets. All steps
 * share one huff_t, whose `out` shrinks with each stream byte stored, so what is left of it gives
 * the block's size.
 */
#include "pack/huffman.h"

#include <cstddef>

#include "fail.h"

void huff_fail(const char *message)
{
    die(exit_input, stderr, "%s\n", message);
}

void huff_build(huff_t &huff)
{
    for (std::size_t k = 0; k < 256; ++k) {
        huff.tree[k].parent = huff_none;
        huff.tree[k].child0 = huff_none;
        huff.tree[k].child1 = huff_none;
    }
    huff.nodes = 256;

    // Each round uses up two free nodes and adds one, so even 256 used leaves give at most 255
    // inner nodes, which fit the 512 places and the header's one-byte count.
    for (;;) {
        std::uint16_t first = huff_none;
        std::uint16_t second = huff_none;
        for (std::uint16_t k = 0; k < huff.nodes; ++k) {
            const huff_node_t &node = huff.tree[k];
            if (node.count == 0 || node.parent != huff_none)
                continue;
            if (first == huff_none || node.count < huff.tree[first].count) {
                // The strict comparisons settle ties, and with them the codes. A displaced `first`
                // becomes `second` only if it is the smaller: counts 5, 5, 3 for bytes 0, 1, 2
                // join 2 with 1, not with 0, giving the codes 0, 11 and 10.
                if (second == huff_none || huff.tree[first].count < huff.tree[second].count)
                    second = first;
                first = k;
            } else if (second == huff_none || node.count < huff.tree[second].count) {
                second = k;
            }
        }

        if (second == huff_none && first != huff_none && first < 256) {
            // A lone byte value still gets an inner node, paired with a value that does not
            // occur: a block without inner nodes would be read by the zero-run rule.
            second = first == 0 ? 1 : 0;
        } else if (second == huff_none) {
            huff.root = first;
            return;
        }

        const std::uint16_t inner = huff.nodes;
        huff.tree[inner] = huff_node_t{huff.tree[first].count + huff.tree[second].count,
                                       huff_none, first, second};
        huff.tree[first].parent = inner;
        huff.tree[second].parent = inner;
        ++huff.nodes;
    }
}

void huff_put_bit(huff_t &huff, int value)
{
    // A full byte waits in acc until another bit or the end comes, so a stream that fills its last
    // byte gets no extra 00.
    if (huff.bits == 8 || value == 2) {
        if (huff.bits < 8) {
            // Pending bits 1, 0, 1 (acc 5) become A0. Bits left from the byte stored before fall
            // out at the top, which is why acc is not cleared.
            huff.acc = static_cast<std::uint8_t>(huff.acc << (8 - huff.bits));
            huff.bits = 8;
        }
        if (huff.out.empty())
            huff_fail("Packed Huffman array does not fit into memory");
        huff.out[0] = huff.acc;
        huff.out = huff.out.subspan(1);
        huff.bits = 0;
    }
    huff.acc = static_cast<std::uint8_t>((huff.acc << 1) | (value & 1));
    ++huff.bits;
}

// No code table: each byte's code is found again by walking up from its leaf.
void huff_put_code(huff_t &huff, std::uint16_t node, std::uint16_t from)
{
    const huff_node_t &here = huff.tree[node];
    // The recursion comes before the bit is put, so the root's bit goes out first although the
    // walk starts at the leaf.
    if (here.parent != huff_none)
        huff_put_code(huff, here.parent, node);
    if (from != huff_none)
        huff_put_bit(huff, from == here.child0 ? 0 : 1);
}

std::uint32_t pack_huffman(std::span<const std::uint8_t> source,
                           std::span<std::uint8_t> destination)
{
    huff_t huff{};
    for (const std::uint8_t b : source)
        ++huff.tree[b].count;
    huff_build(huff);

    const std::size_t inner_nodes = huff.nodes - 256u;
    const std::size_t header_size = 8 + 4 * inner_nodes;
    if (destination.size() < header_size)
        huff_fail("Packed Huffman header does not fit into memory");

    const auto length = static_cast<std::uint32_t>(source.size());
    destination[0] = 0xFF;
    destination[1] = 0xFF;
    destination[2] = static_cast<std::uint8_t>(length & 0xFF);
    destination[3] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    destination[4] = static_cast<std::uint8_t>((length >> 16) & 0xFF);
    destination[5] = static_cast<std::uint8_t>((length >> 24) & 0xFF);
    destination[6] = static_cast<std::uint8_t>(inner_nodes);
    destination[7] = static_cast<std::uint8_t>(huff.root & 0xFF);
    for (std::size_t r = 0; r < inner_nodes; ++r) {
        const huff_node_t &node = huff.tree[256 + r];
        destination[8 + 4 * r] = static_cast<std::uint8_t>(node.child0 & 0xFF);
        destination[9 + 4 * r] = static_cast<std::uint8_t>(node.child0 >> 8);
        destination[10 + 4 * r] = static_cast<std::uint8_t>(node.child1 & 0xFF);
        destination[11 + 4 * r] = static_cast<std::uint8_t>(node.child1 >> 8);
    }

    huff.out = destination.subspan(header_size);
    for (const std::uint8_t b : source)
        huff_put_code(huff, b, huff_none);
    // Must follow the last code, as up to eight bits are still held in acc.
    huff_put_bit(huff, 2);
    return static_cast<std::uint32_t>(destination.size() - huff.out.size());
}
