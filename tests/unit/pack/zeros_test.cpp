#include "pack/zeros.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug.h"
#include "scratch_dir.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes zeros(std::size_t count)
{
    return bytes(count, 0);
}

bytes joined(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes into a room of exactly `capacity` bytes, so that the sanitizer build sees any write
// behind it.
bytes packed(const bytes &source, std::size_t capacity = 4096)
{
    bytes room(capacity, 0xEE);
    const std::uint32_t size = pack_zeros(source, room);
    return bytes(room.begin(), room.begin() + size);
}

bytes stored(const bytes &source, std::size_t capacity = 4096)
{
    bytes room(capacity, 0xEE);
    const std::uint32_t size = store_unpacked(source, room);
    return bytes(room.begin(), room.begin() + size);
}

struct zero_run_case {
    const char *what;
    bytes source;
    bytes block;
};

const std::vector<zero_run_case> zero_run_cases = {
    {"empty", {}, {0x00, 0x00}},
    {"a run inside", {0x05, 0x00, 0x00, 0x07}, {0x04, 0x00, 0x05, 0x00, 0x01, 0x07}},
    {"no zero bytes", {0x11, 0x22, 0x33}, {0x03, 0x00, 0x11, 0x22, 0x33}},
    {"a single zero costs two bytes", {0x01, 0x00, 0x02}, {0x03, 0x00, 0x01, 0x00, 0x00, 0x02}},
    {"leading zero", {0x00, 0x09}, {0x02, 0x00, 0x00, 0x00, 0x09}},
    {"256 zeros", zeros(256), {0x00, 0x01, 0x00, 0xFF}},
    {"257 zeros", zeros(257), {0x01, 0x01, 0x00, 0xFF, 0x00, 0x00}},
    {"513 zeros", zeros(513), {0x01, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
    {"600 zeros", zeros(600), {0x58, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x57}},
    {"zeros apart never share a pair", {0x00, 0x09, 0x00},
     {0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00}},
    {"runs around data", joined(joined(zeros(300), {0xFF, 0x01}), zeros(2)),
     {0x30, 0x01, 0x00, 0xFF, 0x00, 0x2B, 0xFF, 0x01, 0x00, 0x01}},
};

TEST(PackZeros, WritesTheZeroRunForm)
{
    for (const zero_run_case &c : zero_run_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(packed(c.source), c.block);
    }
}

TEST(StoreUnpacked, WritesTheSourceBehindItsLength)
{
    EXPECT_EQ(stored({}), (bytes{0x00, 0x00}));
    EXPECT_EQ(stored({0x05, 0x00, 0x00, 0x07}), (bytes{0x04, 0x00, 0x05, 0x00, 0x00, 0x07}));

    bytes source(0x1234, 0x5A);
    const bytes block = stored(source, 0x2000);
    ASSERT_EQ(block.size(), 0x1236u);
    EXPECT_EQ(block[0], 0x34);
    EXPECT_EQ(block[1], 0x12);
    EXPECT_EQ(bytes(block.begin() + 2, block.end()), source);
}

// Both forms must end strictly before the end of their room.
TEST(PackZeros, BlockMustBeSmallerThanItsRoom)
{
    EXPECT_EQ(packed({1, 2, 3, 0, 0, 4, 5}, 10).size(), 9u);
    EXPECT_EXIT(packed({1, 2, 3, 4, 5, 6, 7, 8}, 10), testing::ExitedWithCode(1),
                exactly("Packed array does not fit into memory\n"));
    // The pair that would reach the end is refused before it is written.
    EXPECT_EXIT(packed({1, 2, 3, 4, 5, 6, 0}, 10), testing::ExitedWithCode(1),
                exactly("Packed array does not fit into memory\n"));
    // Zeros that only raise a pair's count take no room.
    EXPECT_EQ(packed(joined({1, 2, 3, 4, 5, 0}, zeros(255)), 10).size(), 9u);
    for (const std::size_t tiny : {0u, 1u, 2u})
        EXPECT_EXIT(packed({}, tiny), testing::ExitedWithCode(1),
                    exactly("Packed array does not fit into memory\n"));
}

TEST(StoreUnpacked, BlockMustBeSmallerThanItsRoom)
{
    EXPECT_EQ(stored({1, 0, 3, 4, 5, 6, 7}, 10).size(), 9u);
    EXPECT_EXIT(stored({1, 0, 3, 4, 5, 6, 7, 8}, 10), testing::ExitedWithCode(1),
                exactly("Nonpacked array does not fit into memory\n"));
    for (const std::size_t tiny : {0u, 1u, 2u})
        EXPECT_EXIT(stored({}, tiny), testing::ExitedWithCode(1),
                    exactly("Nonpacked array does not fit into memory\n"));
}

struct dump_case {
    int level;
    bytes source;
    std::string printed;
};

std::string nine_values(std::size_t count)
{
    std::string text;
    for (std::size_t k = 0; k < count; ++k)
        text += "  9,";
    return text;
}

TEST(PackZeros, DumpsTheBlockFromDebugLevelTwo)
{
    const std::vector<dump_case> cases = {
        {0, {5, 7, 2}, ""},
        {1, {5, 7, 2}, ""},
        {2, {5, 7, 2}, "  3,  0,\n  5,  7,  2,\n"},
        {3, {5, 7, 2}, "  3,  0,\n  5,  7,  2,\n"},
        // 66 bytes to a line; one more line end follows the last byte in any case.
        {2, bytes(67, 9), " 67,  0,\n" + nine_values(66) + "\n  9,\n"},
        {2, bytes(66, 9), " 66,  0,\n" + nine_values(66) + "\n\n"},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE(c.level);
        debug = c.level;
        testing::internal::CaptureStdout();
        packed(c.source);
        const std::string printed = testing::internal::GetCapturedStdout();
        debug = 0;
        EXPECT_EQ(printed, c.printed);
    }
}

}  // namespace
