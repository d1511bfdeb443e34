/*
 * Checks fuse options in two stages: parse_fuse_option records each argument in the run's option
 * table, and apply_fuse_options turns that table into the three fuse bytes.
 */
#include "run/fuses.h"

#include <gtest/gtest.h>

#include "run/command_line.h"

namespace {

// The -o options are read into a run record, as the command line does.
struct Fuses : testing::Test {
    run_state_t run;
    // An alias into `run`, so the tests see what the parser stored there.
    fuse_options_t &fuse_options = run.fuse_options;
};

// The text has to match the table exactly, in lower case and with its `=`.
std::size_t row_of(std::string_view text)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++)
        if (fuse_option_table[row].text == text)
            return row;
    return fuse_option_table.size();
}

TEST_F(Fuses, AcceptedOptionsSetTheirRow)
{
    // A stored value is -1 for `=0` and 1 for `=1`, leaving 0 for options not given. The cases
    // also show that letter case and text after the digit do not matter.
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
        int named = 0;
        // Counting the non-zero rows shows that no other row was touched.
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
        // The parser exits the process, so each case runs in a child; the exit status is 0 even
        // for a bad option, and the message is matched on stderr.
        EXPECT_EXIT(parse_fuse_option(argument, run), testing::ExitedWithCode(0),
                    std::string("Incorrect option: `") + argument + "'")
            << argument;
    }
}

TEST_F(Fuses, WrittenBytesStartFromTheBuiltinValues)
{
    // Each option sets or clears one bit: `wdton=0` clears bit 0 of 0xFD, giving 0xFC, and
    // `spien=1` sets bit 5 of 0x99, giving 0xB9. `m103c=0` changes nothing, as its bit is already
    // 0.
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
        // Options add up within a run, so each case starts from an empty table.
        fuse_options = {};
        for (const char *argument : c.arguments)
            parse_fuse_option(argument, run);
        fuse_bytes_t bytes = apply_fuse_options(fuse_options);
        EXPECT_EQ(bytes.extended, c.expected.extended);
        EXPECT_EQ(bytes.high, c.expected.high);
        EXPECT_EQ(bytes.low, c.expected.low);
    }
}

}  // namespace
