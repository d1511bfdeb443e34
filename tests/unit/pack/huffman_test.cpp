#include "pack/huffman.h"

#include <gtest/gtest.h>

#include <vector>

#include "scratch_dir.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Packs into a room of exactly `capacity` bytes, so that the sanitizer build sees any write
// behind it.
bytes packed(const bytes &source, std::size_t capacity = 4096)
{
    bytes room(capacity, 0xEE);
    const std::uint32_t size = pack_huffman(source, room);
    return bytes(room.begin(), room.begin() + size);
}

bytes five_five_three()
{
    bytes source(5, 0x41);
    source.insert(source.end(), 5, 0x42);
    source.insert(source.end(), 3, 0x43);
    return source;
}

struct huffman_case {
    const char *what;
    bytes source;
    bytes block;
};

const std::vector<huffman_case> huffman_cases = {
    {"two values", {0x41, 0x41, 0x42},
     {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42, 0x00, 0x41, 0x00, 0xC0}},
    // 0x43 displaces 0x41 as the smallest while 0x41 and 0x42 tie, so 0x42 stays second.
    {"three values, a tie", five_five_three(),
     {0xFF, 0xFF, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x01, 0x43, 0x00, 0x42, 0x00, 0x41, 0x00, 0x00,
      0x01, 0x07, 0xFF, 0x50}},
    {"empty", {}, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}},
    {"one value", bytes(5, 0x07),
     {0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}},
    {"one value, zero", bytes(3, 0x00),
     {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    {"one value, 17 one-bit codes", bytes(17, 0xC3),
     {0xFF, 0xFF, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

TEST(PackHuffman, WritesTheTreeAndTheCodes)
{
    for (const huffman_case &c : huffman_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(packed(c.source), c.block);
    }
}

TEST(PackHuffman, AllByteValuesGiveTheLargestTree)
{
    bytes source;
    for (int value = 0; value < 256; ++value)
        source.push_back(static_cast<std::uint8_t>(value));

    const bytes block = packed(source);

    EXPECT_EQ(block[6], 255);   // inner nodes
    EXPECT_EQ(block[7], 254);   // the root is the last record
    // Equal counts give every value an 8-bit code: a 1028-byte header and 256 stream bytes.
    EXPECT_EQ(block.size(), 1028u + 256u);
}

TEST(PackHuffman, LengthFieldHoldsMoreThanSixteenBits)
{
    bytes source(70000, 0x00);
    source[12345] = 0x99;
    const bytes block = packed(source, 16384);
    EXPECT_EQ(bytes(block.begin() + 2, block.begin() + 6), (bytes{0x70, 0x11, 0x01, 0x00}));
}

// The block may fill its room exactly; the header is tested before anything is written.
TEST(PackHuffman, BlockMayFillItsRoomExactly)
{
    EXPECT_EQ(packed(five_five_three(), 19).size(), 19u);
    EXPECT_EQ(packed({}, 9).size(), 9u);
    for (const std::size_t capacity : {18u, 16u})
        EXPECT_EXIT(packed(five_five_three(), capacity), testing::ExitedWithCode(1),
                    exactly("Packed Huffman array does not fit into memory\n"));
    EXPECT_EXIT(packed({}, 8), testing::ExitedWithCode(1),
                exactly("Packed Huffman array does not fit into memory\n"));
    for (const std::size_t capacity : {15u, 0u})
        EXPECT_EXIT(packed(five_five_three(), capacity), testing::ExitedWithCode(1),
                    exactly("Packed Huffman header does not fit into memory\n"));
}

}  // namespace
