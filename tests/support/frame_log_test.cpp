#include <gtest/gtest.h>

#include "frame_log.h"

namespace {

const std::string log_text =
    "12 host->sim seq=1 01 CMD_SIGN_ON\n"
    "15 sim->host seq=1 01 00 08 41 56 52 49 53 50 5f 32 CMD_SIGN_ON\n"
    "20 host->sim garbage 00 ff\n"
    "31 line closed\n"
    "40 host->sim seq=2 13 00 02 c1 0a 40 4c 20 00 00 ab cd CMD_PROGRAM_FLASH_ISP held\n"
    "41 sim->host seq=2  unknown\n";

TEST(FrameLog, ParsesFrameLinesAndLeavesTheRestOut)
{
    const std::vector<logged_frame_t> frames = parse_frame_log(log_text);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].us, 12);
    EXPECT_TRUE(frames[0].from_host);
    EXPECT_EQ(frames[0].body, std::vector<std::uint8_t>{0x01});
    EXPECT_FALSE(frames[1].from_host);
    EXPECT_EQ(frames[1].body.size(), 11u);
    EXPECT_EQ(frames[2].body.back(), 0xCD);
    EXPECT_TRUE(frames[3].body.empty());

    EXPECT_EQ(find_frame(frames, 0, true, {0x13, 0x00}), 2u);
    EXPECT_EQ(find_frame(frames, 0, false, {}), 1u);
    EXPECT_EQ(find_frame(frames, 3, true, {}), frames.size());
}

TEST(FrameLog, LoggedBodiesAreTheHexOfOneDirection)
{
    EXPECT_EQ(logged_bodies(log_text, "host->sim"),
              (std::vector<std::string>{"01", "13 00 02 c1 0a 40 4c 20 00 00 ab cd"}));
    EXPECT_EQ(logged_bodies(log_text, "sim->host"),
              (std::vector<std::string>{"01 00 08 41 56 52 49 53 50 5f 32", ""}));
    EXPECT_TRUE(logged_bodies(log_text, "sideways").empty());
}

TEST(FrameLog, TextTailKeepsTheLastLines)
{
    EXPECT_EQ(text_tail("a\nb\nc\n", 2), "b\nc\n");
    EXPECT_EQ(text_tail("a\nb\nc", 2), "b\nc");
    EXPECT_EQ(text_tail("a\nb\n", 5), "a\nb\n");
    EXPECT_EQ(text_tail("", 3), "");
}

}  // namespace
