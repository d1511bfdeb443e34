// The flash image zarvik has to build from its inputs, computed here from the file formats
// and the block layouts alone, so that an end-to-end test compares what reached the chip with
// an expectation that zarvik's own readers, packers and layout have no part in.
//
// It reads only what the tests feed zarvik: well-formed inputs. Whatever zarvik refuses, and
// whatever the formats leave open, is refused here with std::runtime_error rather than
// guessed at.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inputs.h"

constexpr std::size_t reference_flash_size = 131072;
constexpr std::int32_t reference_ttf_address = 0x14000;

// The block form of every TTF block of one run: zero-run by default, plain with -n (also
// together with -h), Huffman with -h.
enum class block_form { zero_run, plain, huffman };

// --- S-records -----------------------------------------------------------------------------

// Loads the S1/S2/S3 data records of `text` into `image` (131072 bytes) up to the first
// S7/S8/S9 record and returns one past the highest address loaded (0 for none). Checksums are
// not looked at; records may overlap, the later one wins. Lines end with LF (a CR before it
// is dropped) and hold at most 255 characters; blank lines are skipped.
std::uint32_t reference_load_srec(const std::string &text, std::span<std::uint8_t> image);

// make_srec(address, bytes) written to code.sre in a fresh scratch folder; returns its path.
std::string write_srec_file(const std::vector<std::uint8_t> &bytes, std::uint32_t address = 0);

// --- TTF files -----------------------------------------------------------------------------

// The bytes of a TTF file's text: decimal numbers from -128 to 255 (an optional sign, digits)
// after optional white space, each ended by one comma directly behind it, white space or the
// end of the text. Anything else throws std::runtime_error: a file is taken whole or not at
// all. A byte is the number's two's complement.
std::vector<std::uint8_t> reference_ttf_bytes(const std::string &text);

// --- blocks --------------------------------------------------------------------------------

// Length field (16 bits, least significant byte first), then the source with each run of
// zeros as pairs 00 c, each pair standing for c + 1 zeros, filled to 256 zeros before the
// next is begun.
std::vector<std::uint8_t> reference_zero_run_block(std::span<const std::uint8_t> source);

// Length field, then the source unchanged.
std::vector<std::uint8_t> reference_plain_block(std::span<const std::uint8_t> source);

// FF FF, the length in 32 bits, the number of inner nodes, the root's low byte, 4 bytes per
// inner node (child0, child1, 16 bits each), then each source byte's code from the root
// down, most significant bit first. The tree joins the two smallest free counts, scanned in
// node order with strict comparisons, until one node is left.
std::vector<std::uint8_t> reference_huffman_block(std::span<const std::uint8_t> source);

std::vector<std::uint8_t> reference_block(block_form form, std::span<const std::uint8_t> source);

// --- the whole image -----------------------------------------------------------------------

struct reference_image_t {
    std::vector<std::uint8_t> image;   // 131072 bytes; zero where nothing was placed
    std::uint32_t code_end = 0;
    std::int32_t ttf_address = reference_ttf_address;
    std::int32_t data_end = reference_ttf_address;   // one past the last block
};

// The code of `srec_path`, and the blocks of `ttf_paths` from `ttf_address` on: one file's
// block straight there; with two or more, first a directory of 8-byte entries (4 identifier
// characters, the block's address in 32 bits, least significant byte first; "main" for the
// first file, the first four characters of the path as given for the others), closed by an
// entry of zeros, and the blocks behind it without gaps. Relative paths are read from `folder`
// when one is given, as a run started there reads them.
reference_image_t reference_image(const std::string &srec_path,
                                  const std::vector<std::string> &ttf_paths, block_form form,
                                  std::int32_t ttf_address = reference_ttf_address,
                                  const std::string &folder = {});
