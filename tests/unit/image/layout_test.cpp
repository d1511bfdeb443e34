#include "image/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pack/huffman.h"
#include "pack/unpack.h"
#include "pack/zeros.h"
#include "inputs.h"
#include "scratch_dir.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::string ttf_text(const bytes &data)
{
    std::string text;
    for (std::size_t k = 0; k < data.size(); ++k) {
        text += std::to_string(data[k]);
        text += (k % 20 == 19) ? ",\n" : ",";
    }
    return text;
}

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

bytes image_bytes(const flash_image_t &image, std::size_t from, std::size_t count)
{
    return bytes(image.begin() + from, image.begin() + from + count);
}

// 100 stretches of 10 nonzero bytes and 40 zeros: 5000 bytes that pack to 1202.
bytes five_thousand()
{
    bytes data;
    for (int stretch = 0; stretch < 100; ++stretch) {
        for (std::uint8_t k = 1; k <= 10; ++k)
            data.push_back(k);
        data.insert(data.end(), 40, 0x00);
    }
    return data;
}

bytes without_zeros(std::size_t count)
{
    bytes data;
    for (std::size_t k = 0; k < count; ++k)
        data.push_back(static_cast<std::uint8_t>(k % 255 + 1));
    return data;
}

// TTF files are named relative to the scratch directory, as on a command line: the directory
// identifiers come from the names as given.
struct Layout : testing::Test {
    scratch_dir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    std::unique_ptr<flash_image_t> image = std::make_unique<flash_image_t>();

    void SetUp() override { std::filesystem::current_path(dir.path); }
    void TearDown() override { std::filesystem::current_path(previous); }

    void write_ttf(const std::string &name, const bytes &data) { dir.write(name, ttf_text(data)); }

