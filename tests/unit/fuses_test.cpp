/*
 * Follows the fuse options from their text to the bytes on the wire. parse_fuse_option sets a row
 * of fuse_options to -1 for =0 and to 1 for =1, with 0 left for a row not named;
 * apply_fuse_options lays the rows over the built-in bytes; fuse_step writes the bytes concerned,
 * reads each back and prints the fuses whose bit is 0. The early tests check rows and bytes alone.
 * The later ones script the device's replies first, then compare the printed line and the bodies
 * sent, most of them through run_fuse_step.
 */
#include "run/fuses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "link/avr.h"
#include "run/command_line.h"

namespace {

// The -o options are read into a run record, as the command line does.
struct Fuses : testing::Test {
    run_state_t run;
    // Refers into `run`, so clearing it with `= {}` between cases clears the very record that
    // parse_fuse_option fills.
    fuse_options_t &fuse_options = run.fuse_options;
};

// Finds a row by its text, so the tests do not depend on the order of the table. The text must
// match exactly, in lower case and with its `=`; one that is not there gives the table's size,
// which is no valid row.
std::size_t row_of(std::string_view text)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++)
        if (fuse_option_table[row].text == text)
            return row;
    return fuse_option_table.size();
}

TEST_F(Fuses, AcceptedOptionsSetTheirRow)
{
    // Letter case does not matter, and only the character after the `=` counts, so `m103c=1xyz` is
    // taken as 1.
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
    };
    for (const auto &c : cases) {
        fuse_options = {};
        parse_fuse_option(c.argument, run);
        EXPECT_TRUE(fuse_options.given) << c.argument;
        EXPECT_EQ(fuse_options.value[row_of(c.row)], c.value) << c.argument;
        // Counts the rows that were touched, so an option that set its own row and a second one as
        // well would fail.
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
    // The row holds one value, so the second option replaces the first. It is -1 and not 0, which
    // would mean that the fuse was never named.
    EXPECT_EQ(fuse_options.value[row_of("ocden=")], -1);
}

TEST_F(Fuses, BadOptionsEndWithTheUsageText)
{
    // These lack the `=` or the value, have a value other than 0 and 1, or name no row: `sut=0`
    // fails because the rows are sut1 and sut0.
    for (const char *argument : {"m103c", "m103c=", "m103c=2", "bogus=1", "", "sut=0"}) {
        // The call runs in a child process, since it ends the program; the test goes on with the
        // next argument. The text is a pattern looked for in what the child wrote to stderr.
        EXPECT_EXIT(parse_fuse_option(argument, run), testing::ExitedWithCode(1),
                    std::string("Incorrect option: `") + argument + "'")
            << argument;
    }
}

