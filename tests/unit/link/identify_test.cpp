/*
 * Checks how three signature bytes become a device description, with one table of signatures and
 * expected values driving two tests per row. One goes through avr_identify, which fills the device
 * in the link record and prints a note when debug is set; the other asks find_device directly and
 * checks how the match was made. The expected fuse layout and lock bits are not in the rows but
 * derived from the device name by two helpers. A last test identifies two devices in turn with the
 * same record.
 */
#include <gtest/gtest.h>

#include <string>

#include "debug.h"
#include "devices/device_table.h"
#include "link/identify.h"
#include "link/avr.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One signature and what it must give. An empty note means the signature is listed and nothing is
// printed; otherwise the note's opening words also tell the lookup test which kind of match to
// expect, so its wording matters beyond the printed text.
struct device_case {
    std::uint8_t vendor, family, part;   // signature bytes 0, 1, 2
    std::string name;
    std::uint32_t flash_size;
    std::uint16_t page_size;
    std::uint16_t write_delay;
    std::uint8_t have_fuses;
    std::string note;                    // printed with -D
};

// The fuse option names are the ATmega128's bits; the ATmega64 has the same layout, and an
// unknown or assumed part is never taken for either.
bool has_atmega128_fuse_layout(const device_case &c)
{
    // The comparison is by exact name, so relatives such as ATmega1280 or ATmega640 must come back
    // with the flag false. A further part with this layout has to be added here as well as in the
    // device table.
    return c.name == "ATmega128" || c.name == "ATmega64";
}

// The ATmega103's lock layout (bits 2:1) is that of the ATmega103, the ATmega603, the oldest
// ATmega103 parts and a protected chip, which is taken for an ATmega103.
std::uint8_t lock_bits_of(const device_case &c)
{
    // The name is a std::string, so == compares the text and not the pointers.
    for (const char *name : {"ATmega103", "ATmega603", "Old ATmega103", "Protected"})
        if (c.name == name)
            return 0x06;
    // The mask 0x03 is bits 1:0 and covers the rest, the "Unknown" rows included, whatever part
    // they assume: an unknown part of family 0x97 gets 0x03 as the ATmega128 does.
    return 0x03;
}

void PrintTo(const device_case &c, std::ostream *os)
{
    *os << c.name;
}

