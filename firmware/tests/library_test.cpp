// The target library on the simulated ATmega128: the probe firmware reads blocks that the
// host's writers made, and what it reads is compared with the source and with the host's
// reader; malformed data and the directory are checked against the formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <span>

#include "pack/huffman.h"
#include "pack/unpack.h"
#include "pack/zeros.h"
#include "runner_client.h"
#include "inputs.h"

namespace {

enum class form_t { zero_run, huffman, plain };

const char *form_name(form_t form)
{
    switch (form) {
    case form_t::zero_run: return "zero-run";
    case form_t::huffman: return "Huffman";
    case form_t::plain: return "plain";
    }
    return "?";
}

using bytes_t = std::vector<std::uint8_t>;

bytes_t host_block(form_t form, const bytes_t &source)
{
    bytes_t room(target_flash_size);
    std::uint32_t size = 0;
    switch (form) {
    case form_t::zero_run: size = pack_zeros(source, room); break;
    case form_t::huffman: size = pack_huffman(source, room); break;
    case form_t::plain: size = store_unpacked(source, room); break;
    }
    room.resize(size);
    return room;
}

// What the host's own reader makes of the block, as the firmware is built for it.
bytes_t host_read(form_t form, const bytes_t &block)
{
    unpack_t reader{};
    const std::uint32_t length = form == form_t::plain ? unpack_init_plain(reader, block)
                                                       : unpack_init(reader, block);
    bytes_t bytes;
    for (std::uint32_t k = 0; k < length; ++k)
        bytes.push_back(unpack_byte(reader));
    return bytes;
}

bytes_t probe_image(form_t form)
{
    return image_with_firmware(form == form_t::plain ? PROBE_PLAIN_BIN : PROBE_BIN);
}

// The probe with the library's reference loops in C alone.
bytes_t reference_probe_image(form_t form)
{
    return image_with_firmware(form == form_t::plain ? PROBE_REFERENCE_PLAIN_BIN
                                                     : PROBE_REFERENCE_BIN);
}

runner_result_t run_probe(bytes_t image, const std::vector<probe_command_t> &commands)
{
    put_probe_commands(image, commands);
    return run_image(RUNNER_BINARY, {"--probe", "--cycles", "200000000"}, image);
}

void put(bytes_t &image, std::uint32_t address, const bytes_t &bytes)
{
    ASSERT_LE(address + bytes.size(), image.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + address);
}

void append_u32(bytes_t &bytes, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// What a read command reports for a block of `source`: its length, its bytes, then the one
// more byte (read_bytes) or count (read_bulk) behind the end, both 0.
bytes_t read_report(const bytes_t &source)
{
    bytes_t report;
    append_u32(report, static_cast<std::uint32_t>(source.size()));
    report.insert(report.end(), source.begin(), source.end());
    report.push_back(0);
    return report;
}

// Every way of reading: byte by byte, and in chunks of 1, 7, 64 and 255 bytes.
std::vector<probe_command_t> every_read(std::uint32_t block)
{
    return {{probe_op::read_bytes, block},
            {probe_op::read_bulk, block, 1},
            {probe_op::read_bulk, block, 7},
            {probe_op::read_bulk, block, 64},
            {probe_op::read_bulk, block, 255}};
}

bytes_t repeated(const bytes_t &report, std::size_t times)
{
    bytes_t all;
    for (std::size_t k = 0; k < times; ++k)
        all.insert(all.end(), report.begin(), report.end());
    return all;
}

struct source_case_t {
    const char *name;
    bytes_t bytes;
};

std::vector<source_case_t> sources()
{
    std::mt19937 random(13);
    bytes_t uniform(3000);
    for (std::uint8_t &b : uniform)
        b = static_cast<std::uint8_t>(random());
    bytes_t sparse(5000);
    for (std::uint8_t &b : sparse)
        b = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : 0;
    bytes_t every_value(256);
    for (std::size_t k = 0; k < every_value.size(); ++k)
        every_value[k] = static_cast<std::uint8_t>(255 - k);
    bytes_t runs;
    for (std::size_t length : {1, 2, 255, 256, 257, 512, 513, 1000})
    {
        runs.insert(runs.end(), length, 0x00);
        runs.push_back(0x5A);
    }
    return {
        {"empty", {}},
        {"one byte", {0x93}},
        {"one zero", {0x00}},
        {"one symbol", bytes_t(1000, 0xC3)},
        {"one symbol, zero", bytes_t(700, 0x00)},
        {"two symbols", {0x41, 0x41, 0x42}},
        {"longest zero run", bytes_t(65534, 0x00)},
        {"zero runs around 256", runs},
        {"random bytes", uniform},
        {"sparse random bytes", sparse},
        {"every byte value", every_value},
        {"FPGA-like data", make_configuration(20000, 7)},
    };
}

class BlockForm : public testing::TestWithParam<form_t> {};

TEST_P(BlockForm, ReadsEveryBlockAsTheHostWroteIt)
{
    const form_t form = GetParam();
    for (const source_case_t &source : sources()) {
        SCOPED_TRACE(source.name);
        const bytes_t block = host_block(form, source.bytes);
        ASSERT_EQ(host_read(form, block), source.bytes);

        // A plain block of 64 KiB does not fit above the region's start; it then ends at the
        // end of flash.
        const auto address = static_cast<std::uint32_t>(
            std::min<std::size_t>(0x14000, target_flash_size - block.size()));
        bytes_t image = probe_image(form);
        put(image, address, block);
        const runner_result_t run = run_probe(image, every_read(address));
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(run.out == repeated(read_report(source.bytes), 5))
            << run.out.size() << " bytes out";
    }
}

// A block may cross the 64 KiB line, at an odd address, and it may end at the very end of
// flash, where nothing behind it is fetched.
TEST_P(BlockForm, ReadsBlocksAcrossThe64KiBLineAndUpToTheEndOfFlash)
{
    const form_t form = GetParam();
    const bytes_t source = make_configuration(6000, 3);
    const bytes_t block = host_block(form, source);
    for (const auto address : {std::uint32_t{0xFF01},
                               static_cast<std::uint32_t>(target_flash_size - block.size())}) {
        SCOPED_TRACE(address);
        bytes_t image = probe_image(form);
        put(image, address, block);
        const runner_result_t run = run_probe(image, every_read(address));
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(run.out == repeated(read_report(source), 5));
    }
}

// The same commands on the same flash through the assembly routines and through the reference
// loops: the bytes, the counts and the block's end must be the same. `place` puts the blocks
// into an image of either probe.
void expect_as_reference(form_t form, const std::vector<probe_command_t> &commands,
                         const std::function<void(bytes_t &)> &place, const bytes_t &expected)
{
    bytes_t image = probe_image(form), reference = reference_probe_image(form);
    place(image);
    place(reference);
    const runner_result_t run = run_probe(image, commands);
    const runner_result_t reference_run = run_probe(reference, commands);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_EQ(reference_run.status, 0) << reference_run.stderr_text;
    EXPECT_TRUE(run.out == reference_run.out)
        << run.out.size() << " bytes out, " << reference_run.out.size() << " by the reference";
    if (!expected.empty()) {
        EXPECT_TRUE(reference_run.out == expected) << reference_run.out.size() << " bytes out";
    }
}

// Chunks of rising sizes, from 1 and from 128, and a few fixed ones: every hand-over between
// two reads, between the assembly and the reference loop near the end of flash, and inside a
// pair or a code.
std::vector<probe_command_t> mixed_reads(std::uint32_t block)
{
    std::vector<probe_command_t> commands = {{probe_op::read_varied, block, 1},
                                             {probe_op::read_varied, block, 128}};
    for (const std::uint8_t chunk : {1, 2, 3, 7, 64, 254, 255})
        commands.push_back({probe_op::read_bulk, block, chunk});
    return commands;
}

bytes_t mixed_report(const bytes_t &source)
{
    return repeated(read_report(source), 9);
}

// The sources both comparisons with the reference loops run: data like a configuration,
// dense skewed bytes (zeros a little under half: the one-bit code is bit 0 at the root, most
// other values have codes of 8 bits and more), random bytes, zero runs around the run
// lengths' limits, and a single symbol.
std::vector<source_case_t> reference_sources()
{
    std::mt19937 random(29);
    bytes_t uniform(700);
    for (std::uint8_t &b : uniform)
        b = static_cast<std::uint8_t>(random());
    bytes_t runs;
    for (std::size_t length : {1, 2, 255, 256, 257, 3}) {
        runs.insert(runs.end(), length, 0x00);
        runs.push_back(0x5A);
    }
    bytes_t dense(1500);
    for (std::uint8_t &b : dense) {
        const std::uint32_t skew = (random() % 255) * (random() % 255) / 255;
        b = random() % 100 < 45 ? 0 : static_cast<std::uint8_t>(1 + skew);
    }
    return {
        {"FPGA-like data", make_configuration(1500, 11)},
        {"dense skewed bytes", dense},
        {"random bytes", uniform},
        {"zero runs", runs},
        {"one symbol", bytes_t(300, 0x00)},
    };
}

TEST_P(BlockForm, AssemblyReadsAsTheReferenceLoops)
{
    const form_t form = GetParam();
    const std::vector<source_case_t> cases = reference_sources();
    for (const source_case_t &source : cases) {
        const bytes_t block = host_block(form, source.bytes);
        const auto size = static_cast<std::uint32_t>(block.size());
        // The region; across the 64 KiB line at an odd address; up to the end of flash; and
        // 300 bytes in front of it, where a read passes from one loop to the other.
        for (const std::uint32_t address :
             {std::uint32_t{0x14000}, std::uint32_t{0xFF01},
              static_cast<std::uint32_t>(target_flash_size) - size,
              static_cast<std::uint32_t>(target_flash_size) - size - 300}) {
            SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(address));
            expect_as_reference(
                form, mixed_reads(address), [&](bytes_t &image) { put(image, address, block); },
                mixed_report(source.bytes));
        }
    }
}

// Every chunk size from 1 to 255, over a block that ends 200 bytes in front of the end of
// flash.
TEST_P(BlockForm, AssemblyReadsAsTheReferenceLoopsInEveryChunkSize)
{
    const form_t form = GetParam();
    const bytes_t source = make_configuration(900, 5);
    const bytes_t block = host_block(form, source);
    const auto address = static_cast<std::uint32_t>(target_flash_size - block.size() - 200);
    std::vector<probe_command_t> commands;
    for (unsigned chunk = 1; chunk <= 255; ++chunk)
        commands.push_back({probe_op::read_bulk, address, static_cast<std::uint8_t>(chunk)});
    expect_as_reference(form, commands, [&](bytes_t &image) { put(image, address, block); },
                        repeated(read_report(source), 255));
}

// What a send_spi command reports, and what the SPI shifts, for a block that opens with
// `length` and gives `bytes` before it ends: `first` bytes read, then zdata_send_spi up to the
// stop input (which rises after `stop` SPI bytes: one more goes out, behind which it looks),
// then the rest read.
struct send_report_t {
    bytes_t out, spi;
};

send_report_t send_report(std::uint32_t length, const bytes_t &bytes, std::size_t first,
                          std::uint16_t stop)
{
    first = std::min(first, bytes.size());
    const std::size_t rest = bytes.size() - first;
    const std::size_t sent = stop == 0 ? rest : std::min<std::size_t>(stop + 1u, rest);
    send_report_t report;
    append_u32(report.out, length);
    report.out.insert(report.out.end(), bytes.begin(), bytes.begin() + first);
    append_u32(report.out, static_cast<std::uint32_t>(sent));
    report.out.insert(report.out.end(), bytes.begin() + first + sent, bytes.end());
    report.out.push_back(0);
    report.spi.assign(bytes.begin() + first, bytes.begin() + first + sent);
    return report;
}

struct send_case_t {
    std::uint8_t first;   // bytes read before the send
    std::uint16_t stop;   // SPI bytes before the stop input rises, 0 never
};

// The whole block; after a read inside a code or a pair; a stop on the first byte, inside the
// first chunk, on its last byte (the first byte and 255) and behind it.
const send_case_t send_cases[] = {{0, 0},   {1, 0},   {3, 0},   {200, 0}, {0, 1},
                                  {0, 2},   {0, 255}, {0, 256}, {7, 600}};

// The sends of send_cases through the assembly routines and through the reference loops: the
// reports and the SPI's bytes must be the same, and as `bytes` and `length` give them.
void expect_sends_as_reference(form_t form, std::uint32_t address, std::uint32_t length,
                               const bytes_t &bytes,
                               const std::function<void(bytes_t &)> &place)
{
    bytes_t image = probe_image(form), reference = reference_probe_image(form);
    place(image);
    place(reference);
    for (const send_case_t &c : send_cases) {
        SCOPED_TRACE(std::to_string(c.first) + " read first, stop after " +
                     std::to_string(c.stop));
        const std::vector<probe_command_t> commands = {
            {probe_op::send_spi, address, c.first, {}, c.stop}};
        const runner_result_t run = run_probe(image, commands);
        const runner_result_t reference_run = run_probe(reference, commands);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        ASSERT_EQ(reference_run.status, 0) << reference_run.stderr_text;
        EXPECT_TRUE(run.out == reference_run.out)
            << run.out.size() << " bytes out, " << reference_run.out.size() << " by the reference";
        EXPECT_TRUE(run.spi == reference_run.spi)
            << run.spi.size() << " SPI bytes, " << reference_run.spi.size() << " by the reference";
        const send_report_t expected = send_report(length, bytes, c.first, c.stop);
        EXPECT_TRUE(reference_run.out == expected.out) << reference_run.out.size() << " bytes out";
        EXPECT_TRUE(reference_run.spi == expected.spi) << reference_run.spi.size() << " SPI bytes";
    }
}

// zdata_send_spi on the blocks and at the addresses of AssemblyReadsAsTheReferenceLoops.
TEST_P(BlockForm, SendsToTheSpiAsTheReferenceLoops)
{
    const form_t form = GetParam();
    const std::vector<source_case_t> cases = reference_sources();
    for (const source_case_t &source : cases) {
        const bytes_t block = host_block(form, source.bytes);
        const auto size = static_cast<std::uint32_t>(block.size());
        for (const std::uint32_t address :
             {std::uint32_t{0x14000}, std::uint32_t{0xFF01},
              static_cast<std::uint32_t>(target_flash_size) - size,
              static_cast<std::uint32_t>(target_flash_size) - size - 300}) {
            SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(address));
            expect_sends_as_reference(form, address,
                                      static_cast<std::uint32_t>(source.bytes.size()),
                                      source.bytes,
                                      [&](bytes_t &image) { put(image, address, block); });
        }
    }
}