TEST_F(Fuses, WrittenBytesStartFromTheBuiltinValues)
{
    // An option changes its own bit and no other: wdton=0 clears bit 0 of 0xFD and gives 0xFC,
    // eesave=0 clears bit 3 of 0x99 and gives 0x91, spien=1 sets bit 5 and gives 0xB9. m103c=0
    // changes nothing, as that bit is 0 in 0xFD already.
    struct {
        std::vector<const char *> arguments;
        fuse_bytes_t expected;
    } const cases[] = {
        {{}, {0xFD, 0x99, 0xE1}},
        {{"wdton=0"}, {0xFC, 0x99, 0xE1}},
        {{"eesave=0"}, {0xFD, 0x91, 0xE1}},
        {{"m103c=0"}, {0xFD, 0x99, 0xE1}},
        {{"m103c=1", "spien=1", "cksel0=0"}, {0xFF, 0xB9, 0xE0}},
        {{"ocden=1", "ocden=0"}, {0xFD, 0x19, 0xE1}},
    };
    for (const auto &c : cases) {
        // The cases share one record, so options left from the case before would show up in this
        // one's bytes.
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
// It takes both read bytes to tell the three apart: extended and low share 0x50, extended and high
// share 0x08.
constexpr fuse_instructions_t extended_fuse{0xA4, 0x50, 0x08};
constexpr fuse_instructions_t high_fuse{0xA8, 0x58, 0x08};
constexpr fuse_instructions_t low_fuse{0xA0, 0x50, 0x00};

// The body that sets a fuse byte: the command 0x17, then the four bytes of the ISP instruction,
// the last of them the new value.
bytes write_body(const fuse_instructions_t &fuse, std::uint8_t value)
{
    return {0x17, 0xAC, fuse.write, 0x00, value};
}

// The body that reads a fuse byte back. The value comes in the third byte of the reply, where
// run_fuse_step puts it.
bytes read_body(const fuse_instructions_t &fuse)
{
    return {0x18, 0x04, fuse.read_1, fuse.read_2, 0x00, 0x00};
}

// Runs the fuse step on a scripted ATmega128 whose fuse reads answer `read_back`, in order,
// and returns what it printed.
std::string run_fuse_step(avr_t &avr, const std::vector<std::uint8_t> &read_back,
                          const fuse_options_t &options)
{
    fake_serial_attach_atmega128(avr);
    // Each byte written takes two exchanges, the write and then its read-back, so `read_back`
    // needs one entry for each fuse byte that the options touch. The replies are queued before the
    // step runs, in the order in which it will ask.
    for (const std::uint8_t byte : read_back) {
        fake_serial_reply({0x17, 0x00, 0x00});
        fake_serial_reply({0x18, 0x00, byte, 0x00});
    }
    testing::internal::CaptureStdout();
    fuse_step(&avr, options);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Every row, each value: the one byte written (from the built-in 0xFD, 0x99, 0xE1 with the
// row's bit changed), its read-back, and the report of the bytes then held.
TEST_F(Fuses, EveryRowAndValueWritesItsByteAndReportsIt)
{
    // A name is printed when its bit is 0, from the top bit down in the extended, high and low
    // byte. So cksel0=0 turns 0xE1 into 0xE0 and adds CKSEL0 at the end, while cksel1=1 gives 0xE3
    // and drops CKSEL1. Where the option repeats the built-in bit, as jtagen=0 does, the byte
    // stays 0x99 but is written all the same.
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
         0xB9, "Fuses: M103C JTAGEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1"},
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
    for (const auto &row : rows) {
        for (const char value : {'0', '1'}) {
            const std::string argument = std::string(row.option) + value;
            SCOPED_TRACE(argument);
            const std::uint8_t written = value == '0' ? row.written_for_0 : row.written_for_1;
            // Cleared each time so that one row is named and one fuse byte is written; a row left
            // over from another byte would add a second pair of exchanges.
            fuse_options = {};
            parse_fuse_option(argument.c_str(), run);
            avr_t avr{};
            // The device reads back just what was to be written, so the report shows the new bit
            // along with the built-in values of the two bytes left alone.
            const std::string out = run_fuse_step(avr, {written}, fuse_options);
            EXPECT_EQ(out, std::string(value == '0' ? row.report_for_0 : row.report_for_1) + "\n");
            // The whole list is compared, so a write to one of the other two fuse bytes would fail
            // as well.
            EXPECT_EQ(fake_serial_sent_bodies(),
                      (std::vector<bytes>{write_body(row.fuse, written), read_body(row.fuse)}));
            // No reply is left over: the step made both exchanges that were scripted.
            EXPECT_EQ(fake_serial_pending(), 0u);
        }
    }
}

// The line reports the bytes as read back, not as written, for each byte that was written;
// the bytes are written and read in the order extended, high, low.
TEST_F(Fuses, TheReportShowsWhatWasReadBack)
{
    // The read-back differs from the written byte, which shows where the report gets its names.
    // With eesave=0 the step writes 0x91; a read-back of 0x00 lists all eight names of the high
    // byte, and 0xFF lists none. Bytes not written keep their built-in names. In the last case the
    // options come in the order low, high, extended but are sent the other way round, and the
    // report shows the built-in line because that is what the device read back.
    struct {
        std::vector<const char *> arguments;
        std::vector<bytes> sent;
        std::vector<std::uint8_t> read_back;
        const char *report;
    } const cases[] = {
        // An extended byte that reads back 0xFF shows neither of its names.
        {{"wdton=0"}, {write_body(extended_fuse, 0xFC), read_body(extended_fuse)}, {0xFF},
         "Fuses: JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
        {{"eesave=0"}, {write_body(high_fuse, 0x91), read_body(high_fuse)}, {0x00},
         "Fuses: M103C OCDEN JTAGEN SPIEN CKOPT EESAVE BOOTSZ1 BOOTSZ0 BOOTRST SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
        {{"eesave=0"}, {write_body(high_fuse, 0x91), read_body(high_fuse)}, {0xFF},
         "Fuses: M103C SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
        {{"cksel0=0"}, {write_body(low_fuse, 0xE0), read_body(low_fuse)}, {0xFF},
         "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0\n"},
        {{"cksel0=0", "bootsz1=1", "m103c=1"},
         {write_body(extended_fuse, 0xFF), read_body(extended_fuse), write_body(high_fuse, 0x9D),
          read_body(high_fuse), write_body(low_fuse, 0xE0), read_body(low_fuse)},
         {0xFD, 0x99, 0xE1},
         "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n"},
    };
    for (const auto &c : cases) {
        // The reports differ from case to case, so the trace tells which one failed.
        SCOPED_TRACE(c.report);
        fuse_options = {};
        for (const char *argument : c.arguments)
            parse_fuse_option(argument, run);
        avr_t avr{};
        EXPECT_EQ(run_fuse_step(avr, c.read_back, fuse_options), c.report);
        EXPECT_EQ(fake_serial_sent_bodies(), c.sent);
        EXPECT_EQ(fake_serial_pending(), 0u);
    }
}

// Without options nothing is sent and the built-in bytes are reported; a target without fuses
// gets nothing sent either, and a warning only when options were given.
TEST_F(Fuses, NothingIsSentWithoutOptionsOrWithoutFuses)
{
    avr_t avr{};
    // No option has been parsed yet in this test, so no fuse byte is due and no reply needs to be
    // queued.
    EXPECT_EQ(run_fuse_step(avr, {}, fuse_options),
              "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n");
    EXPECT_TRUE(fake_serial_sent_bodies().empty());

    // Without fuses the step prints no report line: its output is empty, or the warning alone.
    for (const bool given : {false, true}) {
        fuse_options = {};
        if (given)
            parse_fuse_option("wdton=0", run);
        avr_t no_fuses{};
        // Done by hand, not with run_fuse_step, which attaches the device itself and would leave
        // no chance to clear have_fuses between that and the step.
        fake_serial_attach_atmega128(no_fuses);
        no_fuses.device.have_fuses = 0;
        testing::internal::CaptureStdout();
        fuse_step(&no_fuses, fuse_options);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  given ? "WARNING: device has no fuses\n" : "");
        // Even with wdton=0 given, the warning takes the place of the write.
        EXPECT_TRUE(fake_serial_sent_bodies().empty());
    }
}

}  // namespace
