// The command line of the real binary: every check, message, stream and status that comes
// before the programmer is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e_harness.h"

namespace {

std::string usage_text(const char *default_address = "0x14000")
{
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
                       "\t-r file\t\tappend a record of the run to file\n"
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

const std::string srec_rename_hint = "   zarvik takes S-record files named *.sre: rename or link the file\n";

// What one refused command line must print. Complaints about file names, with any conversion
// commands, precede the usage text on stdout; complaints about options or the argument count go to
// stderr. No row fills both.
struct usage_case_t {
    std::vector<std::string> args;
    std::string out_before_usage;   // stdout text printed before the usage text
    std::string err;                // exact stderr, or a suffix when err_is_suffix
    // Set for the rows where the scanner's diagnostic precedes the program's message, so that the
    // test does not depend on the scanner's wording.
    bool err_is_suffix;
    // Compared as text, so the format counts too: a zero address shows as 0, without the 0x.
    const char *default_address;
};

// A mistake never ends with status 0, so that a script sees it.
TEST(CommandLine, UsageErrorsPrintTheirMessageAndTheUsageTextWithStatus1)
{
    const usage_case_t cases[] = {
        {{}, "", "-- Incorrect number of arguments: 0\n", false, "0x14000"},
        {{"-v", "-D"}, "", "-- Incorrect number of arguments: 0\n", false, "0x14000"},
        {{"-5", "a.sre"}, "", "Incorrect option: `5'\n", false, "0x14000"},
        {{"-x", "a.sre"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        // Long options other than --help and --version are unknown letters like any other;
        // those two are options too, not arguments.
        {{"-?"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        {{"--usage"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        {{"a.sre", "--help"}, "-- Illegal filename (ttf-file required): --help\n", "", false, "0x14000"},
        {{"--", "--version"}, "-- Illegal filename (sre-file required): --version\n", "", false, "0x14000"},
        {{"a.sre", "-f"}, "-- Illegal filename (ttf-file required): -f\n", "", false, "0x14000"},
        {{"-f"}, "", "Incorrect option: `?'\n", true, "0x14000"},
        {{"a.sre", "-v"}, "-- Illegal filename (ttf-file required): -v\n", "", false, "0x14000"},
        {{"CODE.SRE"}, "-- Illegal filename (sre-file required): CODE.SRE\n", "", false, "0x14000"},
        // S-records under the other tools' names get told the name zarvik takes.
        {{"code.s19", "x.ttf"},
         "-- Illegal filename (sre-file required): code.s19\n"
         "   zarvik takes S-record files named *.sre: rename or link the file\n", "", false, "0x14000"},
        {{"fw.s28"}, "-- Illegal filename (sre-file required): fw.s28\n" + srec_rename_hint, "", false, "0x14000"},
        {{"out/fw.S37"}, "-- Illegal filename (sre-file required): out/fw.S37\n" + srec_rename_hint, "", false, "0x14000"},
        {{"FW.SREC"}, "-- Illegal filename (sre-file required): FW.SREC\n" + srec_rename_hint, "", false, "0x14000"},
        {{"fw.mot"}, "-- Illegal filename (sre-file required): fw.mot\n" + srec_rename_hint, "", false, "0x14000"},
        {{"fw.s19.txt"}, "-- Illegal filename (sre-file required): fw.s19.txt\n", "", false, "0x14000"},
        // Code files of another format get the commands that make S-records of them, by
        // their name alone: none of these files exists.
        {{"blink.hex"},
         "-- Illegal filename (sre-file required): blink.hex\n"
         "   make S-records with: avr-objcopy -O srec blink.hex blink.sre\n"
         "   or with: srec_cat blink.hex -intel -o blink.sre\n", "", false, "0x14000"},
        {{"out.v2/BLINK.IHX", "main.ttf"},
         "-- Illegal filename (sre-file required): out.v2/BLINK.IHX\n"
         "   make S-records with: avr-objcopy -O srec out.v2/BLINK.IHX out.v2/BLINK.sre\n"
         "   or with: srec_cat out.v2/BLINK.IHX -intel -o out.v2/BLINK.sre\n", "", false, "0x14000"},
        {{"build/firmware.elf"},
         "-- Illegal filename (sre-file required): build/firmware.elf\n"
         "   make S-records with: avr-objcopy -O srec -R .eeprom build/firmware.elf build/firmware.sre\n",
         "", false, "0x14000"},
        {{"image.bin"},
         "-- Illegal filename (sre-file required): image.bin\n"
         "   make S-records with: avr-objcopy -I binary -O srec image.bin image.sre\n", "", false, "0x14000"},
        {{"blink.hex.txt"}, "-- Illegal filename (sre-file required): blink.hex.txt\n", "", false, "0x14000"},
        {{"hex"}, "-- Illegal filename (sre-file required): hex\n", "", false, "0x14000"},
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
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, c.out_before_usage + usage_text(c.default_address)) << label;
        if (c.err_is_suffix) {
            ASSERT_GE(r.err.size(), c.err.size()) << label;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << label;
            EXPECT_GT(r.err.size(), c.err.size()) << label << ": the scanner's own diagnostic comes first";
        } else {
            EXPECT_EQ(r.err, c.err) << label;
        }
    }
}

// Asked for, help and the version are answers, not mistakes: stdout, status 0, nothing else.
TEST(CommandLine, HelpAndVersionAnswerOnStdoutWithStatus0)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, usage_text()},
        {{"--help", "a.sre", "main.ttf", "0x2000"}, usage_text()},
        {{"--version"}, "zarvik 1.4\n"},
        {{"--version", "-x"}, "zarvik 1.4\n"},
        {{"-v", "-f", "COM3", "--help"}, usage_text()},
        {{"-vD", "--version", "a.sre"}, "zarvik 1.4\n"},
        // An option's argument is no option.
        {{"-f", "--help", "--version"}, "zarvik 1.4\n"},
    };
    for (const auto &c : cases) {
        process_result_t r = run_zarvik_process(c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The rows sit at the edges of the checks: code.sre.bak merely contains ".sre", abcd.ttf has
// exactly 8 characters, and m.ttf is short but comes first. The options appear grouped, attached
// and separate, with names in both letter cases. The test needs these code files to be absent from
// the directory the binary runs in.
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
        // An empty stdout rules out the usage text and also the "Memory:" range, which appears
        // once a code file has been read.
        EXPECT_EQ(r.out, "") << c.srec;
        EXPECT_EQ(r.err, "\n-- " + c.srec + ": No such file or directory\n") << c.srec;
    }
}

TEST(CommandLine, GroupedLettersAfterAStopArePositional)
{
    // After "--" even an option-looking word is the code file, and it lacks ".sre".
    process_result_t r = run_zarvik_process({"--", "-v"});
    EXPECT_EQ(r.status, 1);
    // The address is still the default, as the run stops at the first positional word.
    EXPECT_EQ(r.out, "-- Illegal filename (sre-file required): -v\n" + usage_text());
}

// stdout and stderr on one pipe, as on a terminal: a message that follows the unfinished
// Memory line starts on a line of its own, and one that brings its own newline gets no second.
TEST(CommandLine, AMessageBehindTheOpenMemoryLineStartsALineOfItsOwn)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3, 4}));
    write_file(dir + "/stray.ttf", "1,2,3,\n4,x5,6\n");
    ASSERT_EQ(mkdir((dir + "/folder.ttf").c_str(), 0755), 0);
    const struct {
        const char *ttf;
        std::string both;
    } cases[] = {
        {"stray.ttf", "Memory: 0-0x4\n" + dir + "/stray.ttf:2: not a TTF number: x5,6\n"},
        {"folder.ttf", "Memory: 0-0x4\n-- " + dir + "/folder.ttf: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ttf);
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        const std::vector<std::string> zarvik = zarvik_command({dir + "/code.sre", dir + "/" + c.ttf});
        argv.insert(argv.end(), zarvik.begin(), zarvik.end());
        const process_result_t r = run_process(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.both);
    }
}

// A code or data file that is not read whole ends the run with status 1 before the
// programmer is opened: the stand-in sees no frame. A wrong checksum only warns.
TEST(CommandLine, BadInputFilesEndTheRunBeforeTheProgrammerIsOpened)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3, 4}));
    write_file(dir + "/digit.sre", "S1050010AXBB85\n");
    write_file(dir + "/blink.sre", ":02001000AABB89\n:00000001FF\n");
    write_file(dir + "/stray.ttf", "1,2,3,\n4,x5,6\n");
    write_file(dir + "/big.ttf", "1,2,300,4\n");
    // Read as bytes on every build: a 0x1A inside a file is text, not its end.
    write_file(dir + "/mid1a.ttf", "1,2,\x1a" "3,4\n");
    write_file(dir + "/line1a.sre", "S1050010AABB85\n\x1a\nS1050600CCDD00\n");
    write_file(dir + "/title.ttf", "1,\x1b]0;TITLE\x07\x1b[2J\n");
    write_file(dir + "/title.sre", "S1050010AA\x1b[2J\n");
    std::string too_much;
    for (int i = 0; i <= 131072; i++)
        too_much += "0,";
    write_file(dir + "/too_much.ttf", too_much);
    ASSERT_EQ(mkdir((dir + "/folder.ttf").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/folder.sre").c_str(), 0755), 0);
    struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } const cases[] = {
        {{dir + "/digit.sre"}, "", dir + "/digit.sre: bad record: S1050010AXBB85\n\n"},
        {{dir + "/blink.sre"}, "",
         dir + "/blink.sre: bad file format\n"
               "   make S-records with: avr-objcopy -O srec " + dir + "/blink.sre " + dir + "/blink-srec.sre\n"
               "   or with: srec_cat " + dir + "/blink.sre -intel -o " + dir + "/blink-srec.sre\n"},
        {{dir + "/code.sre", dir + "/stray.ttf"}, "Memory: 0-0x4\n", dir + "/stray.ttf:2: not a TTF number: x5,6\n"},
        {{dir + "/code.sre", dir + "/big.ttf"}, "Memory: 0-0x4\n", dir + "/big.ttf:1: not a byte: 300\n"},
        {{dir + "/code.sre", dir + "/mid1a.ttf"}, "Memory: 0-0x4\n", dir + "/mid1a.ttf:1: not a TTF number: \\x1a3,4\n"},
        {{dir + "/line1a.sre"}, "", dir + "/line1a.sre: bad file format\n"},
        {{dir + "/code.sre", dir + "/too_much.ttf"}, "Memory: 0-0x4\n",
         dir + "/too_much.ttf: too much TTF data (more than 131072 bytes)\n"},
        // Quoted input reaches the terminal with its control bytes shown, not obeyed.
        {{dir + "/code.sre", dir + "/title.ttf"}, "Memory: 0-0x4\n",
         dir + "/title.ttf:1: not a TTF number: \\x1b]0;TITLE\\x07\\x1b[2J\n"},
        {{dir + "/title.sre"}, "", dir + "/title.sre: bad record: S1050010AA\\x1b[2J\n\n"},
        // The message begins with a newline of its own: the Memory line gets no second one.
        {{dir + "/code.sre", dir + "/folder.ttf"}, "Memory: 0-0x4", "\n-- " + dir + "/folder.ttf: Is a directory\n"},
        {{dir + "/folder.sre"}, "", "\n-- " + dir + "/folder.sre: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        sim_run_t run = run_against_sim(c.args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.sim.get("frames"), "0");
        EXPECT_TRUE(logged_bodies(run.sim, "host->sim").empty());
    }

    write_file(dir + "/patched.sre", "S1050010AABB00\nS1050012CCDD00\nS1050014EEFF00\nS9030000FC\n");
    sim_run_t patched = run_against_sim({"-u", dir + "/patched.sre"});
    EXPECT_EQ(patched.result.status, 0);
    EXPECT_EQ(patched.result.err, dir + "/patched.sre:1: checksum mismatch: found 00, computed 85\n" + dir +
                                      "/patched.sre: 2 more records with wrong checksums\n");
    EXPECT_EQ(line_starting(patched.result.out, "Memory:"), "Memory: 0-0x16\n");
    EXPECT_EQ(std::vector<std::uint8_t>(patched.sim.flash.begin() + 0x10, patched.sim.flash.begin() + 0x16),
              (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
}

// The chip never takes SPIEN=1 over the serial interface: refused before any file is read,
// with a message of its own and no usage text. spien=0 goes on.
TEST(CommandLine, SpienOneIsRefusedWithStatus1)
{
    // Upper, lower and mixed case are refused alike. The last row names no code file and still
    // gets this message, so the refusal comes before the arguments are counted; its wdton=0 shows
    // that an earlier good option does not hide the bad one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-o", "spien=1", "a.sre"}, {"-oSPIEN=1", "a.sre"}, {"-o", "wdton=0", "-o", "Spien=1"}}) {
        process_result_t r = run_zarvik_process(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "SPIEN cannot be changed in serial programming mode\n") << args[1];
    }
    process_result_t r = run_zarvik_process({"-o", "spien=0", "a.sre"});
    EXPECT_EQ(r.status, 1);
    // Status 1 is shared with the refusal above, so this text is what proves that spien=0 got as
    // far as reading the file.
    EXPECT_EQ(r.err, "\n-- a.sre: No such file or directory\n");
}

}  // namespace