// The rows cover listed parts, one or more unlisted part numbers in each family from 0x90 to 0x98,
// and families outside that range. Listing a new part in the device table can turn an "Unknown"
// row into a named one: a part 0x09 in family 0x92, for instance, would need that row changed and
// another free number chosen. In family 0x01 only vendor 0 with part 2 means a protected chip;
// changing either one gives "Old ATmega103". In the notes a zero is written plain, as printf's %#x
// does, so part 0 reads "0" and part 5 "0x5".
const device_case cases[] = {
    {0x1E, 0x93, 0x07, "ATmega8", 0x1F00, 64, 5, 1, ""},
    {0x00, 0x93, 0x07, "ATmega8", 0x1F00, 64, 5, 1, ""},   // vendor counts only in family 1
    {0x1E, 0x90, 0x01, "AT90s1200", 0x400, 0, 5, 1, ""},
    {0x1E, 0x90, 0x04, "ATtiny11", 0x400, 0, 5, 1, ""},
    {0x1E, 0x90, 0x05, "ATtiny12", 0x400, 0, 5, 1, ""},
    {0x1E, 0x90, 0x06, "ATtiny15", 0x400, 0, 5, 1, ""},
    {0x1E, 0x90, 0x07, "ATtiny13", 0x400, 32, 5, 1, ""},
    {0x1E, 0x91, 0x01, "AT90s2313", 0x800, 0, 5, 1, ""},
    {0x1E, 0x91, 0x02, "AT90s2323", 0x800, 0, 5, 1, ""},
    {0x1E, 0x91, 0x03, "AT90s2343", 0x800, 0, 5, 1, ""},
    {0x1E, 0x91, 0x06, "ATtiny22", 0x800, 0, 5, 1, ""},
    {0x1E, 0x91, 0x07, "ATtiny28", 0x800, 0, 5, 1, ""},
    {0x1E, 0x91, 0x08, "ATtiny25", 0x800, 32, 5, 1, ""},
    {0x1E, 0x91, 0x09, "ATtiny26", 0x800, 32, 5, 1, ""},
    {0x1E, 0x91, 0x0A, "ATtiny2313", 0x800, 32, 5, 1, ""},
    {0x1E, 0x91, 0x0B, "ATtiny24", 0x800, 32, 5, 1, ""},
    {0x1E, 0x91, 0x0C, "ATtiny261", 0x800, 32, 5, 1, ""},
    {0x1E, 0x92, 0x01, "AT90s4414", 0x1000, 0, 5, 1, ""},
    {0x1E, 0x92, 0x03, "AT90s4433", 0x1000, 0, 5, 1, ""},
    {0x1E, 0x92, 0x05, "ATmega48", 0x1000, 64, 5, 1, ""},
    {0x1E, 0x92, 0x06, "ATtiny45", 0x1000, 64, 5, 1, ""},
    {0x1E, 0x92, 0x07, "ATtiny44", 0x1000, 32, 5, 1, ""},
    {0x1E, 0x92, 0x08, "ATtiny461", 0x1000, 32, 5, 1, ""},
    {0x1E, 0x93, 0x01, "AT90s8515", 0x1F00, 0, 5, 1, ""},
    {0x1E, 0x93, 0x03, "AT90s8535", 0x1F00, 0, 5, 1, ""},
    {0x1E, 0x93, 0x06, "ATmega8515", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x93, 0x08, "ATmega8535", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x93, 0x0A, "ATmega88", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x93, 0x0B, "ATtiny85", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x93, 0x0C, "ATtiny84", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x93, 0x0D, "ATtiny861", 0x1F00, 64, 5, 1, ""},
    {0x1E, 0x94, 0x01, "ATmega161", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x02, "ATmega163", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x03, "ATmega16", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x04, "ATmega162", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x05, "ATmega169", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x06, "ATmega168", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x94, 0x07, "ATmega165", 0x3F00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x01, "ATmega323", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x02, "ATmega32", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x03, "ATmega329", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x04, "ATmega3290", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x05, "ATmega325", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x06, "ATmega3250", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x95, 0x07, "ATmega406", 0x7E00, 128, 5, 1, ""},
    {0x1E, 0x96, 0x01, "ATmega603", 0x10000, 256, 56, 0, ""},
    {0x1E, 0x96, 0x02, "ATmega64", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x03, "ATmega649", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x04, "ATmega6490", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x05, "ATmega645", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x06, "ATmega6450", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x08, "ATmega640", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x96, 0x09, "ATmega644", 0xFC00, 256, 5, 1, ""},
    {0x1E, 0x97, 0x01, "ATmega103", 0x20000, 256, 56, 0, ""},
    {0x1E, 0x97, 0x02, "ATmega128", 0x1FC00, 256, 5, 1, ""},
    {0x1E, 0x97, 0x03, "ATmega1280", 0x1FC00, 256, 5, 1, ""},
    {0x1E, 0x97, 0x04, "ATmega1281", 0x1FC00, 256, 5, 1, ""},
    {0x1E, 0x98, 0x01, "ATmega2560", 0x3FC00, 256, 5, 1, ""},
    {0x1E, 0x98, 0x02, "ATmega2561", 0x3FC00, 256, 5, 1, ""},
    {0x00, 0x01, 0x02, "Protected", 0x1FC00, 256, 5, 0,
     "Device is protected, assuming ATmega103.\n"},
    {0x1E, 0x01, 0x02, "Old ATmega103", 0x20000, 256, 56, 0, ""},
    {0x00, 0x01, 0x03, "Old ATmega103", 0x20000, 256, 56, 0, ""},
    {0x1E, 0x90, 0x00, "Unknown", 0x400, 32, 5, 1,
     "Unknown part number 0, assuming ATtiny13.\n"},
    {0x1E, 0x91, 0x05, "Unknown", 0x800, 32, 5, 1,
     "Unknown part number 0x5, assuming ATtiny24.\n"},
    {0x1E, 0x92, 0x09, "Unknown", 0x1000, 64, 5, 1,
     "Unknown part number 0x9, assuming ATtiny44.\n"},
    {0x1E, 0x93, 0xFF, "Unknown", 0x1F00, 64, 5, 1,
     "Unknown part number 0xff, assuming ATmega8.\n"},
    {0x1E, 0x94, 0x08, "Unknown", 0x3F00, 128, 5, 1,
     "Unknown part number 0x8, assuming ATmega16.\n"},
    {0x1E, 0x95, 0x0A, "Unknown", 0x7E00, 128, 5, 1,
     "Unknown part number 0xa, assuming ATmega32.\n"},
    {0x1E, 0x96, 0x07, "Unknown", 0xFC00, 256, 5, 1,
     "Unknown part number 0x7, assuming ATmega64.\n"},
    {0x1E, 0x97, 0x05, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part number 0x5, assuming ATmega128.\n"},
    {0x1E, 0x98, 0x03, "Unknown", 0x3FC00, 256, 5, 1,
     "Unknown part number 0x3, assuming ATmega2560.\n"},
    {0xFF, 0xFF, 0xFF, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part family 0xff, assuming ATmega128.\n"},
    {0x00, 0x00, 0x00, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part family 0, assuming ATmega128.\n"},
    {0x1E, 0x99, 0x01, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part family 0x99, assuming ATmega128.\n"},
    // Gaps and edges of the families, and of the vendor test in family 0x01.
    {0x1E, 0x90, 0x02, "Unknown", 0x400, 32, 5, 1,
     "Unknown part number 0x2, assuming ATtiny13.\n"},
    {0x1E, 0x96, 0x00, "Unknown", 0xFC00, 256, 5, 1,
     "Unknown part number 0, assuming ATmega64.\n"},
    {0x1E, 0x97, 0x00, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part number 0, assuming ATmega128.\n"},
    {0x1E, 0x98, 0x00, "Unknown", 0x3FC00, 256, 5, 1,
     "Unknown part number 0, assuming ATmega2560.\n"},
    {0x1E, 0x8F, 0x01, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part family 0x8f, assuming ATmega128.\n"},
    {0x1E, 0x02, 0x02, "Unknown", 0x1FC00, 256, 5, 1,
     "Unknown part family 0x2, assuming ATmega128.\n"},
    {0x1E, 0x01, 0x00, "Old ATmega103", 0x20000, 256, 56, 0, ""},
    {0x01, 0x01, 0x02, "Old ATmega103", 0x20000, 256, 56, 0, ""},
    {0xFF, 0x01, 0x02, "Old ATmega103", 0x20000, 256, 56, 0, ""},
};

class IdentifyTest : public testing::TestWithParam<device_case> {
  protected:
    // The debug level is a global and the identification test leaves it at 1. Resetting it here,
    // which also happens after a failed assertion, keeps later tests in the same process from
    // printing notes.
    void TearDown() override { debug = 0; }
};

TEST_P(IdentifyTest, SignatureGivesTheDevice)
{
    const device_case &c = GetParam();
    // Both levels must give the same device; only the note differs, empty at 0 and the row's text
    // at 1. Rows with an empty note thus check that a listed part prints nothing even at 1.
    for (const int level : {0, 1}) {
        SCOPED_TRACE(level);
        // Leftovers of an earlier identification must not survive.
        avr_t avr{};
        // A field that identification left alone would show: no row expects the name "stale" or
        // lock bits 0x55, and the flag set to true is wrong for every name but two.
        avr.device = {"stale", 1, 1, 1, 7, true, 0x55};
        debug = level;
        CaptureStdout();
        // The family comes before the vendor here, while find_device takes the bytes in signature
        // order. All three are bytes, so the compiler would not notice a swap: an ATmega8 (1E 93
        // 07) passed vendor first would be looked up as family 0x1E.
        avr_identify(c.family, c.vendor, c.part, &avr);
        EXPECT_EQ(GetCapturedStdout(), level == 0 ? "" : c.note);
        // One side is a std::string, so this compares text. Two plain char pointers would be
        // compared by address and need EXPECT_STREQ.
        EXPECT_EQ(avr.device.name, c.name);
        EXPECT_EQ(avr.device.flash_size, c.flash_size);
        EXPECT_EQ(avr.device.page_size, c.page_size);
        EXPECT_EQ(avr.device.write_delay, c.write_delay);
        EXPECT_EQ(avr.device.have_fuses, c.have_fuses);
        EXPECT_EQ(avr.device.atmega128_fuses, has_atmega128_fuse_layout(c));
        EXPECT_EQ(avr.device.lock_bits, lock_bits_of(c));
    }
}

// The table asked alone, with no link record and nothing printed: the same rows, and how each
// signature matched, which is what the notes above are made from.
TEST_P(IdentifyTest, LookupGivesTheRowAndHowItMatched)
{
    const device_case &c = GetParam();
    CaptureStdout();
    // The result is a value of its own, so this lookup needs no avr_t and has no earlier device to
    // clear.
    const device_lookup_t found = find_device({c.vendor, c.family, c.part});
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(found.device.name, c.name);
    EXPECT_EQ(found.device.flash_size, c.flash_size);
    EXPECT_EQ(found.device.page_size, c.page_size);
    EXPECT_EQ(found.device.write_delay, c.write_delay);
    EXPECT_EQ(found.device.have_fuses, c.have_fuses);
    EXPECT_EQ(found.device.atmega128_fuses, has_atmega128_fuse_layout(c));
    EXPECT_EQ(found.device.lock_bits, lock_bits_of(c));
    // Rows without a note stay at listed, and that includes "Old ATmega103", which is a known
    // answer although several signatures lead to it.
    device_match expected = device_match::listed;
    if (c.note.starts_with("Device is protected"))
        expected = device_match::protected_part;
    else if (c.note.starts_with("Unknown part number"))
        expected = device_match::unknown_part;
    else if (c.note.starts_with("Unknown part family"))
        expected = device_match::unknown_family;
    EXPECT_EQ(found.match, expected);
    if (expected == device_match::unknown_part) {
        // This has to be an ASSERT: it leaves the test on null, before the next line builds a
        // string from the pointer, which would be undefined behaviour.
        ASSERT_NE(found.assumed, nullptr);
        EXPECT_TRUE(c.note.ends_with(std::string(", assuming ") + found.assumed + ".\n"));
    } else {
        // Only an unknown part number carries an assumed name. The notes for a protected chip and
        // an unknown family name a part too, but the lookup returns null for both.
        EXPECT_EQ(found.assumed, nullptr);
    }
}

// Each row becomes one instance of both tests, named after its signature, for example
// sig_1e_93_07. Device names would not do, since "Unknown" occurs many times and "Old ATmega103"
// holds a space. GoogleTest rejects duplicate names, so a signature may appear in the table only
// once.
INSTANTIATE_TEST_SUITE_P(Table, IdentifyTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<device_case> &info) {
                             char name[32];
                             // The bytes are promoted to int as variadic arguments, which suits
                             // %02x. The text is always 12 characters, well within the 32.
                             std::snprintf(name, sizeof name, "sig_%02x_%02x_%02x",
                                           info.param.vendor, info.param.family,
                                           info.param.part);
                             return std::string(name);
                         });

// The ATmega103 comes first because it differs from the ATmega128 in each number checked below:
// write delay 56 against 5, fuses 0 against 1 and flash 0x20000 against 0x1FC00. Any value kept
// from the first call would therefore fail. The page size is 256 for both and could prove nothing.
TEST(IdentifyAgainTest, LeavesNoTraceOfTheFirstDevice)
{
    avr_t avr{};
    avr_identify(0x97, 0x1E, 0x01, &avr);
    // Checking the first device too makes sure the record really held other values before the
    // second call.
    EXPECT_STREQ(avr.device.name, "ATmega103");
    avr_identify(0x97, 0x1E, 0x02, &avr);
    EXPECT_STREQ(avr.device.name, "ATmega128");
    EXPECT_EQ(avr.device.write_delay, 5);
    EXPECT_EQ(avr.device.have_fuses, 1);
    EXPECT_EQ(avr.device.flash_size, 0x1FC00u);
}

}  // namespace
