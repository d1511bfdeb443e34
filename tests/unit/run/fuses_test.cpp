#include "run/fuses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/device_table.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/operations.h"
#include "run/command_line.h"

namespace {

// The -o options are read into a run record, as the command line does.
struct Fuses : testing::Test {
    run_state_t run;
    fuse_options_t &fuse_options = run.fuse_options;
};

std::size_t row_of(std::string_view text)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++)
        if (fuse_option_table[row].text == text)
            return row;
    return fuse_option_table.size();
}

TEST_F(Fuses, AcceptedOptionsSetTheirRow)
{
    struct {
        const char *argument;
        std::string_view row;
        int value;
    } const cases[] = {
        {"m103c=0", "m103c=", -1},
        {"M103C=0", "m103c=", -1},
        {"m103c=1xyz", "m103c=", 1},
        {"WdTon=1", "wdton=", 1},
        {"bodlevel=0", "bodlevel=", -1},
        {"cksel0=1", "cksel0=", 1},
        {"SPIEN=0", "spien=", -1},
    };
    for (const auto &c : cases) {
        fuse_options = {};
        parse_fuse_option(c.argument, run);
        EXPECT_TRUE(fuse_options.given) << c.argument;
        EXPECT_EQ(fuse_options.value[row_of(c.row)], c.value) << c.argument;
        int named = 0;
        for (int v : fuse_options.value)
            named += v != 0;
        EXPECT_EQ(named, 1) << c.argument;
    }
}

TEST_F(Fuses, LaterOptionForTheSameRowWins)
{
    parse_fuse_option("ocden=1", run);
    parse_fuse_option("ocden=0", run);
    EXPECT_EQ(fuse_options.value[row_of("ocden=")], -1);
}

TEST_F(Fuses, BadOptionsEndWithTheUsageText)
{
    for (const char *argument : {"m103c", "m103c=", "m103c=2", "bogus=1", "", "sut=0"}) {
        EXPECT_EXIT(parse_fuse_option(argument, run), testing::ExitedWithCode(1),
                    std::string("Incorrect option: `") + argument + "'")
            << argument;
    }
}

// SPIEN reads programmed for good over the serial interface: a 1 there would never take, and
// the run would end after the erase.
TEST_F(Fuses, SpienOneIsRefusedWithStatusOne)
{
    for (const char *argument : {"spien=1", "SPIEN=1", "Spien=1xyz"}) {
        EXPECT_EXIT(parse_fuse_option(argument, run), testing::ExitedWithCode(1),
                    "^SPIEN cannot be changed in serial programming mode\n$")
            << argument;
    }
}

TEST_F(Fuses, WrittenBytesStartFromTheBuiltinValues)
{
    struct {
        std::vector<const char *> arguments;
        fuse_bytes_t expected;
    } const cases[] = {
        {{}, {0xFD, 0x99, 0xE1}},
        {{"wdton=0"}, {0xFC, 0x99, 0xE1}},
        {{"eesave=0"}, {0xFD, 0x91, 0xE1}},
        {{"m103c=0"}, {0xFD, 0x99, 0xE1}},
        {{"m103c=1", "jtagen=1", "cksel0=0"}, {0xFF, 0xD9, 0xE0}},
        {{"ocden=1", "ocden=0"}, {0xFD, 0x19, 0xE1}},
    };
    for (const auto &c : cases) {
        fuse_options = {};
        for (const char *argument : c.arguments)
            parse_fuse_option(argument, run);
        fuse_bytes_t bytes = apply_fuse_options(fuse_options);
        EXPECT_EQ(bytes.extended, c.expected.extended);
        EXPECT_EQ(bytes.high, c.expected.high);
        EXPECT_EQ(bytes.low, c.expected.low);
    }
}

using bytes = std::vector<std::uint8_t>;

