// The packed-data reader: turns a block of any form back into its source bytes, one per call.
//
// A block starting FF FF is read as a Huffman block (huffman.h); any other block as a
// zero-run block (zeros.h), or, when opened with unpack_init_plain, as a plain block. The two
// last forms look alike, so the caller has to know which one it wrote.
//
// The reader does not own the block: `block` views the block's bytes and may run on behind its
// end (the layout passes the image from the block's position on); it must stay in place while
// it is read. Nothing outside the view is read: a fetch behind its end yields 0, and so does a
// Huffman walk that leaves the node records or passes more inner nodes than there are. A
// well-formed block needs neither.
#pragma once

#include <cstdint>
#include <span>

struct unpack_t {
    std::span<const std::uint8_t> next;   // packed bytes not yet fetched; next[0] comes next
    std::uint8_t byte;    // the last byte fetched; Huffman: its unused bits, at the top
    std::uint8_t left;    // Huffman: unused bits in byte; zero-run: zeros still due from a pair
    std::uint8_t nodes;   // inner nodes of a Huffman block; 0 selects the zero-run rule
    std::uint8_t root;    // root record of a Huffman block
    std::span<const std::uint8_t> tree;   // the node records of a Huffman block
    bool plain;           // bytes are returned as stored (unpack_init_plain)
};

// Prepares `reader` for `block` and returns the source length: the 32-bit length of a Huffman
// block, else the 16-bit length of a zero-run block.
std::uint32_t unpack_init(unpack_t &reader, std::span<const std::uint8_t> block);
// As unpack_init, but a block without the Huffman mark is read as a plain block.
std::uint32_t unpack_init_plain(unpack_t &reader, std::span<const std::uint8_t> block);
// The next source byte. Call it exactly as many times as the init returned; there is no end
// test of its own.
std::uint8_t unpack_byte(unpack_t &reader);
