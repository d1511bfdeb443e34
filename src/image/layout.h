// The TTF region of the flash image: every TTF file packed into one block, and the data
// directory through which the target's own code finds the blocks.
//
// From ttf_address on, for n TTF files:
//   n = 1    block 0 directly at ttf_address, no directory
//   n >= 2   the directory of n + 1 entries of 8 bytes, then blocks 0 to n - 1 without gaps
// A directory entry is 4 characters without terminator, then the block's flash byte address,
// 32-bit little-endian. Entry 0 is "main"; entry k >= 1 takes the first four characters of
// ttf_files[k] exactly as given (cfg/boot.ttf gives "cfg/"). Eight zero bytes end the
// directory. All blocks of one run have the same form (zeros.h, huffman.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/flash.h"

// The form of every block of one run: plain with -n (even together with -h), else huffman
// with -h, else zero_run.
enum class pack_form { zero_run, plain, huffman };

// Room for one TTF file's bytes.
constexpr std::size_t ttf_data_size = 131072;

// Reads each of `ttf_files` in order, writes its block into `image` in `form`, reads the block
// back and compares it (check_block), then writes the directory; returns data_end, one past
// the last block. Does nothing and returns ttf_address when there is no file.
//
// Appends to the open "Memory:" line on stdout, per block: ", %#lx-%#lx" (its first and last
// address), then " (pack %ld to %ld bytes)" (file bytes, block size - 2) when the block is
// smaller than the file, else " (unpacked)"; then the self-check's reports.
//
// Refused before anything is written, on stderr with exit_input:
//   ttf_address below code_end                 " -- Main TTF data can't start at address %#lx\n"
//   the first block would start at or behind the end of the image
//                                              " -- No room for TTF data at address %#lx\n"
// Refused for a file, on stderr with exit_input, before its block is written:
//   a zero-run or plain source of more than 65534 bytes
//                          "%s: too much TTF data for one block (%ld bytes, at most 65534)\n"
// and the failures of read_ttf, the block writers and check_block.
//
// Each block placed is appended to `placed` when given, as soon as it is written.
struct ttf_block_t {
    std::uint32_t address;   // the block's first byte
    std::uint32_t bytes;     // the file's bytes
    std::uint32_t size;      // the block's, its 2-byte length field included
};
std::int32_t place_ttf_data(flash_image_t &image, std::int32_t code_end,
                            std::int32_t ttf_address, std::span<const char *const> ttf_files,
                            pack_form form, std::vector<ttf_block_t> *placed = nullptr);

// The data directory's identifiers: "main" for the first of `ttf_files`, the first four
// characters of the argument for each later one (path included). When a later file's
// identifier is one an earlier file has, the target's look-up can never find it: a warning on
// stderr names both, "%s and %s share the identifier '%.4s': the target finds only the
// first\n" (once per later file, with the first earlier one), and the run goes on.
void warn_shared_identifiers(std::span<const char *const> ttf_files);
// The identifier of entry `k` of the directory, as written there: zero-padded when the
// argument is shorter than four characters.
using identifier_t = std::array<char, 4>;
identifier_t entry_identifier(std::span<const char *const> ttf_files, std::size_t k);

// The self-check of one block: reads `block` back in `form` and compares every byte with
// `source`. Each difference is reported on stdout as "\n%ld: ttf=%3d, unpacked=%3d" (index,
// source byte, byte read back); the eleventh ends the process with exit_input right after its
// report. A block whose length field disagrees with source.size() ends the process at once
// with "\n-- block holds %lu bytes instead of %zu\n" on stdout, exit_input.
void check_block(std::span<const std::uint8_t> block, std::span<const std::uint8_t> source,
                 pack_form form);