    // Runs place_ttf_data and returns what it printed on stdout.
    std::string place(std::int32_t code_end, std::int32_t ttf_address,
                      const std::vector<const char *> &files, pack_form form,
                      std::int32_t &data_end)
    {
        testing::internal::CaptureStdout();
        data_end = place_ttf_data(*image, code_end, ttf_address, files, form);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Layout, DirectoryExample)
{
    write_ttf("a.ttf", five_thousand());
    write_ttf("fpga2.ttf", without_zeros(800));
    std::int32_t data_end = 0;

    const std::string printed =
        place(0x3000, 0x14000, {"a.ttf", "fpga2.ttf"}, pack_form::zero_run, data_end);

    EXPECT_EQ(printed, ", 0x14018-0x144c9 (pack 5000 to 1200 bytes), 0x144ca-0x147eb (unpacked)");
    EXPECT_EQ(data_end, 0x147ec);
    EXPECT_EQ(image_bytes(*image, 0x14000, 24),
              (bytes{0x6D, 0x61, 0x69, 0x6E, 0x18, 0x40, 0x01, 0x00,
                     0x66, 0x70, 0x67, 0x61, 0xCA, 0x44, 0x01, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(image_bytes(*image, 0x14018, 4), (bytes{0x88, 0x13, 0x01, 0x02}));
    EXPECT_EQ(image_bytes(*image, 0x144ca, 3), (bytes{0x20, 0x03, 0x01}));
    EXPECT_EQ(image_bytes(*image, 0, 0x14000), bytes(0x14000, 0x00));
}

TEST_F(Layout, BlocksFollowTheDirectoryWithoutGaps)
{
    const std::vector<bytes> sources = {make_configuration(9000, 11), make_configuration(4000, 12),
                                        make_configuration(300, 13)};
    write_ttf("main.ttf", sources[0]);
    write_ttf("fpga2.ttf", sources[1]);
    write_ttf("cfg/boot.ttf", sources[2]);
    std::int32_t data_end = 0;

    place(0x800, 0x1000, {"main.ttf", "fpga2.ttf", "cfg/boot.ttf"}, pack_form::huffman,
          data_end);

    std::uint32_t address = 0x1000 + 32;
    const char *ids[] = {"main", "fpga", "cfg/"};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        bytes block(sources[k].size() + 2048);
        block.resize(pack_huffman(sources[k], block));
        const bytes entry = image_bytes(*image, 0x1000 + 8 * k, 8);
        EXPECT_EQ(std::string(entry.begin(), entry.begin() + 4), ids[k]);
        EXPECT_EQ(bytes(entry.begin() + 4, entry.end()),
                  (bytes{static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address >> 16), 0x00}));
        EXPECT_EQ(image_bytes(*image, address, block.size()), block);
        address += static_cast<std::uint32_t>(block.size());
    }
    EXPECT_EQ(image_bytes(*image, 0x1000 + 24, 8), bytes(8, 0x00));
    EXPECT_EQ(data_end, static_cast<std::int32_t>(address));
}

TEST_F(Layout, AnyNumberOfFilesGetsAFullDirectory)
{
    std::vector<std::string> names;
    for (int k = 0; k < 300; ++k) {
        names.push_back("file" + std::to_string(1000 + k) + ".ttf");
        write_ttf(names.back(), {static_cast<std::uint8_t>(k % 255 + 1)});
    }
    std::vector<const char *> files;
    for (const std::string &name : names)
        files.push_back(name.c_str());
    std::int32_t data_end = 0;

    place(0, 0x8000, files, pack_form::zero_run, data_end);

    const std::uint32_t first_block = 0x8000 + 8 * 301;
    EXPECT_EQ(data_end, static_cast<std::int32_t>(first_block + 3 * 300));
    const bytes last = image_bytes(*image, 0x8000 + 8 * 299, 16);
    const std::uint32_t last_block = first_block + 3 * 299;
    EXPECT_EQ(last, (bytes{'f', 'i', 'l', 'e', static_cast<std::uint8_t>(last_block),
                           static_cast<std::uint8_t>(last_block >> 8), 0x00, 0x00,
                           0, 0, 0, 0, 0, 0, 0, 0}));
}

struct single_file_case {
    const char *what;
    pack_form form;
    bytes source;
    std::string printed;
};

// One file: no directory, the block directly at the address; the self-check passes silently
// in every form.
TEST_F(Layout, OneFileReportsItsBlock)
{
    const std::vector<single_file_case> cases = {
        {"zero-run without zeros", pack_form::zero_run, without_zeros(800),
         ", 0x14000-0x14321 (unpacked)"},
        {"zero-run, empty", pack_form::zero_run, {}, ", 0x14000-0x14001 (unpacked)"},
        // Four zeros pack to one pair: a block as long as its file, nothing saved.
        {"zero-run, as long as its file", pack_form::zero_run, bytes(4, 0x00),
         ", 0x14000-0x14003 (unpacked)"},
        {"plain with zeros", pack_form::plain, five_thousand(), ", 0x14000-0x15389 (unpacked)"},
        {"plain, empty", pack_form::plain, {}, ", 0x14000-0x14001 (unpacked)"},
        {"Huffman, empty", pack_form::huffman, {}, ", 0x14000-0x14008 (unpacked)"},
        {"Huffman, one value, short", pack_form::huffman, bytes(5, 0x07),
         ", 0x14000-0x1400c (unpacked)"},
        {"Huffman, one value", pack_form::huffman, bytes(1000, 0x07),
         ", 0x14000-0x14088 (pack 1000 to 135 bytes)"},
    };
    for (const single_file_case &c : cases) {
        SCOPED_TRACE(c.what);
        image->fill(0);
        write_ttf("data.ttf", c.source);
        std::int32_t data_end = 0;

        EXPECT_EQ(place(0x2000, 0x14000, {"data.ttf"}, c.form, data_end), c.printed);

        const std::size_t size = static_cast<std::size_t>(data_end - 0x14000);
        const bytes first_word =
            c.form == pack_form::huffman
                ? bytes{0xFF, 0xFF}
                : bytes{static_cast<std::uint8_t>(c.source.size()),
                        static_cast<std::uint8_t>(c.source.size() >> 8)};
        EXPECT_EQ(image_bytes(*image, 0x14000, 2), first_word);
        EXPECT_EQ(image_bytes(*image, 0, 0x14000), bytes(0x14000, 0x00));
        EXPECT_EQ(image_bytes(*image, 0x14000 + size, 16), bytes(16, 0x00));
    }
}

TEST_F(Layout, PacksLargeFilesInEveryForm)
{
    write_ttf("big.ttf", make_configuration(65534, 21));
    write_ttf("huge.ttf", make_configuration(100000, 22));
    std::int32_t data_end = 0;

    EXPECT_EQ(place(0, 0, {"big.ttf"}, pack_form::plain, data_end), ", 0-0xffff (unpacked)");
    const std::string printed = place(0, 0, {"huge.ttf"}, pack_form::huffman, data_end);
    EXPECT_EQ(printed.rfind(", 0-" + hex(static_cast<std::uint32_t>(data_end - 1)) +
                                " (pack 100000 to ", 0),
              0u);
    EXPECT_EQ(printed.find('\n'), std::string::npos);
}

// A zero-run or plain block of 255, 511 or 65279 bytes starts FF 00, FF 01 or FF FE: only the
// first byte is that of the Huffman mark, and the block must still be read as what it is, by
// the self-check and by any reader of the image.
TEST_F(Layout, LengthsWhoseLowByteIsFFAreNotTakenForHuffman)
{
    for (const pack_form form : {pack_form::zero_run, pack_form::plain}) {
        for (const std::size_t length : {255u, 511u, 65279u}) {
            SCOPED_TRACE(std::to_string(length) + (form == pack_form::plain ? " plain" : " zero-run"));
            const bytes source = make_configuration(length, static_cast<std::uint32_t>(length));
            write_ttf("data.ttf", source);
            image->fill(0);
            std::int32_t data_end = 0;
            const std::string printed = place(0, 0, {"data.ttf"}, form, data_end);
            EXPECT_EQ(printed.find('\n'), std::string::npos) << printed;
            EXPECT_EQ(image_bytes(*image, 0, 2), (bytes{0xFF, static_cast<std::uint8_t>(length >> 8)}));

            unpack_t reader{};
            const std::span<const std::uint8_t> block(image->data(), static_cast<std::size_t>(data_end));
            const std::uint32_t read_length = form == pack_form::plain ? unpack_init_plain(reader, block)
                                                                       : unpack_init(reader, block);
            ASSERT_EQ(read_length, length);
            bytes read_back;
            for (std::uint32_t k = 0; k < read_length; k++)
                read_back.push_back(unpack_byte(reader));
            EXPECT_TRUE(read_back == source);
        }
    }
}

TEST_F(Layout, AddressAtCodeEndIsAccepted)
{
    write_ttf("data.ttf", {1, 2, 3});
    std::int32_t data_end = 0;
    EXPECT_EQ(place(0x14000, 0x14000, {"data.ttf"}, pack_form::zero_run, data_end),
              ", 0x14000-0x14004 (unpacked)");
    EXPECT_EQ(data_end, 0x14005);
}

struct refused_case {
    const char *what;
    std::int32_t code_end;
    std::int32_t ttf_address;
    std::size_t file_count;
    std::string message;
};

// None of these files exists: an address that passes the checks ends on opening the first.
TEST_F(Layout, RefusesAddressesWithoutRoom)
{
    const std::vector<refused_case> cases = {
        {"below code_end", 0x14001, 0x14000, 1,
         " -- Main TTF data can't start at address 0x14000\n"},
        {"negative", 0, -256, 2, " -- Main TTF data can't start at address 0xffffff00\n"},
        {"at the end of the image", 0x3000, 0x20000, 1,
         " -- No room for TTF data at address 0x20000\n"},
        {"directory up to the end", 0x3000, 0x1FF00, 31,
         " -- No room for TTF data at address 0x1ff00\n"},
        {"directory just inside: the first file is opened", 0x3000, 0x1FF00, 30,
         "\n-- absent/file.ttf: No such file or directory\n"},
        {"far behind the image", 0x3000, 0x7FFFFF00, 2,
         " -- No room for TTF data at address 0x7fffff00\n"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<const char *> files(c.file_count, "absent/file.ttf");
        EXPECT_EXIT(place_ttf_data(*image, c.code_end, c.ttf_address, files, pack_form::zero_run),
                    testing::ExitedWithCode(1), exactly(c.message));
    }
}

TEST_F(Layout, RefusesBlocksThatDoNotFit)
{
    write_ttf("data.ttf", without_zeros(300));
    for (const pack_form form : {pack_form::zero_run, pack_form::plain}) {
        EXPECT_EXIT(place_ttf_data(*image, 0, 0x1FF00, std::vector<const char *>{"data.ttf"},
                                   form),
                    testing::ExitedWithCode(1),
                    exactly(form == pack_form::plain
                                ? "Nonpacked array does not fit into memory\n"
                                : "Packed array does not fit into memory\n"));
    }

    // A Huffman block may end exactly at the end of the image; the next one has no room left.
    bytes block(4096);
    const std::uint32_t size = pack_huffman(without_zeros(300), block);
    const auto address = static_cast<std::int32_t>(flash_image_size - 24 - size);
    EXPECT_EXIT(place_ttf_data(*image, 0, address,
                               std::vector<const char *>{"data.ttf", "data.ttf"},
                               pack_form::huffman),
                testing::ExitedWithCode(1),
                exactly("Packed Huffman header does not fit into memory\n"));
}

TEST_F(Layout, RefusesTooMuchDataForOneBlock)
{
    write_ttf("over.ttf", make_configuration(65535, 31));
    for (const pack_form form : {pack_form::zero_run, pack_form::plain}) {
        EXPECT_EXIT(place_ttf_data(*image, 0, 0, std::vector<const char *>{"over.ttf"}, form),
                    testing::ExitedWithCode(1),
                    exactly("over.ttf: too much TTF data for one block (65535 bytes, at most "
                            "65534)\n"));
    }
    std::string flood;
    for (std::size_t k = 0; k <= ttf_data_size; ++k)
        flood += "0,";
    dir.write("flood.ttf", flood);
    EXPECT_EXIT(place_ttf_data(*image, 0, 0, std::vector<const char *>{"flood.ttf"},
                               pack_form::huffman),
                testing::ExitedWithCode(1),
                exactly("flood.ttf: too much TTF data (more than 131072 bytes)\n"));
}

// The self-check on a deliberately corrupted block, as the layout runs it on each new block.
struct CheckBlock : testing::Test {
    bytes source = make_configuration(2000, 41);
    bytes block;

    void SetUp() override
    {
        block.resize(source.size() + 3);
        block.resize(store_unpacked(source, block));
    }

    // Flips `count` body bytes and returns the reports they must give, in order.
    std::vector<std::string> corrupt(std::size_t count)
    {
        std::vector<std::string> reports;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t j = 100 + 37 * k;
            block[2 + j] = static_cast<std::uint8_t>(source[j] ^ 0x5A);
            char report[64];
            std::snprintf(report, sizeof report, "\n%zu: ttf=%3d, unpacked=%3d", j, source[j],
                          block[2 + j]);
            reports.push_back(report);
        }
        return reports;
    }
};

std::string joined(const std::vector<std::string> &reports, std::size_t count)
{
    std::string text;
    for (std::size_t k = 0; k < count; ++k)
        text += reports[k];
    return text;
}

TEST_F(CheckBlock, PassesAnIntactBlockSilently)
{
    testing::internal::CaptureStdout();
    check_block(block, source, pack_form::plain);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CheckBlock, ReportsUpToTenDifferencesAndGoesOn)
{
    const std::vector<std::string> reports = corrupt(10);
    testing::internal::CaptureStdout();
    check_block(block, source, pack_form::plain);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), joined(reports, 10));
}

TEST_F(CheckBlock, EndsRightAfterTheEleventhDifference)
{
    const std::vector<std::string> reports = corrupt(12);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);   // the reports go to stdout
            check_block(block, source, pack_form::plain);
        },
        testing::ExitedWithCode(1), exactly(joined(reports, 11)));
}

TEST_F(CheckBlock, EndsWhenTheLengthDisagrees)
{
    block[0] ^= 1;
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            check_block(block, source, pack_form::plain);
        },
        testing::ExitedWithCode(1), exactly("\n-- block holds 2001 bytes instead of 2000\n"));
}

}  // namespace
