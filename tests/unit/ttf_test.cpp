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
    {"space before a comma stops", "1 ,2", {1}},
    {"two commas stop", "1,,2", {1}},
    {"low 8 bits", "255,256,-1,300", {0xFF, 0x00, 0xFF, 0x2C}},
    {"sign", "+5,-0,-128", {5, 0, 0x80}},
    {"sign without digit stops", "7,- 5", {7}},
    {"leading text gives nothing", "Altera configuration\n1,2,3\n", {}},
    {"letters behind a number", "12abc,13", {12}},
    {"hexadecimal form", "0x10,5", {0}},
    {"beyond 32 bits: low 8 bits of the value", "4294967297,-4294967553,99999999999999999999",
     {0x01, 0xFF, 0xFF}},
};

TEST(ReadTtf, ReadsNumbersUntilTheFirstThingThatIsNone)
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