// A send behind a read of every size from 1 to 255 (the reader's state taken over at every
// offset into a code, a pair and a chunk), over a block that ends 200 bytes in front of the end
// of flash, where the sends pass from the assembly to the reference loop.
TEST_P(BlockForm, SendsAsTheReferenceLoopsBehindAReadOfEverySize)
{
    const form_t form = GetParam();
    const bytes_t source = make_configuration(900, 5);
    const bytes_t block = host_block(form, source);
    const auto address = static_cast<std::uint32_t>(target_flash_size - block.size() - 200);
    std::vector<probe_command_t> commands;
    send_report_t expected;
    for (unsigned first = 1; first <= 255; ++first) {
        commands.push_back({probe_op::send_spi, address, static_cast<std::uint8_t>(first)});
        const send_report_t report =
            send_report(static_cast<std::uint32_t>(source.size()), source, first, 0);
        expected.out.insert(expected.out.end(), report.out.begin(), report.out.end());
        expected.spi.insert(expected.spi.end(), report.spi.begin(), report.spi.end());
    }
    bytes_t image = probe_image(form), reference = reference_probe_image(form);
    put(image, address, block);
    put(reference, address, block);
    const runner_result_t run = run_probe(image, commands);
    const runner_result_t reference_run = run_probe(reference, commands);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_EQ(reference_run.status, 0) << reference_run.stderr_text;
    EXPECT_TRUE(run.out == reference_run.out);
    EXPECT_TRUE(run.spi == reference_run.spi);
    EXPECT_TRUE(reference_run.out == expected.out) << reference_run.out.size() << " bytes out";
    EXPECT_TRUE(reference_run.spi == expected.spi) << reference_run.spi.size() << " SPI bytes";
}

