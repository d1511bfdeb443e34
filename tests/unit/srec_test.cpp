#include "image/srec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace {

constexpr std::uint8_t untouched = 0xA5;

struct segment {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

std::string hex_bytes(std::size_t count, std::uint8_t first)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        const auto value = static_cast<std::uint8_t>(first + k);
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> counting(std::size_t count, std::uint8_t first)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < count; ++k)
        bytes.push_back(static_cast<std::uint8_t>(first + k));
    return bytes;
}

// An S1 record at 0x0100 with byte count 0x7D: 254 characters, the longest that fits a piece.
const std::string longest_record = "S17D0100" + hex_bytes(122, 1) + "00";

struct good_case {
    const char *what;
    std::string text;
    std::uint32_t code_end;
    std::vector<segment> loaded;   // everything else must stay untouched
};

const std::vector<good_case> good_cases = {
    {"empty file", "", 0, {}},
    {"header and end only", "S00F000068656C6C6F202020202000003C\nS9030000FC\n", 0, {}},
    {"blank lines and CR LF", "\r\nS1050010AABB00\r\n\n\r\nS1050012CCDD00\r\n", 0x14,
     {{0x10, {0xAA, 0xBB, 0xCC, 0xDD}}}},
    {"lower-case digits in every field", "S10a00000102030405060aff\nS1070a1bab0cde0f00\n", 0x0A1F,
     {{0x0000, {1, 2, 3, 4, 5, 6, 0x0A}}, {0x0A1B, {0xAB, 0x0C, 0xDE, 0x0F}}}},
    {"wrong checksum", "S1050010AABB77\n", 0x12, {{0x10, {0xAA, 0xBB}}}},
    {"stops at S9", "S1050010AABB00\nS9030000FC\nS1050020CCDD00\nnot a record\n", 0x12,
     {{0x10, {0xAA, 0xBB}}}},
    {"stops at S8", "S1050010AABB00\nS804000000FB\nS1050020CCDD00\n", 0x12,
     {{0x10, {0xAA, 0xBB}}}},
    {"stops at S7", "S1050010AABB00\nS70500000000FA\ns\n", 0x12, {{0x10, {0xAA, 0xBB}}}},
    {"no end record, no final line end", "S1050010AABB00\nS1050020CCDD00", 0x22,
     {{0x10, {0xAA, 0xBB}}, {0x20, {0xCC, 0xDD}}}},
    {"other types skipped whatever they hold", "S503zz\nS0FFjunk\nS603\x01\x02\nS1050010AABB00\n",
     0x12, {{0x10, {0xAA, 0xBB}}}},
    {"out of order", "S1050100AABB00\nS1050010CCDD00\n", 0x102,
     {{0x100, {0xAA, 0xBB}}, {0x10, {0xCC, 0xDD}}}},
    {"overlapping: later bytes win", "S1070010AABBCCDD00\nS1050011EEFF00\n", 0x14,
     {{0x10, {0xAA, 0xEE, 0xFF, 0xDD}}}},
    {"record without data raises code_end", "S1051000AABB00\nS1031234B6\n", 0x1234,
     {{0x1000, {0xAA, 0xBB}}}},
    {"S2 ending at 0x1FFFF", "S20501FFFEAB00\n", 0x1FFFF, {{0x1FFFE, {0xAB}}}},
    {"S3 record", "S30700010000112200\n", 0x10002, {{0x10000, {0x11, 0x22}}}},
    {"255 characters read whole", longest_record + "0\nS1050400AABB00\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
    {"255 characters and CR LF", longest_record + "0\r\nS1050400AABB00\r\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
    {"CR of CR LF at the end of a piece", longest_record + "\r\nS1050400AABB00\r\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
};

TEST(ReadSrec, LoadsRecordsAndLeavesTheRestUntouched)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    for (const good_case &c : good_cases) {
        SCOPED_TRACE(c.what);
        image->fill(untouched);
        const std::string path = dir.write("code.sre", c.text);

        EXPECT_EQ(read_srec(path.c_str(), *image), c.code_end);

        flash_image_t expected;
        expected.fill(untouched);
        for (const segment &s : c.loaded)
            std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + s.address);
        EXPECT_TRUE(*image == expected);
    }
}

struct bad_case {
    const char *what;
    std::string text;
    std::string message;   // behind "<path>: "
};

const std::vector<bad_case> bad_cases = {
    {"line of spaces", "S1050010AABB00\n   \n", "bad file format\n"},
    {"lower-case record mark", "s1050010AABB00\n", "bad file format\n"},
    {"text behind blank lines", "\n\r\nhello\n", "bad file format\n"},
    {"byte count not hexadecimal", "S5zz0000\n", "bad record: S5zz0000\n\n"},
    {"byte count half hexadecimal", "S00G0000\n", "bad record: S00G0000\n\n"},
    {"line too short for a count", "S1\n", "bad record: S1\n\n"},
    {"CR dropped from the line shown", "S0x1\r\n", "bad record: S0x1\n\n"},
    {"data digits behind the line end", "S1050010AA\n", "bad record: S1050010AA\n\n"},
    {"count below the address bytes + 1", "S1020010\n", "bad record: S1020010\n\n"},
    {"count 0 in S1", "S1000010FF\n", "bad record: S1000010FF\n\n"},
    {"count 4 in S3", "S30400010000FF\n", "bad record: S30400010000FF\n\n"},
    {"one byte past 0x1FFFE", "S20601FFFEABCD00\n", "address too large: S20601FFFEABCD00\n\n"},
    {"end address does not wrap", "S325FFFFFFF0" + hex_bytes(32, 0) + "00\n",
     "address too large: S325FFFFFFF0" + hex_bytes(32, 0) + "00\n\n"},
    {"256 characters: the rest of the line is a piece of its own",
     "S17E0100" + hex_bytes(123, 1) + "00\n", "bad file format\n"},
};

TEST(ReadSrec, RefusesMalformedFilesWithStatusOne)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    for (const bad_case &c : bad_cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("code.sre", c.text);
        EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                    exactly(path + ": " + c.message));
    }
}

TEST(ReadSrec, MissingFileGivesTheSystemsReason)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    const std::string path = (dir.path / "absent.sre").string();
    EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                exactly("\n-- " + path + ": No such file or directory\n"));
}

TEST(ReadSrec, UnreadableFileIsNotTakenForAnEmptyOne)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    const std::string path = dir.path.string();
    EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                exactly("\n-- " + path + ": " + directory_open_reason + "\n"));
}

}  // namespace
