#include "pack/unpack.h"

#include <gtest/gtest.h>

#include <vector>

#include "pack/huffman.h"
#include "pack/zeros.h"
#include "inputs.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes read_all(unpack_t &reader, std::uint32_t length)
{
    bytes out;
    for (std::uint32_t k = 0; k < length; ++k)
        out.push_back(unpack_byte(reader));
    return out;
}

struct read_case {
    const char *what;
    bytes block;
    bytes source;
};

const std::vector<read_case> zero_run_reads = {
    {"pair inside", {0x04, 0x00, 0x05, 0x00, 0x01, 0x07}, {0x05, 0x00, 0x00, 0x07}},
    {"600 zeros", {0x58, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x57}, bytes(600, 0x00)},
    {"empty", {0x00, 0x00}, {}},
    {"plain block without zeros", {0x03, 0x00, 0x10, 0x20, 0x30}, {0x10, 0x20, 0x30}},
};

TEST(Unpack, ReadsZeroRunBlocksAndStopsAtTheirEnd)
{
    for (const read_case &c : zero_run_reads) {
        SCOPED_TRACE(c.what);
        bytes view = c.block;
        view.push_back(0xEE);   // a byte behind the block that must not be fetched
        unpack_t reader{};
        const std::uint32_t length = unpack_init(reader, view);
        ASSERT_EQ(length, c.source.size());
        EXPECT_EQ(read_all(reader, length), c.source);
        EXPECT_EQ(reader.next.data(), view.data() + c.block.size());
    }
}

TEST(Unpack, ReadsTheHuffmanExample)
{
    const bytes block = {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x42, 0x00, 0x41, 0x00, 0xC0};
    unpack_t reader{};
    ASSERT_EQ(unpack_init(reader, block), 3u);
    EXPECT_EQ(reader.nodes, 1);
    EXPECT_EQ(reader.root, 0);
    EXPECT_EQ(read_all(reader, 3), (bytes{0x41, 0x41, 0x42}));
    EXPECT_EQ(reader.next.data(), block.data() + block.size());
}

// The plain and zero-run forms look alike; only the caller knows which one it wrote.
TEST(Unpack, PlainModeReturnsBytesAsStored)
{
    const bytes block = {0x04, 0x00, 0x05, 0x00, 0x01, 0x07};
    unpack_t reader{};
    ASSERT_EQ(unpack_init_plain(reader, block), 4u);
    EXPECT_EQ(read_all(reader, 4), (bytes{0x05, 0x00, 0x01, 0x07}));

    ASSERT_EQ(unpack_init(reader, block), 4u);
    EXPECT_EQ(read_all(reader, 4), (bytes{0x05, 0x00, 0x00, 0x07}));

    // A Huffman block stays a Huffman block in plain mode.
    const bytes huffman = {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x42, 0x00, 0x41, 0x00, 0xC0};
    ASSERT_EQ(unpack_init_plain(reader, huffman), 3u);
    EXPECT_EQ(read_all(reader, 3), (bytes{0x41, 0x41, 0x42}));
}

// Broken blocks: nothing is read outside the view and every call returns.
TEST(Unpack, BrokenBlocksStayInsideTheirView)
{
    const std::vector<read_case> cases = {
        {"zero-run body cut short", {0x05, 0x00, 0x01}, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {"pair count cut off", {0x03, 0x00, 0x00}, {0x00, 0x00, 0x00}},
        {"length cut off", {0x02}, {0x00, 0x00}},
        {"Huffman records cut off", {0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x41},
         {0x00, 0x00}},
        {"child record outside the header",
         {0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x01, 0x41, 0x00, 0x7F},
         {0x00, 0x41}},
        {"root outside the header",
         {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x01, 0x09, 0x42, 0x00, 0x41, 0x00, 0xC0},
         {0x00}},
        {"tree with a loop",
         {0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00},
         {0x00, 0x00}},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        unpack_t reader{};
        const std::uint32_t length = unpack_init(reader, c.block);
        ASSERT_EQ(length, c.source.size());
        EXPECT_EQ(read_all(reader, length), c.source);
    }
}

enum class form { zero_run, plain, huffman };

struct round_trip_case {
    const char *what;
    form written;
    bytes source;
};

bytes all_values_shuffled()
{
    bytes data = make_configuration(3000, 7);
    for (std::size_t k = 0; k < data.size(); k += 11)
        data[k] = static_cast<std::uint8_t>(k * 37);
    return data;
}

TEST(Unpack, EveryFormRoundTrips)
{
    const std::vector<round_trip_case> cases = {
        {"zero-run, configuration data", form::zero_run, make_configuration(20000, 1)},
        {"zero-run, only zeros", form::zero_run, bytes(1000, 0x00)},
        {"zero-run, empty", form::zero_run, {}},
        {"plain, configuration data with zeros", form::plain, make_configuration(20000, 2)},
        {"plain, empty", form::plain, {}},
        {"Huffman, configuration data", form::huffman, make_configuration(20000, 3)},
        {"Huffman, many values", form::huffman, all_values_shuffled()},
        {"Huffman, more than 65534 bytes", form::huffman, make_configuration(70000, 4)},
        {"Huffman, one value", form::huffman, bytes(999, 0x5A)},
        {"Huffman, one value zero", form::huffman, bytes(64, 0x00)},
        {"Huffman, one byte", form::huffman, {0xC3}},
        {"Huffman, empty", form::huffman, {}},
    };
    for (const round_trip_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The block, followed by bytes that must not be fetched.
        bytes room(c.source.size() + 2048, 0xEE);
        std::uint32_t size = 0;
        unpack_t reader{};
        std::uint32_t length = 0;
        switch (c.written) {
        case form::zero_run:
            size = pack_zeros(c.source, room);
            length = unpack_init(reader, room);
            break;
        case form::plain:
            size = store_unpacked(c.source, room);
            length = unpack_init_plain(reader, room);
            break;
        case form::huffman:
            size = pack_huffman(c.source, room);
            length = unpack_init(reader, room);
            break;
        }
        ASSERT_EQ(length, c.source.size());
        EXPECT_TRUE(read_all(reader, length) == c.source);
        // An empty Huffman stream is one byte 00 that no call needs.
        const std::size_t fetched =
            c.written == form::huffman && c.source.empty() ? size - 1 : size;
        EXPECT_EQ(reader.next.data(), room.data() + fetched);
    }
}

}  // namespace