INSTANTIATE_TEST_SUITE_P(Target, BlockForm,
                         testing::Values(form_t::zero_run, form_t::huffman, form_t::plain),
                         [](const testing::TestParamInfo<form_t> &info) {
                             std::string name = form_name(info.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A tree of 255 records placed so that the 64 KiB line falls inside it at every offset of a
// record: between two entries, and between an entry's number and its flag.
TEST(TargetLibrary, WalksHuffmanRecordsThatStraddleThe64KiBLine)
{
    bytes_t source(4000);
    std::mt19937 random(17);
    for (std::uint8_t &b : source)
        b = static_cast<std::uint8_t>(random());
    const bytes_t block = host_block(form_t::huffman, source);
    ASSERT_EQ(block[6], 255);   // one inner node fewer than byte values
    // The records start at address + 8; record 100 then lies at 0xFFFC .. 0xFFFF + k.
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t address = 0x10000 - 8 - 4 * 100 - k;
        SCOPED_TRACE(address);
        bytes_t image = probe_image(form_t::huffman);
        put(image, address, block);
        const runner_result_t run = run_probe(image, every_read(address));
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(run.out == repeated(read_report(source), 5));
    }
}

struct malformed_t {
    const char *name;
    std::uint32_t address;
    bytes_t block;
    std::uint32_t length;   // what zdata_open gives
    bytes_t bytes;          // what comes out before the block ends
};

// Malformed blocks, with what the library documents for them.
std::vector<malformed_t> malformed_cases()
{
    return {
        // The body runs into the end of flash, which ends the block there.
        {"zero-run body past the end", 0x1FFFC, {0x0A, 0x00, 0x41, 0x42}, 10, {0x41, 0x42}},
        // A pair's zero in the last byte of flash comes out; its count would lie behind it.
        {"zero-run pair at the end", 0x1FFFC, {0x0A, 0x00, 0x41, 0x00}, 10, {0x41, 0x00}},
        {"length field at the last byte", 0x1FFFF, {0x05}, 0, {}},
        {"Huffman header past the end", 0x1FFF8, {0xFF, 0xFF, 0x05, 0, 0, 0, 10, 9}, 0, {}},
        {"Huffman root that is no record", 0x14000,
         {0xFF, 0xFF, 0x04, 0, 0, 0, 0x01, 0x01, 0x41, 0x00, 0x42, 0x00, 0xFF}, 4,
         {0, 0, 0, 0}},
        // Record 1's bit-0 entry points at record 1 itself; its bit-1 entry at record 0,
        // whose leaves are 41 (bit 0) and 42 (bit 1). Such a tree is refused as a whole,
        // although the stream 10 11 ... never takes the loop.
        {"Huffman record that is not below its parent", 0x14000,
         {0xFF, 0xFF, 0x04, 0, 0, 0, 0x02, 0x01, 0x41, 0x00, 0x42, 0x00, 0x01, 0x01, 0x00,
          0x01, 0xB0},
         4, {0x00, 0x00, 0x00, 0x00}},
        // The same tree without the loop: record 1's bit-0 entry is the leaf 43.
        {"Huffman tree of two records", 0x14000,
         {0xFF, 0xFF, 0x04, 0, 0, 0, 0x02, 0x01, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x00,
          0x01, 0xB0},
         4, {0x41, 0x42, 0x43, 0x43}},
        // The records end exactly at the end of flash: no stream byte is left in front of it.
        {"Huffman records up to the end of flash", 0x1FFF4,
         {0xFF, 0xFF, 0x04, 0, 0, 0, 0x01, 0x00, 0x41, 0x00, 0x42, 0x00}, 0, {}},
        // Well-formed, with its one stream byte the last byte of flash.
        {"Huffman stream byte at the end of flash", 0x1FFF3,
         {0xFF, 0xFF, 0x03, 0, 0, 0, 0x01, 0x00, 0x42, 0x00, 0x41, 0x00, 0xC0}, 3,
         {0x41, 0x41, 0x42}},
        // The same with a length of 10: the byte's last five bits read as 42 (code 0), then
        // the stream reaches the end of flash, which ends the block.
        {"Huffman length past the end of flash", 0x1FFF3,
         {0xFF, 0xFF, 0x0A, 0, 0, 0, 0x01, 0x00, 0x42, 0x00, 0x41, 0x00, 0xC0}, 10,
         {0x41, 0x41, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}},
        // An older writer's block of one byte value: no inner node, the root is the leaf.
        {"Huffman tree of one leaf", 0x14000, {0xFF, 0xFF, 0x03, 0, 0, 0, 0x00, 0x37, 0x00}, 3,
         {0x37, 0x37, 0x37}},
    };
}

// What every_read reports for a block that opens with `length` and gives `bytes` before it
// ends: zdata_read_byte gives zeros from there up to the length.
bytes_t every_read_report(std::uint32_t length, const bytes_t &bytes)
{
    bytes_t all, padded = bytes;
    padded.resize(length, 0);
    for (int k = 0; k < 5; ++k) {
        append_u32(all, length);
        const bytes_t &out = k == 0 ? padded : bytes;
        all.insert(all.end(), out.begin(), out.end());
        all.push_back(0);
    }
    return all;
}

// A Huffman tree whose records cross the 64 KiB line, and the malformed blocks: the same
// through both.
TEST(TargetLibrary, AssemblyReadsOddBlocksAsTheReferenceLoops)
{
    for (const malformed_t &c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<probe_command_t> commands = every_read(c.address);
        commands.push_back({probe_op::read_varied, c.address, 1});
        bytes_t expected = every_read_report(c.length, c.bytes);
        append_u32(expected, c.length);
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        expected.push_back(0);
        expect_as_reference(form_t::zero_run, commands,
                            [&](bytes_t &image) { put(image, c.address, c.block); }, expected);
    }
    bytes_t source(2000);
    std::mt19937 random(31);
    for (std::uint8_t &b : source)
        b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : 0);
    const bytes_t block = host_block(form_t::huffman, source);
    const std::uint32_t address = 0x10000 - 8 - 4 * 50 - 2;
    expect_as_reference(form_t::huffman, mixed_reads(address),
                        [&](bytes_t &image) { put(image, address, block); },
                        mixed_report(source));
}

// The malformed blocks and a Huffman tree whose records cross the 64 KiB line, sent: the same
// through both, and the stream's end at the end of flash ends the send.
TEST(TargetLibrary, SendsOddBlocksAsTheReferenceLoops)
{
    for (const malformed_t &c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        expect_sends_as_reference(form_t::zero_run, c.address, c.length, c.bytes,
                                  [&](bytes_t &image) { put(image, c.address, c.block); });
    }
    bytes_t source(2000);
    std::mt19937 random(31);
    for (std::uint8_t &b : source)
        b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : 0);
    const bytes_t block = host_block(form_t::huffman, source);
    const std::uint32_t address = 0x10000 - 8 - 4 * 50 - 2;
    expect_sends_as_reference(form_t::huffman, address, static_cast<std::uint32_t>(source.size()),
                              source, [&](bytes_t &image) { put(image, address, block); });
}

