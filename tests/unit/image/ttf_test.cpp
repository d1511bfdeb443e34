#include "image/ttf.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

struct ttf_case {
    const char *what;
    std::string text;
    std::vector<std::uint8_t> bytes;
};

const std::vector<ttf_case> ttf_cases = {
    {"empty file", "", {}},
    {"white space only", " \t\r\n\n  ", {}},
    {"commas", "1,2,3", {1, 2, 3}},
    {"comma and space", "1, 2, 3", {1, 2, 3}},
    {"white space alone", "1 2\t3", {1, 2, 3}},
    {"over several lines", "1,\n2,\r\n\r\n3\n", {1, 2, 3}},
    {"comma behind the last number", "1,2,3,", {1, 2, 3}},
    {"comma and white space behind the last number", "1,2,3,\r\n\t \n", {1, 2, 3}},
    {"comma and line end", "1,\r\n2,\n3", {1, 2, 3}},
    {"the ends of the range", "255,-1,-128,0,127", {0xFF, 0xFF, 0x80, 0x00, 0x7F}},
    {"sign", "+5,-0,+255", {5, 0, 0xFF}},
    {"leading zeros", "007,0255,-0128", {7, 0xFF, 0x80}},
    {"no line end at the end", "1,2,3", {1, 2, 3}},
    // DOS-era tools end a text file with 0x1A: as its last byte it is no text.
    {"0x1A as the last byte", "1,2,3,\r\n\x1a", {1, 2, 3}},
    {"0x1A right behind the last number", "1,2,3\x1a", {1, 2, 3}},
};

TEST(ReadTtf, ReadsEveryShapeOfNumberList)
{
    const scratch_dir dir;
    for (const ttf_case &c : ttf_cases) {
        SCOPED_TRACE(c.what);
        std::array<std::uint8_t, 16> buffer{};
        const std::string path = dir.write("data.ttf", c.text);

        const std::int32_t count = read_ttf(path.c_str(), buffer);

        ASSERT_EQ(count, static_cast<std::int32_t>(c.bytes.size()));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + count), c.bytes);
    }
}

// Text that is no number, or a number that is no byte, refuses the whole file: nothing is cut
// off and nothing changed.
TEST(ReadTtf, RefusesTextAndNumbersOutsideAByte)
{
    const struct {
        const char *what;
        std::string text;
        std::string message;   // behind "<path>:"
    } cases[] = {
        {"space before a comma", "1 ,2", "1: not a TTF number: ,2\n"},
        {"two commas", "1,,2", "1: not a TTF number: ,2\n"},
        {"two commas at the end", "1,2,,\n", "1: not a TTF number: ,\n"},
        {"a comma alone", " ,", "1: not a TTF number: ,\n"},
        {"sign without digit", "7,- 5", "1: not a TTF number: - 5\n"},
        {"sign at the end", "7,-", "1: not a TTF number: -\n"},
        {"a sign behind a number", "1-2", "1: not a TTF number: -2\n"},
        {"leading text", "Altera configuration data\n1,2,3\n", "1: not a TTF number: Altera configuration\n"},
        {"letters behind a number", "12abc,13", "1: not a TTF number: abc,13\n"},
        {"hexadecimal form", "0x10,5", "1: not a TTF number: x10,5\n"},
        {"text shown to its line end", "1,\n2,\n3,x\r\n4\n", "3: not a TTF number: x\n"},
        {"lines counted in LFs, CR LF and blank ones too", "1,\r\n\r\n\n2,;3", "4: not a TTF number: ;3\n"},
        {"a stray letter at the end", "1,2,3,\nx", "2: not a TTF number: x\n"},
        {"a NUL", std::string("1,\0", 3), "1: not a TTF number: \\x00\n"},
        // Quoted text reaches no terminal as control sequences.
        {"escape sequences", "1,\x1b[2J\x1b]0;TITLE\x07,2", "1: not a TTF number: \\x1b[2J\\x1b]0;TITLE\\x07,2\n"},
        {"DEL, high bytes and a tab", "7\t\x7f\xc3\xa9", "1: not a TTF number: \\x7f\\xc3\\xa9\n"},
        {"the 20 bytes are counted before they are shown", "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18",
         "1: not a TTF number: \\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x0b\\x0c\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\n"},
        // A 0x1A inside the file is text, as the last byte it ends the file.
        {"0x1A in the middle", "1,2,\x1a" "3,4\n", "1: not a TTF number: \\x1a3,4\n"},
        {"0x1A behind the last line end", "1,2\n\x1a\n", "2: not a TTF number: \\x1a\n"},
        {"256", "1,256", "1: not a byte: 256\n"},
        {"300", "1,2,300,4", "1: not a byte: 300\n"},
        {"-129", "-129", "1: not a byte: -129\n"},
        {"+256", "\n\n+256,", "3: not a byte: +256\n"},
        {"beyond 32 bits", "4294967297", "1: not a byte: 4294967297\n"},
        {"beyond 64 bits", "-99999999999999999999", "1: not a byte: -99999999999999999999\n"},
    };
    const scratch_dir dir;
    std::array<std::uint8_t, 16> buffer{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("data.ttf", c.text);
        EXPECT_EXIT(read_ttf(path.c_str(), buffer), testing::ExitedWithCode(1),
                    exactly(path + ":" + c.message));
    }
}

TEST(ReadTtf, TouchesNothingBehindTheBytesRead)
{
    const scratch_dir dir;
    std::array<std::uint8_t, 6> buffer{};
    ASSERT_EQ(read_ttf(dir.write("long.ttf", "1,2,3,4,5").c_str(), buffer), 5);
    ASSERT_EQ(read_ttf(dir.write("short.ttf", "9,8").c_str(), buffer), 2);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 6>{9, 8, 3, 4, 5, 0}));
}

TEST(ReadTtf, FillsTheBufferExactlyButRefusesOneNumberMore)
{
    const scratch_dir dir;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(read_ttf(dir.write("full.ttf", "1,2,3,4,\n").c_str(), buffer), 4);

    const std::string path = dir.write("over.ttf", "1,2,3,4,5");
    EXPECT_EXIT(read_ttf(path.c_str(), buffer), testing::ExitedWithCode(1),
                exactly(path + ": too much TTF data (more than 4 bytes)\n"));
}

TEST(ReadTtf, MissingFileGivesTheSystemsReason)
{
    const scratch_dir dir;
    std::array<std::uint8_t, 4> buffer{};
    const std::string path = (dir.path / "absent.ttf").string();
    EXPECT_EXIT(read_ttf(path.c_str(), buffer), testing::ExitedWithCode(1),
                exactly("\n-- " + path + ": No such file or directory\n"));
}

TEST(ReadTtf, UnreadableFileIsNotTakenForAnEmptyOne)
{
    const scratch_dir dir;
    std::array<std::uint8_t, 4> buffer{};
    const std::string path = dir.path.string();
    EXPECT_EXIT(read_ttf(path.c_str(), buffer), testing::ExitedWithCode(1),
                exactly("\n-- " + path + ": " + directory_open_reason + "\n"));
}

}  // namespace
