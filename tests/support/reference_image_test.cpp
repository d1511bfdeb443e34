// The reference image against literal examples of the formats: if the reference were wrong,
// the end-to-end tests would expect the wrong flash.
#include <gtest/gtest.h>

#include <filesystem>

#include "files.h"
#include "reference_image.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes repeated(std::size_t count, std::uint8_t value)
{
    return bytes(count, value);
}

bytes joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(ReferenceBlocks, ZeroRunExamples)
{
    const struct {
        const char *name;
        bytes source, block;
    } cases[] = {
        {"empty", {}, {0x00, 0x00}},
        {"two zeros inside", {0x05, 0x00, 0x00, 0x07}, {0x04, 0x00, 0x05, 0x00, 0x01, 0x07}},
        {"one zero costs two bytes", {0x01, 0x00, 0x02}, {0x03, 0x00, 0x01, 0x00, 0x00, 0x02}},
        {"256 zeros", repeated(256, 0), {0x00, 0x01, 0x00, 0xFF}},
        {"257 zeros", repeated(257, 0), {0x01, 0x01, 0x00, 0xFF, 0x00, 0x00}},
        {"513 zeros", repeated(513, 0), {0x01, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {"600 zeros", repeated(600, 0), {0x58, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x57}},
        {"zeros apart never share a pair", {0x00, 0x09, 0x00},
         {0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reference_zero_run_block(c.source), c.block);
        EXPECT_EQ(reference_block(block_form::zero_run, c.source), c.block);
    }
}

TEST(ReferenceBlocks, PlainIsTheLengthAndTheSource)
{
    EXPECT_EQ(reference_plain_block(bytes{}), (bytes{0x00, 0x00}));
    const bytes source = joined({repeated(300, 0x00), {0x07}});
    EXPECT_EQ(reference_block(block_form::plain, source), joined({{0x2D, 0x01}, source}));
    // Without zeros the zero-run block is the plain one.
    EXPECT_EQ(reference_zero_run_block(bytes{1, 2, 3}), reference_plain_block(bytes{1, 2, 3}));
}

TEST(ReferenceBlocks, HuffmanExamples)
{
    const struct {
        const char *name;
        bytes source, block;
    } cases[] = {
        {"two values",
         {0x41, 0x41, 0x42},
         {0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42, 0x00, 0x41, 0x00, 0xC0}},
        // When 0x43 displaces 0x41 as first, 0x41 and 0x42 have equal counts: 0x42 stays
        // second, so the first node joins 0x43 and 0x42.
        {"a tie kept as found",
         joined({repeated(5, 0x41), repeated(5, 0x42), repeated(3, 0x43)}),
         {0xFF, 0xFF, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x01, 0x43, 0x00, 0x42, 0x00, 0x41, 0x00,
          0x00, 0x01, 0x07, 0xFF, 0x50}},
        {"empty", {}, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}},
        {"one value", repeated(5, 0x07), {0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reference_huffman_block(c.source), c.block);
        EXPECT_EQ(reference_block(block_form::huffman, c.source), c.block);
    }
}

TEST(ReferenceBlocks, HuffmanOfEveryByteValueHas255InnerNodes)
{
    bytes source(256);
    for (std::size_t k = 0; k < source.size(); k++)
        source[k] = static_cast<std::uint8_t>(k);
    const bytes block = reference_huffman_block(source);
    ASSERT_GT(block.size(), 1028u);
    EXPECT_EQ(block[6], 255);
    EXPECT_EQ(block[7], 254);   // the root is the last node made, record 254
    // 256 equally likely values: eight bits each.
    EXPECT_EQ(block.size(), 1028u + 256u);
}

TEST(ReferenceSrec, LoadsRecordsAsTheFormatSays)
{
    const struct {
        const char *name;
        std::string text;
        std::uint32_t code_end;
        std::uint32_t at;
        bytes data;
    } cases[] = {
        {"S1, lower-case digits, wrong checksum", "S1061000aabbcc00\n", 0x1003, 0x1000,
         {0xAA, 0xBB, 0xCC}},
        {"S2 and S3", "S2060100001122FF\nS30700010010334400\n", 0x10012, 0x10000, {0x11, 0x22}},
        {"blank lines with CR LF", "\r\n\nS104000055FF\r\n\r\n", 1, 0, {0x55}},
        {"records out of order, the later wins", "S1050010AABBFF\nS1040011CCFF\nS1040000DDFF\n",
         0x12, 0x10, {0xAA, 0xCC}},
        {"no data still raises the end", "S1031234FF\n", 0x1234, 0x1234, {}},
        {"reading ends at S9", "S1040000EEFF\nS9030000FC\nnot a record\n", 1, 0, {0xEE}},
        {"S0 and S5 skipped", "S00600004844521B\nS5030001FB\n", 0, 0, {}},
        {"the last loadable byte", "S20501FFFE77FF\n", 0x1FFFF, 0x1FFFE, {0x77}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes image(reference_flash_size, 0);
        EXPECT_EQ(reference_load_srec(c.text, image), c.code_end);
        EXPECT_EQ(bytes(image.begin() + c.at, image.begin() + c.at + static_cast<std::ptrdiff_t>(c.data.size())),
                  c.data);
    }
}

TEST(ReferenceSrec, RefusesWhatZarvikRefuses)
{
    const char *const cases[] = {
        "S20601FFFE7788FF\n",   // the last data byte would fall on 0x1FFFF
        "S30DFFFFFFF0000000000000000000FF\n",   // beyond 2^32, without wrapping
        "  \n",
        "s1040000EEFF\n",
        "S1zz0000EEFF\n",
        "S1040000EXFF\n",   // a data digit that is not hexadecimal
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        bytes image(reference_flash_size, 0);
        EXPECT_THROW(reference_load_srec(text, image), std::runtime_error);
    }
}

TEST(ReferenceTtf, ReadsNumbersSeparatedByCommasOrWhiteSpace)
{
    const struct {
        const char *text;
        bytes values;
    } cases[] = {
        {"1,2,3", {1, 2, 3}},
        {"1, 2, 3,", {1, 2, 3}},
        {" 1\n2\t3\r\n", {1, 2, 3}},
        {"255,-1,-128,+7,", {0xFF, 0xFF, 0x80, 7}},
        {"", {}},
        {" \r\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reference_ttf_bytes(c.text), c.values);
    }
}

TEST(ReferenceTtf, RefusesWhatZarvikRefuses)
{
    for (const char *text : {"1 ,2", "1,,2", "256", "-129", "300,1", "title\n1,2", "12abc,3", "0x10", "-,1", "1-2", "1,2,x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(reference_ttf_bytes(text), std::runtime_error);
    }
}

TEST(ReferenceImage, DirectoryExample)
{
    // Code up to 0x3000, then a.ttf of 5000 bytes that packs to 1202 and fpga2.ttf of 800
    // bytes without zeros (802 bytes in the zero-run form).
    const std::string dir = make_temp_dir();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    write_file("code.sre", make_srec(0x2FFF, {0x99}));
    std::string a;
    for (int k = 0; k < 5000; k++)
        a += k < 1170 ? "1," : "0,";
    write_file("a.ttf", a);
    std::string fpga;
    for (int k = 0; k < 800; k++)
        fpga += std::to_string(k % 255 + 1) + ",";
    write_file("fpga2.ttf", fpga);

    const reference_image_t r = reference_image("code.sre", {"a.ttf", "fpga2.ttf"}, block_form::zero_run);
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(r.code_end, 0x3000u);
    EXPECT_EQ(r.ttf_address, 0x14000);
    const bytes directory(r.image.begin() + 0x14000, r.image.begin() + 0x14018);
    EXPECT_EQ(directory, (bytes{0x6D, 0x61, 0x69, 0x6E, 0x18, 0x40, 0x01, 0x00,
                                0x66, 0x70, 0x67, 0x61, 0xCA, 0x44, 0x01, 0x00,
                                0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.image[0x14018], 0x88);   // 5000 = 0x1388
    EXPECT_EQ(r.image[0x14019], 0x13);
    EXPECT_EQ(r.image[0x144CA], 0x20);   // 800 = 0x320
    EXPECT_EQ(r.image[0x144CB], 0x03);
    EXPECT_EQ(r.data_end, 0x147EC);
    EXPECT_EQ(r.image[0x2FFF], 0x99);
}

TEST(ReferenceImage, OneFileHasNoDirectoryAndCodeMustEndBeforeTheData)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3}));
    write_file(dir + "/one.ttf", "5,0,0,7");
    const reference_image_t r =
        reference_image(dir + "/code.sre", {dir + "/one.ttf"}, block_form::zero_run, 0x1000);
    EXPECT_EQ(bytes(r.image.begin() + 0x1000, r.image.begin() + 0x1006),
              (bytes{0x04, 0x00, 0x05, 0x00, 0x01, 0x07}));
    EXPECT_EQ(r.data_end, 0x1006);
    EXPECT_EQ(r.code_end, 3u);

    const reference_image_t none = reference_image(dir + "/code.sre", {}, block_form::huffman);
    EXPECT_EQ(none.data_end, none.ttf_address);

    write_file(dir + "/high.sre", make_srec(0x14000, {1}));
    EXPECT_THROW(reference_image(dir + "/high.sre", {dir + "/one.ttf"}, block_form::plain),
                 std::runtime_error);
    // Data right behind the code is accepted.
    write_file(dir + "/page.sre", make_srec(0x2FF, {1}));
    EXPECT_NO_THROW(reference_image(dir + "/page.sre", {dir + "/one.ttf"}, block_form::plain, 0x300));
    std::filesystem::remove_all(dir);
}

}  // namespace