TEST(TargetLibrary, ReadsMalformedBlocksWithinFlashAndWithoutEndlessWalks)
{
    for (const malformed_t &c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        bytes_t image = probe_image(form_t::zero_run);
        put(image, c.address, c.block);
        const runner_result_t run = run_probe(image, every_read(c.address));
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(run.out == every_read_report(c.length, c.bytes)) << run.out.size();
    }
}

// The directory as zarvik lays it out, written here from the format: four ids, one more
// entry of zeros, then the blocks.
TEST(TargetLibrary, FindsEveryIdOfTheDirectoryAndNothingElse)
{
    const std::uint32_t region = 0x14000;
    const std::vector<std::pair<std::string, bytes_t>> files = {
        {"main", make_configuration(3000, 1)},
        {"fpga", make_configuration(2000, 2)},
        {"cfg/", bytes_t{1, 2, 3}},
        {"dsp_", {}},
    };
    bytes_t image = probe_image(form_t::zero_run);
    std::uint32_t at = region + 8 * static_cast<std::uint32_t>(files.size() + 1);
    bytes_t directory;
    std::vector<std::uint32_t> addresses;
    for (const auto &[id, source] : files) {
        directory.insert(directory.end(), id.begin(), id.end());
        append_u32(directory, at);
        addresses.push_back(at);
        const bytes_t block = host_block(form_t::zero_run, source);
        put(image, at, block);
        at += static_cast<std::uint32_t>(block.size());
    }
    directory.resize(directory.size() + 8, 0);
    put(image, region, directory);

    std::vector<probe_command_t> commands;
    bytes_t expected;
    for (std::size_t k = 0; k < files.size(); ++k) {
        probe_command_t find{probe_op::find, region};
        std::memcpy(find.id.data(), files[k].first.data(), 4);
        commands.push_back(find);
        append_u32(expected, addresses[k]);
        commands.push_back({probe_op::read_bulk, addresses[k], 64});
        const bytes_t report = read_report(files[k].second);
        expected.insert(expected.end(), report.begin(), report.end());
    }
    for (const char *absent : {"mai\0", "MAIN", "fpg2", "\0\0\0\0"}) {
        probe_command_t find{probe_op::find, region};
        std::memcpy(find.id.data(), absent, 4);
        commands.push_back(find);
        append_u32(expected, 0);
    }
    commands.push_back({probe_op::main, region});
    append_u32(expected, addresses[0]);

    const runner_result_t run = run_probe(image, commands);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.out, expected);
}

