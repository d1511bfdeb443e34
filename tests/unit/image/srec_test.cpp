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

// The record `text` (type, byte count, address and data digits) with its checksum behind: the
// one's complement of the low byte of the sum of its bytes.
std::string with_checksum(const std::string &text)
{
    unsigned sum = 0;
    for (std::size_t k = 2; k + 1 < text.size(); k += 2)
        sum += static_cast<unsigned>(std::stoul(text.substr(k, 2), nullptr, 16));
    return text + hex_bytes(1, static_cast<std::uint8_t>(~sum));
}

// An S1 record at 0x0100 with byte count 0x7D: 254 characters, the longest that fits a piece.
const std::string longest_record = with_checksum("S17D0100" + hex_bytes(122, 1));

struct good_case {
    const char *what;
    std::string text;
    std::uint32_t code_end;
    std::vector<segment> loaded;   // everything else must stay untouched
    std::string err_behind_path = "";   // each line behind "<path>"
};

constexpr const char *no_data = ": no data records\n";

const std::vector<good_case> good_cases = {
    {"empty file", "", 0, {}, no_data},
    {"header and end only", "S00F000068656C6C6F202020202000003C\nS9030000FC\n", 0, {}, no_data},
    {"records without data bytes only", "S1031234B6\nS9030000FC\n", 0x1234, {}, no_data},
    // DOS-era tools end a text file with 0x1A: as its last byte it is no text.
    {"0x1A as the last byte, behind a line end", "S1050010AABB85\n\x1a", 0x12, {{0x10, {0xAA, 0xBB}}}},
    {"0x1A as the last byte of a record", "S1050010AABB85\x1a", 0x12, {{0x10, {0xAA, 0xBB}}}},
    {"0x1A alone", "\x1a", 0, {}, no_data},
    {"blank lines and CR LF", "\r\nS1050010AABB85\r\n\n\r\nS1050012CCDD3F\r\n", 0x14,
     {{0x10, {0xAA, 0xBB, 0xCC, 0xDD}}}},
    {"lower-case digits in every field", "S10a00000102030405060ad6\nS1070a1bab0cde0f2f\n", 0x0A1F,
     {{0x0000, {1, 2, 3, 4, 5, 6, 0x0A}}, {0x0A1B, {0xAB, 0x0C, 0xDE, 0x0F}}}},
    {"checksums of skipped records are not read", "S0060000484452FF\nS5030001FF\nS1050010AABB85\n",
     0x12, {{0x10, {0xAA, 0xBB}}}},
    {"stops at S9", "S1050010AABB85\nS9030000FC\nS1050020CCDD31\nnot a record\n", 0x12,
     {{0x10, {0xAA, 0xBB}}}},
    {"stops at S8", "S1050010AABB85\nS804000000FB\nS1050020CCDD31\n", 0x12,
     {{0x10, {0xAA, 0xBB}}}},
    {"stops at S7", "S1050010AABB85\nS70500000000FA\ns\n", 0x12, {{0x10, {0xAA, 0xBB}}}},
    {"no end record, no final line end", "S1050010AABB85\nS1050020CCDD31", 0x22,
     {{0x10, {0xAA, 0xBB}}, {0x20, {0xCC, 0xDD}}}},
    {"other types skipped whatever they hold", "S503zz\nS0FFjunk\nS603\x01\x02\nS1050010AABB85\n",
     0x12, {{0x10, {0xAA, 0xBB}}}},
    {"out of order", "S1050100AABB94\nS1050010CCDD41\n", 0x102,
     {{0x100, {0xAA, 0xBB}}, {0x10, {0xCC, 0xDD}}}},
    {"overlapping: later bytes win", "S1070010AABBCCDDDA\nS1050011EEFFFC\n", 0x14,
     {{0x10, {0xAA, 0xEE, 0xFF, 0xDD}}}},
    {"record without data raises code_end", "S1051000AABB85\nS1031234B6\n", 0x1234,
     {{0x1000, {0xAA, 0xBB}}}},
    {"S2 ending at 0x1FFFF", "S20501FFFEAB51\n", 0x1FFFF, {{0x1FFFE, {0xAB}}}},
    {"S3 record", "S307000100001122C4\n", 0x10002, {{0x10000, {0x11, 0x22}}}},
    {"255 characters read whole", longest_record + "0\nS1050400AABB91\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
    {"255 characters and CR LF", longest_record + "0\r\nS1050400AABB91\r\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
    {"CR of CR LF at the end of a piece", longest_record + "\r\nS1050400AABB91\r\n", 0x402,
     {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}},
};

// Reads `text` as a file into an image of untouched bytes and checks code_end, the bytes
// loaded (all others untouched) and everything the reader printed on stderr.
void expect_loaded(const scratch_dir &dir, const std::string &text, std::uint32_t code_end,
                   const std::vector<segment> &loaded, const std::string &err_behind_path)
{
    auto image = std::make_unique<flash_image_t>();
    image->fill(untouched);
    const std::string path = dir.write("code.sre", text);

    testing::internal::CaptureStderr();
    EXPECT_EQ(read_srec(path.c_str(), *image), code_end);
    const std::string err = testing::internal::GetCapturedStderr();

    flash_image_t expected;
    expected.fill(untouched);
    for (const segment &s : loaded)
        std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + s.address);
    EXPECT_TRUE(*image == expected);
    std::string expected_err;
    std::size_t from = 0;
    // Each line of the expectation starts behind the path.
    while (from < err_behind_path.size()) {
        const std::size_t end = err_behind_path.find('\n', from) + 1;
        expected_err += path + err_behind_path.substr(from, end - from);
        from = end;
    }
    EXPECT_EQ(err, expected_err);
}

TEST(ReadSrec, LoadsRecordsAndLeavesTheRestUntouched)
{
    const scratch_dir dir;
    for (const good_case &c : good_cases) {
        SCOPED_TRACE(c.what);
        expect_loaded(dir, c.text, c.code_end, c.loaded, c.err_behind_path);
    }
}

// A wrong checksum is named but the record is loaded, since hand-patched files exist: the
// first with its line, the others counted once reading ends.
TEST(ReadSrec, WrongChecksumsWarnButTheRecordsAreLoaded)
{
    const struct {
        const char *what;
        std::string text;
        std::uint32_t code_end;
        std::vector<segment> loaded;
        std::string err_behind_path;   // each line behind "<path>"
    } cases[] = {
        {"wrong", "S1050010AABB77\n", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found 77, computed 85\n"},
        {"missing", "S1050010AABB\n", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found none, computed 85\n"},
        {"missing at the end of the file", "S1050010AABB", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found none, computed 85\n"},
        {"one digit", "S1050010AABB8\n", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found \"8\", computed 85\n"},
        {"not hexadecimal", "S1050010AABBzz\n", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found \"zz\", computed 85\n"},
        // '_' and '\\' in the digits' arithmetic give 8 and 5: the byte wanted.
        {"not hexadecimal, though worth the right byte", "S1050010AABB_\\\n", 0x12,
         {{0x10, {0xAA, 0xBB}}}, ":1: checksum mismatch: found \"_\\\", computed 85\n"},
        {"lower-case digits are compared by value", "S1050010aabb7f\n", 0x12, {{0x10, {0xAA, 0xBB}}},
         ":1: checksum mismatch: found 7F, computed 85\n"},
        {"lines counted in LFs, blank and CR LF ones too", "S1050010AABB85\r\n\r\n\nS1050012CCDD00\r\n",
         0x14, {{0x10, {0xAA, 0xBB, 0xCC, 0xDD}}}, ":4: checksum mismatch: found 00, computed 3F\n"},
        {"a line taken in two pieces counts once", longest_record + "0\nS1050400AABB00\n", 0x402,
         {{0x100, counting(122, 1)}, {0x400, {0xAA, 0xBB}}}, ":2: checksum mismatch: found 00, computed 91\n"},
        {"the first is named, the others counted; none after S9",
         "S1050010AABB00\nS1050012CCDD3F\nS1050014EEFF00\nS1050016112200\nS9030000FC\nS1050018334400\n", 0x18,
         {{0x10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}}},
         ":1: checksum mismatch: found 00, computed 85\n: 2 more records with wrong checksums\n"},
    };
    const scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_loaded(dir, c.text, c.code_end, c.loaded, c.err_behind_path);
    }
}

struct bad_case {
    const char *what;
    std::string text;
    std::string message;   // behind "<path>: "
};

const std::vector<bad_case> bad_cases = {
    {"line of spaces", "S1050010AABB85\n   \n", "bad file format\n"},
    {"lower-case record mark", "s1050010AABB00\n", "bad file format\n"},
    {"text behind blank lines", "\n\r\nhello\n", "bad file format\n"},
    {"byte count not hexadecimal", "S5zz0000\n", "bad record: S5zz0000\n\n"},
    {"byte count half hexadecimal", "S00G0000\n", "bad record: S00G0000\n\n"},
    {"line too short for a count", "S1\n", "bad record: S1\n\n"},
    {"CR dropped from the line shown", "S0x1\r\n", "bad record: S0x1\n\n"},
    {"data digits behind the line end", "S1050010AA\n", "bad record: S1050010AA\n\n"},
    {"address digit not hexadecimal", "S105001GAABB85\n", "bad record: S105001GAABB85\n\n"},
    {"data digit not hexadecimal", "S1050010AXBB85\n", "bad record: S1050010AXBB85\n\n"},
    {"data digit a space", "S2060000100 BB85\n", "bad record: S2060000100 BB85\n\n"},
    {"S3 address digit a sign", "S3070000-01000000\n", "bad record: S3070000-01000000\n\n"},
    {"Intel HEX behind an S-record: no hint", "S1050010AABB85\n:00000001FF\n", "bad file format\n"},
    {"count below the address bytes + 1", "S1020010\n", "bad record: S1020010\n\n"},
    {"count 0 in S1", "S1000010FF\n", "bad record: S1000010FF\n\n"},
    {"count 4 in S3", "S30400010000FF\n", "bad record: S30400010000FF\n\n"},
    {"one byte past 0x1FFFE", "S20601FFFEABCD83\n", "address too large: S20601FFFEABCD83\n\n"},
    {"end address does not wrap", "S325FFFFFFF0" + hex_bytes(32, 0) + "00\n",
     "address too large: S325FFFFFFF0" + hex_bytes(32, 0) + "00\n\n"},
    // Only a 0x1A that is the file's last byte ends the file.
    {"0x1A opening a line mid-file", "S1050010AABB85\n\x1a\nS1050012CCDD3F\n", "bad file format\n"},
    {"0x1A behind the last line end", "S1050010AABB85\n\x1a\n", "bad file format\n"},
    // The line is quoted with its control bytes and non-ASCII bytes escaped, its tab and its
    // own line end kept.
    {"control sequences in a record", "S1050010A\x1b[2J\x1b]0;TITLE\x07\n",
     "bad record: S1050010A\\x1b[2J\\x1b]0;TITLE\\x07\n\n"},
    {"DEL, high bytes and a tab", "S10500\t\x7f\x80\xff\xc3\xa9\x1a\n",
     "bad record: S10500\t\\x7f\\x80\\xff\\xc3\\xa9\\x1a\n\n"},
    {"an escaped line too large", "S20601FFFEABCD83\x1b\n", "address too large: S20601FFFEABCD83\\x1b\n\n"},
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

// The checksum's second digit falls into the second piece, so the first piece's record warns.
TEST(ReadSrec, ALineOf256CharactersIsTakenInTwoPieces)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    const std::string path =
        dir.write("code.sre", with_checksum("S17E0100" + hex_bytes(123, 1)) + "\n");
    EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                exactly(path + ":1: checksum mismatch: found \"B\", computed B6\n" + path +
                        ": bad file format\n"));
}

// Files of the other code formats named .sre get, behind the message, the commands that
// convert them (the suggested name differs from the file's own).
TEST(ReadSrec, IntelHexAndElfFilesGetAHintOnMakingSrecords)
{
    const struct {
        const char *what;
        std::string text;
        std::string hint;   // with IN for the path and OUT for the suggested name
    } cases[] = {
        {"Intel HEX", ":02001000AABB89\n:00000001FF\n",
         "   make S-records with: avr-objcopy -O srec IN OUT\n"
         "   or with: srec_cat IN -intel -o OUT\n"},
        {"ELF", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x53\0", 20),
         "   make S-records with: avr-objcopy -O srec -R .eeprom IN OUT\n"},
    };
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("blink.sre", c.text);
        const std::string out = (dir.path / "blink-srec.sre").string();
        std::string hint = c.hint;
        for (std::size_t at; (at = hint.find("IN")) != std::string::npos;)
            hint.replace(at, 2, path);
        for (std::size_t at; (at = hint.find("OUT")) != std::string::npos;)
            hint.replace(at, 3, out);
        EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                    exactly(path + ": bad file format\n" + hint));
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

#ifdef _WIN32
// A device name opens the device in any folder, with any extension: refused, not read.
TEST(ReadSrec, ADeviceNameIsNoFile)
{
    const scratch_dir dir;
    const std::string path = dir.write("nul.sre", "S1050010AABB85\n");
    auto image = std::make_unique<flash_image_t>();
    EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1), exactly(path + ": not a file\n"));
}
#endif

TEST(ReadSrec, UnreadableFileIsNotTakenForAnEmptyOne)
{
    const scratch_dir dir;
    auto image = std::make_unique<flash_image_t>();
    const std::string path = dir.path.string();
    EXPECT_EXIT(read_srec(path.c_str(), *image), testing::ExitedWithCode(1),
                exactly("\n-- " + path + ": " + directory_open_reason + "\n"));
}

}  // namespace
