#include <gtest/gtest.h>

#include "frames.h"

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(Frames, EncodeLaysTheFrameOutByteByByte)
{
    // CMD_SIGN_ON as the first frame of a session.
    EXPECT_EQ(frame_encode(1, bytes{0x01}), (bytes{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x01, 0x14}));
    EXPECT_EQ(frame_encode(0xFF, bytes{}), (bytes{0x1B, 0xFF, 0x00, 0x00, 0x0E, 0xEA}));
    const bytes body(300, 0x55);
    const bytes frame = frame_encode(7, body);
    ASSERT_EQ(frame.size(), 306u);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x2C);
    std::uint8_t sum = 0;
    for (const std::uint8_t b : frame)
        sum ^= b;
    EXPECT_EQ(sum, 0);
}

TEST(Frames, DecodeTakesOneFrameAndFlagsItsChecksum)
{
    const bytes frame = frame_encode(9, bytes{0x03, 0x00, 0x02});
    bytes line = frame;
    line.push_back(0x1B);   // the start of something more
    const std::optional<decoded_frame_t> got = frame_decode(line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sequence, 9);
    EXPECT_EQ(got->body, (bytes{0x03, 0x00, 0x02}));
    EXPECT_TRUE(got->checksum_ok);
    EXPECT_EQ(got->size, frame.size());

    bytes bad = frame;
    bad.back() ^= 0x40;
    ASSERT_TRUE(frame_decode(bad).has_value());
    EXPECT_FALSE(frame_decode(bad)->checksum_ok);

    const bytes cases[] = {
        {},
        bytes(frame.begin(), frame.end() - 1),            // no checksum yet
        {0x1C, 0x01, 0x00, 0x01, 0x0E, 0x01, 0x15},       // no MESSAGE_START
        {0x1B, 0x01, 0x00, 0x01, 0x0F, 0x01, 0x14},       // no TOKEN
    };
    for (const bytes &c : cases)
        EXPECT_FALSE(frame_decode(c).has_value());
}

TEST(Frames, FramesDecodeStopsAtTheFirstByteThatStartsNoFrame)
{
    bytes line = frame_encode(1, bytes{0x01});
    const bytes second = frame_encode(2, bytes{0x02, 0x00});
    line.insert(line.end(), second.begin(), second.end());
    line.insert(line.end(), {0x00, 0x1B});
    const bytes third = frame_encode(3, bytes{0x03});
    line.insert(line.end(), third.begin(), third.end());
    const std::vector<decoded_frame_t> frames = frames_decode(line);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].body, bytes{0x01});
    EXPECT_EQ(frames[1].sequence, 2);
}

}  // namespace