// Where the region holds no directory, main is the block at the region itself and no id is
// found; so too for a directory whose shape is wrong.
TEST(TargetLibrary, TakesTheRegionItselfWhereNoDirectoryBeginsThere)
{
    struct region_case_t {
        const char *name;
        bytes_t bytes;
    };
    bytes_t directory = {'m', 'a', 'i', 'n', 0x18, 0x40, 0x01, 0x00, 'f', 'p', 'g', 'a',
                         0x20, 0x40, 0x01, 0x00};
    directory.resize(24, 0);
    bytes_t misplaced = directory;
    misplaced[4] = 0x20;   // block 0 would start behind the directory's zero entry
    bytes_t unterminated = directory;
    unterminated[16] = 'x';
    bytes_t one_entry = {'m', 'a', 'i', 'n', 0x10, 0x40, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // Block 0 behind a zero entry, but 28 bytes from the start: no whole number of entries.
    bytes_t odd_span = {'m', 'a', 'i', 'n', 0x1C, 0x40, 0x01, 0x00, 'f', 'p', 'g', 'a',
                        0x1C, 0x40, 0x01, 0x00, 'x', 'x', 'x', 'x'};
    odd_span.resize(28, 0);
    const std::vector<region_case_t> cases = {
        {"a single block", host_block(form_t::zero_run, {'m', 'a', 'i', 'n'})},
        {"block 0 not behind the zero entry", misplaced},
        {"no zero entry", unterminated},
        {"only one entry", one_entry},
        {"a span of three and a half entries", odd_span},
    };
    for (const region_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t image = probe_image(form_t::zero_run);
        put(image, 0x14000, c.bytes);
        probe_command_t find{probe_op::find, 0x14000};
        std::memcpy(find.id.data(), "main", 4);
        const runner_result_t run = run_probe(image, {{probe_op::main, 0x14000}, find});
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_EQ(run.out, (bytes_t{0x00, 0x40, 0x01, 0x00, 0, 0, 0, 0}));
    }
    // The well-formed directory these cases were made from is one.
    bytes_t image = probe_image(form_t::zero_run);
    put(image, 0x14000, directory);
    const runner_result_t run = run_probe(image, {{probe_op::main, 0x14000}});
    EXPECT_EQ(run.out, (bytes_t{0x18, 0x40, 0x01, 0x00}));
}

// A directory in the last bytes of flash: block 0 in the last two bytes is still a block, an
// entry that names the end of flash names none.
TEST(TargetLibrary, FindsADirectoryAtTheEndOfFlash)
{
    const std::uint32_t directory = 0x1FFE6;
    bytes_t bytes = {'m', 'a', 'i', 'n', 0xFE, 0xFF, 0x01, 0x00, 'f', 'a', 'r', '_',
                     0x00, 0x00, 0x02, 0x00};
    bytes.resize(24, 0);
    bytes.insert(bytes.end(), {0x00, 0x00});   // block 0: empty
    bytes_t image = probe_image(form_t::zero_run);
    put(image, directory, bytes);
    std::vector<probe_command_t> commands = {{probe_op::main, directory}};
    for (const char *id : {"main", "far_"}) {
        probe_command_t find{probe_op::find, directory};
        std::memcpy(find.id.data(), id, 4);
        commands.push_back(find);
    }
    const runner_result_t run = run_probe(image, commands);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.out, (bytes_t{0xFE, 0xFF, 0x01, 0x00, 0xFE, 0xFF, 0x01, 0x00, 0, 0, 0, 0}));
}

}  // namespace

