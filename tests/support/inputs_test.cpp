// The test inputs: the same bytes for the same seed, whatever the length asked for, and
// S-record text that the reference reader takes back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "inputs.h"
#include "reference_image.h"

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(Inputs, ConfigurationDataKeepsItsPrefixAndItsEnds)
{
    const std::vector<std::uint8_t> shorter = make_configuration(1000, 5);
    const std::vector<std::uint8_t> longer = make_configuration(5000, 5);
    ASSERT_EQ(shorter.size(), 1000u);
    ASSERT_EQ(longer.size(), 5000u);
    // The last 16 bytes of the shorter data are its closing FF bytes, where the longer data still
    // has frames, so they are left out of the comparison.
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end() - 16, longer.begin()));
    EXPECT_EQ(std::count(shorter.end() - 16, shorter.end(), 0xFF), 16);
    EXPECT_EQ(std::count(shorter.begin(), shorter.begin() + 16, 0xFF), 16);
    EXPECT_EQ(shorter[16], 0x6A);
}

TEST(Inputs, CodeIsTheSameForOneSeedWhateverItsLength)
{
    const std::vector<std::uint8_t> shorter = make_code(1000, 9);
    const std::vector<std::uint8_t> longer = make_code(4000, 9);
    // Unlike the configuration data, code has no closing part, so the whole shorter vector must
    // match.
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
    EXPECT_NE(make_code(1000, 10), shorter);
}

TEST(Inputs, MakeSrecReadsBack)
{
    bytes data(100);
    for (std::size_t k = 0; k < data.size(); k++)
        data[k] = static_cast<std::uint8_t>(k * 3 + 1);
    // An address above 0xFFFF needs the third address byte of the S2 records, and 100 bytes end in
    // a short record of 4.
    const std::string text = make_srec(0x1F000, data);
    EXPECT_EQ(text.substr(0, 17), "S00600004844521B\n");
    bytes image(reference_flash_size, 0);
    // The expected result is the address just past the last byte loaded.
    EXPECT_EQ(reference_load_srec(text, image), 0x1F000u + 100);
    EXPECT_EQ(bytes(image.begin() + 0x1F000, image.begin() + 0x1F000 + 100), data);
    // Without data only the header and the end record remain; 03+00+00 gives the checksum FC.
    EXPECT_EQ(make_srec(0, {}), "S00600004844521B\nS9030000FC\n");
}

}  // namespace