// The ISP instructions of the three fuse bytes: the write's second byte, and the read's first
// two.
struct fuse_instructions_t {
    std::uint8_t write;
    std::uint8_t read_1, read_2;
};
constexpr fuse_instructions_t extended_fuse{0xA4, 0x50, 0x08};
constexpr fuse_instructions_t high_fuse{0xA8, 0x58, 0x08};
constexpr fuse_instructions_t low_fuse{0xA0, 0x50, 0x00};

bytes write_body(const fuse_instructions_t &fuse, std::uint8_t value)
{
    return {0x17, 0xAC, fuse.write, 0x00, value};
}

bytes read_body(const fuse_instructions_t &fuse)
{
    return {0x18, 0x04, fuse.read_1, fuse.read_2, 0x00, 0x00};
}

// The programmer's answers, in order.
const bytes write_ok{0x17, 0x00, 0x00};
bytes read_gives(std::uint8_t byte)
{
    return {0x18, 0x00, byte, 0x00};
}

// The three bytes of a chip that was not written: the sim's and the data sheet's defaults.
constexpr std::uint8_t chip_extended = 0xFD, chip_high = 0x99, chip_low = 0xE1;

// Runs the fuse step on a scripted ATmega128 that gives `answers` in order and returns what it
// printed.
std::string run_fuse_step(avr_t &avr, const std::vector<bytes> &answers, const fuse_options_t &options)
{
    fake_serial_attach_atmega128(avr);
    for (const bytes &answer : answers)
        fake_serial_reply(answer);
    testing::internal::CaptureStdout();
    fuse_step(&avr, options);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Every row, each value: the one byte written (from the built-in 0xFD, 0x99, 0xE1 with the
// row's bit changed), then the three bytes read in the order extended, high, low, each after
// its write, and the report of the bytes read. spien=1 never gets here (it is refused).
TEST_F(Fuses, EveryRowAndValueWritesItsByteAndReportsIt)
{
    struct {
        const char *option;
        const fuse_instructions_t &fuse;
        std::uint8_t written_for_0;
        const char *report_for_0;
        std::uint8_t written_for_1;
        const char *report_for_1;
    } const rows[] = {
        {"m103c=", extended_fuse, 0xFD, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xFF, "Fuses: JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"wdton=", extended_fuse, 0xFC, "Fuses: M103C WDTON JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xFD, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"ocden=", high_fuse, 0x19, "Fuses: M103C OCDEN JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"jtagen=", high_fuse, 0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xD9, "Fuses: M103C SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"spien=", high_fuse, 0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0, nullptr},
        {"ckopt=", high_fuse, 0x89, "Fuses: M103C JTAGEN SPIEN CKOPT BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"eesave=", high_fuse, 0x91, "Fuses: M103C JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        // Both boot size bits are 0 in the built-in byte, so only 1 tells them apart.
        {"bootsz1=", high_fuse, 0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x9D, "Fuses: M103C JTAGEN SPIEN BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"bootsz0=", high_fuse, 0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x9B, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"bootrst=", high_fuse, 0x98, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 BOOTRST SUT0 CKSEL3 CKSEL2 CKSEL1",
         0x99, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"bodlevel=", low_fuse, 0x61, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 BODLEVEL SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"boden=", low_fuse, 0xA1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 BODEN SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"sut1=", low_fuse, 0xC1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT1 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
        {"sut0=", low_fuse, 0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xF1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 CKSEL3 CKSEL2 CKSEL1"},
        {"cksel3=", low_fuse, 0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE9, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL2 CKSEL1"},
        {"cksel2=", low_fuse, 0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE5, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL1"},
        {"cksel1=", low_fuse, 0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1",
         0xE3, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2"},
        {"cksel0=", low_fuse, 0xE0, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1 CKSEL0",
         0xE1, "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
    };
    const fuse_instructions_t *const order[] = {&extended_fuse, &high_fuse, &low_fuse};
    const std::uint8_t unwritten[] = {chip_extended, chip_high, chip_low};
    for (const auto &row : rows) {
        for (const char value : {'0', '1'}) {
            const char *report = value == '0' ? row.report_for_0 : row.report_for_1;
            if (report == nullptr)
                continue;
            const std::string argument = std::string(row.option) + value;
            SCOPED_TRACE(argument);
            const std::uint8_t written = value == '0' ? row.written_for_0 : row.written_for_1;
            std::vector<bytes> answers, sent;
            for (std::size_t i = 0; i < 3; i++) {
                const bool is_written = order[i] == &row.fuse;
                if (is_written) {
                    answers.push_back(write_ok);
                    sent.push_back(write_body(*order[i], written));
                }
                answers.push_back(read_gives(is_written ? written : unwritten[i]));
                sent.push_back(read_body(*order[i]));
            }
            fuse_options = {};
            parse_fuse_option(argument.c_str(), run);
            avr_t avr{};
            EXPECT_EQ(run_fuse_step(avr, answers, fuse_options), std::string(report) + "\n");
            EXPECT_EQ(fake_serial_sent_bodies(), sent);
            EXPECT_EQ(fake_serial_pending(), 0u);
        }
    }
}

// The line names the fuses programmed in the chip: every byte as read, written or not; a
// written byte must read back as written only in the bits the options define.
TEST_F(Fuses, TheLineShowsTheBytesAsRead)
{
    const bytes read_all[] = {read_body(extended_fuse), read_body(high_fuse), read_body(low_fuse)};
    struct {
        std::vector<const char *> arguments;
        std::vector<bytes> answers;
        std::vector<bytes> sent;
        const char *report;
    } const cases[] = {
        // No options: three reads, nothing written.
        {{}, {read_gives(0xFD), read_gives(0xD9), read_gives(0xFF)}, {read_all[0], read_all[1], read_all[2]},
         "Fuses: M103C SPIEN BOOTSZ1 BOOTSZ0\n"},
        {{}, {read_gives(0xFF), read_gives(0xFF), read_gives(0xFF)}, {read_all[0], read_all[1], read_all[2]},
         "Fuses:\n"},
        {{}, {read_gives(0x00), read_gives(0x00), read_gives(0x00)}, {read_all[0], read_all[1], read_all[2]},
         "Fuses: M103C WDTON OCDEN JTAGEN SPIEN CKOPT EESAVE BOOTSZ1 BOOTSZ0 BOOTRST BODLEVEL BODEN SUT1 SUT0 "
         "CKSEL3 CKSEL2 CKSEL1 CKSEL0\n"},
        // The written high byte as written, the others as the chip holds them.
        {{"eesave=0"}, {read_gives(0xFF), write_ok, read_gives(0x91), read_gives(0x3F)},
         {read_all[0], write_body(high_fuse, 0x91), read_all[1], read_all[2]},
         "Fuses: JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 BODLEVEL BODEN\n"},
        // The extended byte's bits above the two the options name are the chip's own.
        {{"m103c=0", "wdton=0"}, {write_ok, read_gives(0x00), read_gives(0x99), read_gives(0xE1)},
         {write_body(extended_fuse, 0xFC), read_all[0], read_all[1], read_all[2]},
         "Fuses: M103C WDTON JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
        // All three written: each is read back before the next is written.
        {{"cksel0=0", "bootsz1=1", "m103c=1"},
         {write_ok, read_gives(0xFF), write_ok, read_gives(0x9D), write_ok, read_gives(0xE0)},
         {write_body(extended_fuse, 0xFF), read_all[0], write_body(high_fuse, 0x9D), read_all[1],
          write_body(low_fuse, 0xE0), read_all[2]},
         "Fuses: JTAGEN SPIEN BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1 CKSEL0\n"},
        // A slow chip gives the old byte for a while: it is read again, not written again, and
        // the line shows the last read.
        {{"wdton=0", "ocden=0"},
         {write_ok, read_gives(0xFD), read_gives(0xFD), read_gives(0xFC), write_ok, read_gives(0x99),
          read_gives(0x19), read_gives(0xE1)},
         {write_body(extended_fuse, 0xFC), read_all[0], read_all[0], read_all[0], write_body(high_fuse, 0x19),
          read_all[1], read_all[1], read_all[2]},
         "Fuses: M103C WDTON OCDEN JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        fuse_options = {};
        for (const char *argument : c.arguments)
            parse_fuse_option(argument, run);
        avr_t avr{};
        EXPECT_EQ(run_fuse_step(avr, c.answers, fuse_options), c.report);
        EXPECT_EQ(fake_serial_sent_bodies(), c.sent);
        EXPECT_EQ(fake_serial_pending(), 0u);
    }
}

// A byte that still differs ten write times after its write ends the run, with status -1,
// before the next byte is written and without a Fuses line. The script holds more wrong
// answers than the reads in that time can use up.
TEST_F(Fuses, AByteThatDoesNotTakeEndsTheRun)
{
    struct {
        std::vector<const char *> arguments;
        std::vector<bytes> before;   // the answers up to the byte that does not take
        std::uint8_t stuck_read;
        const char *message;
    } const cases[] = {
        {{"wdton=0", "eesave=0"}, {write_ok}, 0xFD, "Extended fuse not set: wrote 0xFC, read 0xFD.\n"},
        {{"eesave=0", "cksel0=0"}, {read_gives(0xFD), write_ok}, 0x99, "High fuse not set: wrote 0x91, read 0x99.\n"},
        {{"cksel0=0"}, {read_gives(0xFD), read_gives(0x99), write_ok}, 0xE1,
         "Low fuse not set: wrote 0xE0, read 0xE1.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        fuse_options = {};
        for (const char *argument : c.arguments)
            parse_fuse_option(argument, run);
        std::vector<bytes> answers = c.before;
        answers.insert(answers.end(), 200, read_gives(c.stuck_read));
        avr_t avr{};
        fake_serial_attach_atmega128(avr);
        const std::uint32_t settle_usec = fuse_settle_write_times * avr_write_time_usec(&avr);
        ASSERT_EQ(settle_usec, 50000u);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EXIT(
            {
                for (const bytes &answer : answers)
                    fake_serial_reply(answer);
                fuse_step(&avr, fuse_options);
            },
            testing::ExitedWithCode(link_failure_status),
            std::string("^") + c.message + "$");
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::microseconds(settle_usec));
        EXPECT_LT(waited, std::chrono::seconds(2));
    }
}

// The options are the ATmega128's bits; an ATtiny85 or an ATmega8 keeps others there, and the
// classic AT90S parts cannot read their fuses: nothing is sent to any of them, and there is no
// Fuses line. A chip without fuses gets its own warning.
TEST_F(Fuses, OtherChipsGetNoFuseReadAndNoLine)
{
    struct {
        std::array<std::uint8_t, 3> signature;
        const char *warning;
    } const chips[] = {
        {{0x1E, 0x93, 0x0B}, "WARNING: fuse options apply to the ATmega128 and ATmega64 only\n"},   // ATtiny85
        {{0x1E, 0x93, 0x07}, "WARNING: fuse options apply to the ATmega128 and ATmega64 only\n"},   // ATmega8
        {{0x1E, 0x93, 0x01}, "WARNING: fuse options apply to the ATmega128 and ATmega64 only\n"},   // AT90s8515
        {{0x1E, 0x97, 0x01}, "WARNING: device has no fuses\n"},                                     // ATmega103
    };
    for (const auto &chip : chips) {
        for (const bool given : {false, true}) {
            SCOPED_TRACE(std::string(chip.warning) + (given ? " given" : ""));
            fuse_options = {};
            if (given)
                parse_fuse_option("wdton=0", run);
            avr_t avr{};
            fake_serial_attach_atmega128(avr);
            avr.device = find_device(chip.signature).device;
            testing::internal::CaptureStdout();
            fuse_step(&avr, fuse_options);
            std::fflush(stdout);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), given ? chip.warning : "");
            EXPECT_TRUE(fake_serial_sent_bodies().empty());
        }
    }
}

}  // namespace