namespace {

// Erased flash reads FF throughout: such a region has no main block, and such a block opens
// as empty, in either build, while headers that come close to it still read in full.
TEST(TargetLibrary, ErasedFlashHoldsNoBlock)
{
    const std::uint32_t region = 0x14000;
    for (const form_t form : {form_t::zero_run, form_t::plain}) {
        SCOPED_TRACE(form_name(form));
        bytes_t image = probe_image(form);   // FF wherever the firmware is not
        probe_command_t find{probe_op::find, region};
        std::memcpy(find.id.data(), "main", 4);
        const runner_result_t run =
            run_probe(image, {{probe_op::main, region},
                              find,
                              {probe_op::read_bytes, region},
                              {probe_op::read_bulk, region, 64},
                              {probe_op::read_bulk, 0x1FFF8, 64},   // the last eight bytes
                              {probe_op::read_bytes, 0}});           // what "none" opens
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        // Two addresses of 4 bytes, then four reads of length 0 with the one more byte or count.
        EXPECT_EQ(run.out, bytes_t(4 + 4 + 4 * 5, 0x00));
    }
}

// A directory whose third entry was never programmed, and whose last block was not either
// (a run cut off after the directory): the entries that are there still lead to their
// blocks, the erased entry to none, the erased block opens as empty.
TEST(TargetLibrary, ErasedEntryOrBlockInADirectory)
{
    const std::uint32_t region = 0x14000;
    const bytes_t first = make_configuration(1500, 4), second = {7, 0, 0, 9};
    bytes_t image = probe_image(form_t::zero_run);
    const std::uint32_t first_at = region + 8 * 5, second_at = first_at + 1000;
    const std::uint32_t erased_at = second_at + 100;
    bytes_t directory = {'m', 'a', 'i', 'n'};
    append_u32(directory, first_at);
    directory.insert(directory.end(), {'f', 'p', 'g', 'a'});
    append_u32(directory, second_at);
    directory.resize(directory.size() + 8, 0xFF);   // the erased entry
    directory.insert(directory.end(), {'d', 's', 'p', '_'});
    append_u32(directory, erased_at);
    directory.resize(directory.size() + 8, 0);
    put(image, region, directory);
    put(image, first_at, host_block(form_t::zero_run, first));
    put(image, second_at, host_block(form_t::zero_run, second));

    std::vector<probe_command_t> commands;
    bytes_t expected;
    const std::vector<std::pair<const char *, std::uint32_t>> ids = {
        {"main", first_at}, {"fpga", second_at}, {"\xFF\xFF\xFF\xFF", 0}, {"dsp_", erased_at}};
    for (const auto &[id, address] : ids) {
        probe_command_t find{probe_op::find, region};
        std::memcpy(find.id.data(), id, 4);
        commands.push_back(find);
        append_u32(expected, address);
    }
    commands.push_back({probe_op::main, region});
    append_u32(expected, first_at);
    const std::vector<std::pair<std::uint32_t, bytes_t>> blocks = {
        {first_at, first}, {second_at, second}, {erased_at, {}}};
    for (const auto &[address, source] : blocks) {
        commands.push_back({probe_op::read_bulk, address, 64});
        const bytes_t report = read_report(source);
        expected.insert(expected.end(), report.begin(), report.end());
    }
    const runner_result_t run = run_probe(image, commands);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.out, expected);
}

