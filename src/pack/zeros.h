// Zero-run and plain blocks: two of the three forms in which TTF data is stored in flash.
//
// Both forms start with the source length, 16-bit little-endian, then the body. The target's
// own code reads these blocks, so their layout is fixed byte for byte:
//   zero-run body  every nonzero byte as itself; a run of L zero bytes as ceil(L / 256) pairs
//                  00 c, each standing for c + 1 zeros, filled to c = 255 before the next
//                  begins; a zero behind a nonzero byte always begins a new pair
//   plain body     the source bytes unchanged
// A length word of 0xFFFF marks a Huffman block instead (huffman.h).
#pragma once

#include <cstdint>
#include <span>

// The most source bytes a zero-run or plain block can describe: the length field is 16 bits
// and 0xFFFF is the Huffman mark. The writers take at most this many; the caller checks, as
// it can name the file.
constexpr std::uint32_t max_block_length = 65534;

// Writes the zero-run block of `source` at the start of `destination` and returns its size in
// bytes, length field included. The block must be strictly smaller than destination.size():
// otherwise "Packed array does not fit into memory\n" on stderr and exit_input, with nothing
// written at or behind destination.size(). With debug 2 or more the block is dumped on stdout
// as "%3d," per byte, the two length bytes on the first line, then 66 bytes per line.
std::uint32_t pack_zeros(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);

// Writes the plain block of `source` at the start of `destination` and returns
// source.size() + 2. The block must be strictly smaller than destination.size(): otherwise
// "Nonpacked array does not fit into memory\n" on stderr and exit_input, with nothing written.
std::uint32_t store_unpacked(std::span<const std::uint8_t> source,
                             std::span<std::uint8_t> destination);
