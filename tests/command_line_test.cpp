// The command line of the real binary: every check, message, stream and status that comes
// before the programmer is opened.
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace {

// Returns the exact text expected on stdout, with default_address spliced in as its last word. The
// program prints the address it holds at that moment, so a row whose address argument was read
// before the bad file name passes the changed value here: "0x1000" after 4096.
std::string usage_text(const char *default_address = "0x14000")
{
    // Wrapping the literal in std::string is what lets + append default_address, since two plain
    // char pointers cannot be added.
    return std::string("\nZarvik, Version 1.4\n"
                       "\nUsage:\n"
                       "\tzarvik [-vnh5uD] [-f dev] srec-file [ttf-file [address] [ttf-file...]]\n"
                       "Options:\n"
                       "\t-v\t\tverify only\n"
                       "\t-n\t\tdo not pack TTF data\n"
                       "\t-h\t\tpack TTF data using Huffman method\n"
                       "\t-5\t\tuse 5V device timing (default 3.3V)\n"
                       "\t-u\t\tleave memory unprotected\n"
                       "\t-D\t\tprint debugging information\n"
                       "\t-f dev\t\tserial device name, e.g. COM1 or /dev/cua01\n"
                       "\t-o option=0/1\toption for ATmega128; available options are:\n"
                       "\t\t\tM103C, WDTON, OCDEN, JTAGEN, SPIEN, CKOPT, EESAVE,\n"
                       "\t\t\tBOOTSZ1, BOOTSZ0, BOOTRST, BODLEVEL, BODEN,\n"
                       "\t\t\tSUT1, SUT0, CKSEL3, CKSEL2, CKSEL1, CKSEL0\n"
                       "\tsrec-file\tcode file in SREC format\n"
                       "\tttf-file\toptional data file in Altera TTF format\n"
                       "\tfirmware-id\tfirmware identification for previous TTF file\n"
                       "\taddress\t\tlocation for TTF data, default ") +
           default_address + "\n";
}

// One refused command line and what it must print. Messages about file names go to stdout ahead of
// the usage text, while a bad option or argument count goes to stderr, so each row leaves one of
// out_before_usage and err empty.
struct usage_case_t {
    std::vector<std::string> args;
    std::string out_before_usage;   // stdout text printed before the usage text
    std::string err;                // exact stderr, or a suffix when err_is_suffix
    // True where the option scanner writes a diagnostic of its own first; its wording is not
    // pinned, just the program's message after it.
    bool err_is_suffix;
    const char *default_address;
};

TEST(CommandLine, UsageErrorsPrintTheirMessageAndTheUsageTextWithStatus0)
{
    // The address rows use a bad later file name to bring out the usage text, which then shows how
    // the address was parsed. The low eight bits are dropped: 0x1ff, 511 and octal 0777 are one
    // number and show as 0x100. Saturation comes before that, so 0x7fffffff shows as 0x7fffff00.
    // The length rule spares the first TTF file: m.ttf passes there, while abc.ttf, with 7
    // characters, fails as the second.
    const usage_case_t cases[] = {
        {{}, "", "-- Incorrect number of arguments: 0\n", false, "0x14000"},
        {{"-v", "-D"}, "", "-- Incorrect number of arguments: 0\n", false, "0x14000"},
        {{"-5", "a.sre"}, "", "Incorrect option: `5'\n", false, "0x14000"},
        {{"-x", "a.sre"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        {{"a.sre", "-f"}, "-- Illegal filename (ttf-file required): -f\n", "", false, "0x14000"},
        {{"-f"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        {{"a.sre", "-v"}, "-- Illegal filename (ttf-file required): -v\n", "", false, "0x14000"},
        {{"CODE.SRE"}, "-- Illegal filename (sre-file required): CODE.SRE\n", "", false, "0x14000"},
        {{"code.s19", "x.ttf"}, "-- Illegal filename (sre-file required): code.s19\n", "", false, "0x14000"},
        {{"a.sre", "m.ttf", "abc.ttf"}, "-- Illegal filename (<8 chars): abc.ttf\n", "", false, "0x14000"},
        {{"a.sre", "m.ttf", "0x2000", "longname.ttf", "x.ttf"},
         "-- Illegal filename (<8 chars): x.ttf\n", "", false, "0x2000"},
        {{"a.sre", "main.ttf", "4096", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x1000"},
        {{"a.sre", "main.ttf", "0x1ff", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x100"},
        {{"a.sre", "main.ttf", "511", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x100"},
        {{"a.sre", "main.ttf", "0x100", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x100"},
        {{"a.sre", "main.ttf", "abc", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0"},
        {{"a.sre", "main.ttf", "0777", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x100"},
        // Beyond 32 bits the address saturates instead of wrapping to a plausible one.
        {{"a.sre", "main.ttf", "0x100014000", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x7fffff00"},
        // A negative address shows as its 32-bit value.
        {{"a.sre", "main.ttf", "-1", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0xffffff00"},
        {{"a.sre", "main.ttf", "-0x100000000", "bad.txt"},
         "-- Illegal filename (ttf-file required): bad.txt\n", "", false, "0x80000000"},
        {{"-o", "m103c=2", "a.sre"}, "", "Incorrect option: `m103c=2'\n", false, "0x14000"},
        {{"-ofoo", "a.sre"}, "", "Incorrect option: `foo'\n", false, "0x14000"},
        {{"-o", "wdton=0", "-o"}, "", "Incorrect option: `?'\n", true, "0x14000"},
    };
    for (const usage_case_t &c : cases) {
        process_result_t r = run_zarvik_process(c.args);
        // Joins the arguments so that a failure names its row; it stays empty for the row without
        // arguments.
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, c.out_before_usage + usage_text(c.default_address)) << label;
        if (c.err_is_suffix) {
            // This has to be an ASSERT ahead of the substr: on a shorter stderr the unsigned
            // subtraction would wrap and substr would throw std::out_of_range. A failure leaves
            // the test function, so the later rows are then not run.
            ASSERT_GE(r.err.size(), c.err.size()) << label;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << label;
            EXPECT_GT(r.err.size(), c.err.size()) << label << ": the scanner's own diagnostic comes first";
        } else {
            EXPECT_EQ(r.err, c.err) << label;
        }
    }
}

TEST(CommandLine, AcceptedCommandLinesGoOnToReadTheSrecordFile)
{
    // Each of these passes the argument checks; the run then fails on the missing code file.
    struct {
        std::vector<std::string> args;
        std::string srec;
    } const cases[] = {
        {{"missing.sre"}, "missing.sre"},
        {{"code.sre.bak"}, "code.sre.bak"},
        {{"a.sre", "main.ttf", "abcd.ttf"}, "a.sre"},
        {{"a.sre", "m.ttf", "0x3000", "second.ttf", "third.ttf"}, "a.sre"},
        {{"-vDnhu", "-f", "/dev/null", "-o", "wdton=0", "a.sre"}, "a.sre"},
        {{"-f/dev/null", "-owdton=0", "-o", "SUT1=1", "b.sre"}, "b.sre"},
        {{"--", "c.sre"}, "c.sre"},
    };
    for (const auto &c : cases) {
        process_result_t r = run_zarvik_process(c.args);
        EXPECT_EQ(r.status, 1) << c.srec;
        EXPECT_EQ(r.out, "") << c.srec;
        EXPECT_EQ(r.err, "\n-- " + c.srec + ": No such file or directory\n") << c.srec;
    }
}

TEST(CommandLine, GroupedLettersAfterAStopArePositional)
{
    // After "--" even an option-looking word is the code file, and it lacks ".sre".
    process_result_t r = run_zarvik_process({"--", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-- Illegal filename (sre-file required): -v\n" + usage_text());
}

// The chip never takes SPIEN=1 over the serial interface: refused before any file is read,
// with a message of its own and no usage text. spien=0 goes on.
TEST(CommandLine, SpienOneIsRefusedWithStatus1)
{
    // The option name is taken in any of these letter cases, attached or separate. The last row
    // has no code file, yet it gets the SPIEN message and not the one about the number of
    // arguments, so the refusal comes first. One element has to name its type, since nested braced
    // lists alone give the loop nothing to deduce from.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-o", "spien=1", "a.sre"}, {"-oSPIEN=1", "a.sre"}, {"-o", "wdton=0", "-o", "Spien=1"}}) {
        process_result_t r = run_zarvik_process(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "SPIEN cannot be changed in serial programming mode\n") << args[1];
    }
    process_result_t r = run_zarvik_process({"-o", "spien=0", "a.sre"});
    EXPECT_EQ(r.status, 1);
    // The refusal also ends with status 1, so it is this message that shows the option was
    // accepted.
    EXPECT_EQ(r.err, "\n-- a.sre: No such file or directory\n");
}

}  // namespace