// Headers that share bytes with erased flash but are the host's own: a Huffman block of
// 65535 bytes over every byte value begins FF FF FF FF and has m 255, root 254; one of
// 131071 bytes begins FF FF FF FF as well. Both read in full and are main at the region.
TEST(TargetLibrary, HuffmanBlocksThatBeginLikeErasedFlashStillRead)
{
    std::mt19937 random(23);
    for (const std::size_t size : {std::size_t{65535}, std::size_t{131071}}) {
        SCOPED_TRACE(size);
        bytes_t source(size);
        for (std::uint8_t &b : source)
            b = static_cast<std::uint8_t>(random() % 16 == 0 ? random() : 0);
        const bytes_t block = host_block(form_t::huffman, source);
        ASSERT_EQ((bytes_t{block.begin(), block.begin() + 4}), (bytes_t{0xFF, 0xFF, 0xFF, 0xFF}));
        ASSERT_EQ(block[6], 255);
        ASSERT_EQ(block[7], 254);
        ASSERT_LE(0x14000 + block.size(), target_flash_size);
        bytes_t image = probe_image(form_t::huffman);
        put(image, 0x14000, block);
        const runner_result_t run =
            run_probe(image, {{probe_op::main, 0x14000}, {probe_op::read_bulk, 0x14000, 255}});
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        bytes_t expected{0x00, 0x40, 0x01, 0x00};
        const bytes_t report = read_report(source);
        expected.insert(expected.end(), report.begin(), report.end());
        EXPECT_TRUE(run.out == expected) << run.out.size();
    }
}

}  // namespace
