#include "run/record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/platform/clock.h"
#include "run/crc32.h"

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// zlib's own check value, and a CRC carried on over two pieces.
TEST(RecordCrc32, IsZlibsCrc32)
{
    EXPECT_EQ(crc32_update(0, bytes_of("")), 0u);
    EXPECT_EQ(crc32_update(0, bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(crc32_update(crc32_update(0, bytes_of("12345")), bytes_of("6789")), 0xCBF43926u);
}

TEST(RecordTime, IsUtcIso8601WithMilliseconds)
{
    const struct {
        std::int64_t unix_ms;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400123, "2000-02-29T00:00:00.123Z"},
        {1798960690999, "2027-01-03T07:18:10.999Z"},
        {4102444799000, "2099-12-31T23:59:59.000Z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(record_time(c.unix_ms), c.text) << c.unix_ms;
}

// The image's checksum covers the record's ranges in order, nothing else of the flash: not
// the directory in front of the blocks, nor an odd block's pad byte behind one.
TEST(RecordCrc32, CoversTheRecordsRangesInOrder)
{
    auto image = std::make_unique<flash_image_t>();
    image->fill(0xAA);
    const std::string code = "12345";
    std::copy(code.begin(), code.end(), image->begin());
    std::copy_n("67", 2, image->begin() + 0x14020);
    std::copy_n("89", 2, image->begin() + 0x14080);
    run_state_t run;
    run.code_end = 5;
    EXPECT_EQ(image_crc32(*image, run), crc32_update(0, bytes_of(code)));
    run.ttf_files = {"main.ttf", "fpga.ttf"};
    run.data_end = 0x14082;
    run.blocks = {{0x14020, 9, 2}, {0x14080, 9, 2}};
    EXPECT_EQ(image_crc32(*image, run), 0xCBF43926u);
}

// A run that ended before its options were used: what it had, nothing invented.
TEST(RecordText, HoldsOnlyWhatTheRunReached)
{
    run_state_t run;
    run.start_unix_ms = 1798960690123;
    run.start_clock = 1000;
    run.device_name = "/dev/ttyUSB0";
    const std::string text =
        record_text(run, {1000 + 2500 * clock_ticks_per_ms, 1, "-- bad", nullptr});
    EXPECT_EQ(text, "{\"zarvik\": \"1.4\", \"start\": \"2027-01-03T07:18:10.123Z\", "
                    "\"seconds\": 2.500, \"port\": \"/dev/ttyUSB0\", \"mode\": \"write\", "
                    "\"status\": 1, \"message\": \"-- bad\"}\n");
}

// Names come from the command line and may hold any byte: the line stays one JSON line.
TEST(RecordText, EscapesEveryStringItWrites)
{
    run_state_t run;
    const std::string port = std::string("a\"b\\c\nd\te\x01") + "\xe9";
    run.device_name = port.c_str();
    run.write_mode = false;
    const std::string text = record_text(run, {0, -1, "x\"y", "SIGINT"});
    EXPECT_NE(text.find(R"("port": "a\"b\\c\u000ad\u0009e\u0001\u00e9")"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("message": "x\"y", "stopped": "SIGINT"})"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"status\""), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
