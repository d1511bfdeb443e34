// Whole runs of the real zarvik against zarvik-sim: what reaches the chip, what the user sees,
// and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "e2e_harness.h"

namespace {

constexpr const char *fuses_builtin =
    "Fuses: M103C JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n";

// Named from the examples' folder, as the README runs them: the identifiers in the data
// directory are then main, fpga and dspc.
std::vector<std::string> example_ttf_files()
{
    return {"main.ttf", "fpga2.ttf", "dspcfg.ttf"};
}

sim_run_t run_in_examples(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options = {})
{
    streams_t streams;
    streams.working_dir = examples_dir();
    return run_against_sim(zarvik_args, sim_options, std::chrono::seconds(60), {}, streams);
}

// The chip holds the image in both ranges, with the pad byte behind an odd range, and nothing
// was programmed elsewhere. The last page of a range goes out whole, so its positions behind
// the range carry whatever the page buffer held there: they are not looked at.
void expect_flash_holds(const sim_state_t &sim, const expected_image_t &want)
{
    ASSERT_EQ(sim.flash.size(), 131072u);
    struct range_t {
        std::uint32_t begin, end;
    };
    std::vector<range_t> ranges{{0, want.code_end}};
    if (want.data_end > want.ttf_address)
        ranges.push_back({static_cast<std::uint32_t>(want.ttf_address), static_cast<std::uint32_t>(want.data_end)});
    std::vector<int> expected(sim.flash.size(), 0xFF);
    for (const range_t &r : ranges) {
        if (r.end == r.begin)
            continue;
        for (std::uint32_t a = r.begin; a < r.end; a++)
            expected[a] = want.image[a];
        std::uint32_t page_end = std::min<std::uint32_t>((r.end + 255) / 256 * 256, 131072);
        for (std::uint32_t a = r.end; a < page_end; a++)
            expected[a] = -1;
        if ((r.end - r.begin) % 2)
            expected[r.end] = 0x00;
    }
    for (std::uint32_t a = 0; a < sim.flash.size(); a++) {
        if (expected[a] >= 0 && sim.flash[a] != expected[a]) {
            ADD_FAILURE() << "flash at " << std::hex << a << " is " << int(sim.flash[a]) << ", expected "
                          << expected[a];
            return;
        }
    }
}

TEST(WholeRun, WritesAndVerifiesCodeAndThreeTtfFilesInEveryForm)
{
    struct {
        const char *option;
        block_form form;
    } const forms[] = {{nullptr, block_form::zero_run}, {"-h", block_form::huffman}, {"-n", block_form::plain}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.option ? f.option : "zero-run");
        std::vector<std::string> args;
        if (f.option)
            args.push_back(f.option);
        args.push_back("code.sre");
        for (const std::string &t : example_ttf_files())
            args.push_back(t);
        sim_run_t run = run_in_examples(args);
        expected_image_t want =
            expected_image("code.sre", example_ttf_files(), f.form, reference_ttf_address, examples_dir());

        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        const std::string &out = run.result.out;
        long size = static_cast<long>(want.code_end) + want.data_end - want.ttf_address;
        EXPECT_EQ(line_starting(out, "Device:"),
                  "Device: ATmega128, using " + std::to_string(size) + " bytes of total 130048 flash memory\n");
        EXPECT_EQ(line_starting(out, "Fuses:"), fuses_builtin);
        EXPECT_NE(out.find("Program: "), std::string::npos);
        EXPECT_NE(out.find("# done in "), std::string::npos);
        EXPECT_EQ(line_starting(out, "Rate:").substr(0, 6), "Rate: ");
        EXPECT_TRUE(out.ends_with("Memory read/write protection enabled.\n")) << out;

        expect_flash_holds(run.sim, want);
        EXPECT_EQ(run.sim.get("lock"), "c0");
        EXPECT_EQ(run.sim.get("erases"), "1");
        expect_port_restored(run.sim);
    }
}

TEST(WholeRun, LeaveUnprotectedWritesNoLockBits)
{
    sim_run_t run = run_against_sim({"-u", example("code.sre"), example("main.ttf")});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out.find("protection"), std::string::npos);
    EXPECT_EQ(run.sim.get("lock"), "ff");
    expect_flash_holds(run.sim, expected_image(example("code.sre"), {example("main.ttf")}, block_form::zero_run));
    expect_port_restored(run.sim);
}

TEST(WholeRun, ExactConsoleOutputOfASmallRun)
{
    std::string dir = make_temp_dir();
    std::vector<std::uint8_t> code(100);
    for (std::size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<std::uint8_t>(i * 7 + 1);
    write_file(dir + "/small.sre", make_srec(0, code));
    sim_run_t run = run_against_sim({dir + "/small.sre"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, std::string("Memory: 0-0x64\n"
                                          "Device: ATmega128, using 100 bytes of total 130048 flash memory\n") +
                                  fuses_builtin +
                                  "Program: .\b-\b## done in 1 seconds.\n"
                                  "Rate: 100 bytes per second\n"
                                  "Memory read/write protection enabled.\n");
}

TEST(WholeRun, EmptyImageHandlesNoBlock)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/empty.sre", "S00600004844521B\nS9030000FC\n");
    sim_run_t run = run_against_sim({"-u", dir + "/empty.sre"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, std::string("Memory: 0-0\n"
                                          "Device: ATmega128, using 0 bytes of total 130048 flash memory\n") +
                                  fuses_builtin + "Program: .\b# done in 1 seconds.\nRate: 0 bytes per second\n");
    EXPECT_EQ(run.sim.get("pages_written"), "0");
    // Programmed all the same, but not without a word.
    EXPECT_EQ(run.result.err, dir + "/empty.sre: no data records\n");
}

// A file that DOS-era tools closed with 0x1A is read as the same file without it: the run's
// output is byte for byte the plain files' run.
TEST(WholeRun, A0x1AAtTheEndOfEachFileIsNoData)
{
    std::string dir = make_temp_dir();
    // Without the end record, so that the reading comes to the 0x1A.
    std::string records = make_srec(0, sample_code(300));
    records.resize(records.rfind("S9"));
    write_file(dir + "/plain.sre", records);
    write_file(dir + "/dos.sre", records + "\x1a");
    write_file(dir + "/plain.ttf", "1,2,0,0,0,0,0,3,255\r\n");
    write_file(dir + "/dos.ttf", "1,2,0,0,0,0,0,3,255\r\n\x1a");
    streams_t streams;
    streams.working_dir = dir;
    sim_run_t plain = run_against_sim({"plain.sre", "plain.ttf"}, {}, std::chrono::seconds(60), {}, streams);
    sim_run_t dos = run_against_sim({"dos.sre", "dos.ttf"}, {}, std::chrono::seconds(60), {}, streams);
    EXPECT_EQ(plain.result.status, 0) << plain.result.err;
    EXPECT_EQ(dos.result.status, 0) << dos.result.err;
    EXPECT_EQ(dos.result.err, "");
    EXPECT_EQ(dos.result.out, plain.result.out);
    EXPECT_TRUE(dos.result.out.starts_with("Memory: 0-0x12c, 0x14000-")) << dos.result.out;
    EXPECT_TRUE(dos.sim.flash == plain.sim.flash);
}

// Nothing on the ISP header reads as all ones, a line held low as all zeros: the run ends
// after the signature read, before anything is erased, and leaves programming mode.
TEST(WholeRun, NoChipOnTheHeaderEndsTheRunBeforeTheErase)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/small.sre", make_srec(0, sample_code(100)));
    const struct {
        const char *signature;
        const char *message;
    } cases[] = {
        {"ffffff", "No target: the signature reads ff ff ff; check the ISP cable and the target's power.\n"},
        {"000000", "No target: the signature reads 00 00 00; check the ISP cable and the target's power.\n"},
    };
    for (const auto &c : cases) {
        for (const char *mode : {"", "-v"}) {
            SCOPED_TRACE(std::string(c.signature) + " " + mode);
            std::vector<std::string> args;
            if (*mode)
                args.push_back(mode);
            args.push_back(dir + "/small.sre");
            sim_run_t run = run_against_sim(args, {"--signature", c.signature});
            EXPECT_EQ(run.result.status, 255);
            EXPECT_EQ(run.result.err, c.message);
            EXPECT_EQ(run.result.out, "Memory: 0-0x64\n");
            EXPECT_EQ(run.sim.get("erases"), "0");
            EXPECT_EQ(run.sim.get("pages_written"), "0");
            expect_port_restored(run.sim);
        }
    }
}

// The target looks a file up by its identifier, the first four characters of its argument:
// a later file that shares one with an earlier one can never be found.
TEST(WholeRun, FilesThatShareAnIdentifierAreNamedAndTheRunGoesOn)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, sample_code(100)));
    for (const char *name : {"first.ttf", "fpga_one.ttf", "fpga_two.ttf", "main_alt.ttf", "fpga_three.ttf"})
        write_file(dir + "/" + name, "1,2,3\n");
    streams_t streams;
    streams.working_dir = dir;
    sim_run_t run = run_against_sim({"-u", "code.sre", "first.ttf", "fpga_one.ttf", "fpga_two.ttf", "main_alt.ttf",
                                     "fpga_three.ttf"},
                                    {}, std::chrono::seconds(60), {}, streams);
    EXPECT_EQ(run.result.status, 0);
    // The first file is "main" whatever its name.
    EXPECT_EQ(run.result.err,
              "fpga_one.ttf and fpga_two.ttf share the identifier 'fpga': the target finds only the first\n"
              "first.ttf and main_alt.ttf share the identifier 'main': the target finds only the first\n"
              "fpga_one.ttf and fpga_three.ttf share the identifier 'fpga': the target finds only the first\n");
    EXPECT_TRUE(run.result.out.starts_with("Memory: 0-0x64, 0x14030-0x14034 (unpacked), ")) << run.result.out;

    // Passed by path, the folder's first characters are every later file's identifier.
    sim_run_t by_path = run_against_sim(
        {"-u", dir + "/code.sre", dir + "/first.ttf", dir + "/fpga_one.ttf", dir + "/fpga_two.ttf"});
    EXPECT_EQ(by_path.result.status, 0);
    EXPECT_EQ(by_path.result.err, dir + "/fpga_one.ttf and " + dir + "/fpga_two.ttf share the identifier '" +
                                      dir.substr(0, 4) + "': the target finds only the first\n");
    sim_run_t distinct = run_against_sim({"-u", "code.sre", "first.ttf", "fpga_one.ttf"}, {}, std::chrono::seconds(60),
                                         {}, streams);
    EXPECT_EQ(distinct.result.err, "");
}

// A run that fails once the erase was accepted says, behind the failure's own message, what
// the chip now holds: the ranges verified, written as the Memory line writes ranges.
TEST(WholeRun, AFailureMidPassSaysWhatTheChipHolds)
{
    std::vector<std::string> files = example_ttf_files();
    expected_image_t want =
        expected_image("code.sre", files, block_form::zero_run, reference_ttf_address, examples_dir());
    // A stuck bit in the data range's second block, on a bit the image has at 0.
    std::uint32_t stuck = static_cast<std::uint32_t>(want.ttf_address) + 0x100;
    while (want.image[stuck] & 0x10)
        stuck++;
    ASSERT_LT(stuck, static_cast<std::uint32_t>(want.ttf_address) + 0x200);
    char fault[32];
    std::snprintf(fault, sizeof fault, "stuck:%x:4", stuck);
    std::vector<std::string> args{"code.sre"};
    args.insert(args.end(), files.begin(), files.end());
    sim_run_t run = run_in_examples(args, {"--fault", fault});
    EXPECT_EQ(run.result.status, 1);
    char line[80];
    std::snprintf(line, sizeof line, "\nerror at address %#x: file=%#x, mem=%#x\n", stuck, want.image[stuck],
                  want.image[stuck] | 0x10);
    EXPECT_TRUE(run.result.out.ends_with(line)) << run.result.out;
    char verified[120];
    std::snprintf(verified, sizeof verified, "The chip is erased; verified so far: 0-%#x, %#x-%#x.\n", want.code_end,
                  want.ttf_address, want.ttf_address + 0xff);
    EXPECT_EQ(run.result.err, verified);
    EXPECT_EQ(run.sim.get("lock"), "ff");

    // The line gone mid-pass: the progress line is ended before the message.
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, sample_code(1024)));
    sim_run_t gone = run_against_sim({dir + "/code.sre"}, {"--fault", "hangup:50"});
    if (!zarvik_under_wine()) {
        EXPECT_EQ(gone.result.status, 255);
        EXPECT_TRUE(gone.result.out.ends_with("\n")) << gone.result.out;
        const std::string head = "avr-send: read error\nThe chip is erased; verified so far: 0-0x";
        EXPECT_EQ(gone.result.err.substr(0, head.size()), head) << gone.result.err;
    }
}

TEST(WholeRun, OddLastBlocksGetAZeroPadByte)
{
    std::string dir = make_temp_dir();
    std::vector<std::uint8_t> code(301, 0x5A);
    code.back() = 0xFF;   // the pad byte is polled, since the block's last byte is 0xFF
    write_file(dir + "/odd.sre", make_srec(0, code));
    write_file(dir + "/odd.ttf", "1,2,3,0,0,0,0,9,8\n");
    sim_run_t run = run_against_sim({dir + "/odd.sre", dir + "/odd.ttf"});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    expected_image_t want = expected_image(dir + "/odd.sre", {dir + "/odd.ttf"}, block_form::zero_run);
    ASSERT_EQ(want.code_end, 301u);
    ASSERT_EQ((want.data_end - want.ttf_address) % 2, 1);
    expect_flash_holds(run.sim, want);
}

TEST(WholeRun, ImagesThatReachTheEndOfFlash)
{
    std::string dir = make_temp_dir();
    // Code over the whole image: the highest loadable address is 0x1FFFE, so code_end is
    // 0x1FFFF and the pad byte lands on the very last flash byte.
    std::vector<std::uint8_t> code(0x1FFFF);
    for (std::size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 8));
    write_file(dir + "/full.sre", make_srec(0, code));
    sim_run_t full = run_against_sim({"-u", dir + "/full.sre"});
    EXPECT_EQ(full.result.status, 0) << full.result.err;
    EXPECT_EQ(line_starting(full.result.out, "Device:"),
              "Device: ATmega128, using 131071 bytes of total 130048 flash memory\n");
    expect_flash_holds(full.sim, expected_image(dir + "/full.sre", {}, block_form::zero_run));

    // A Huffman block that ends exactly at 0x20000: two values, 1952 bytes, 256 bytes packed.
    std::string ttf;
    for (int i = 0; i < 1952; i++)
        ttf += i % 3 ? "255," : "0,";
    write_file(dir + "/end.ttf", ttf);
    write_file(dir + "/small.sre", make_srec(0, {1, 2, 3, 4}));
    sim_run_t data = run_against_sim({"-h", "-u", dir + "/small.sre", dir + "/end.ttf", "0x1ff00"});
    EXPECT_EQ(data.result.status, 0) << data.result.err;
    EXPECT_EQ(line_starting(data.result.out, "Memory:"),
              "Memory: 0-0x4, 0x1ff00-0x1ffff (pack 1952 to 254 bytes)\n");
    expect_flash_holds(data.sim, expected_image(dir + "/small.sre", {dir + "/end.ttf"}, block_form::huffman, 0x1ff00));
}

TEST(WholeRun, VerifyOnlyPassesOnAChipThatHoldsTheImageAndWritesNothing)
{
    std::vector<std::string> files = example_ttf_files();
    expected_image_t want =
        expected_image("code.sre", files, block_form::zero_run, reference_ttf_address, examples_dir());
    std::vector<std::uint8_t> flash(131072, 0xFF);
    std::copy(want.image.begin(), want.image.begin() + want.code_end, flash.begin());
    std::copy(want.image.begin() + want.ttf_address, want.image.begin() + want.data_end,
              flash.begin() + want.ttf_address);
    std::string dir = make_temp_dir();
    write_file(dir + "/chip.bin", std::string(flash.begin(), flash.end()));

    std::vector<std::string> args{"-v", "code.sre"};
    args.insert(args.end(), files.begin(), files.end());
    sim_run_t run = run_in_examples(args, {"--flash-in", dir + "/chip.bin"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find("Verify: "), std::string::npos);
    EXPECT_EQ(run.result.out.find("protection"), std::string::npos);
    EXPECT_EQ(run.sim.get("erases"), "0");
    EXPECT_EQ(run.sim.get("pages_written"), "0");
    EXPECT_EQ(run.sim.get("fuse_writes"), "0");
    EXPECT_EQ(run.sim.get("lock"), "ff");
    expect_port_restored(run.sim);
}

TEST(WholeRun, VerifyOnlyOnABlankChipReportsTheFirstDifference)
{
    sim_run_t run = run_against_sim({"-v", example("code.sre")});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "The chip was not changed.\n");
    expected_image_t want = expected_image(example("code.sre"), {}, block_form::zero_run);
    std::uint32_t first = 0;
    while (want.image[first] == 0xFF)
        first++;
    char line[80];
    std::snprintf(line, sizeof line, "\nerror at address %#lx: file=%#x, mem=0xff\n",
                  static_cast<unsigned long>(first), want.image[first]);
    EXPECT_TRUE(run.result.out.ends_with(line)) << run.result.out;
    EXPECT_EQ(run.sim.get("lock"), "ff");
    expect_port_restored(run.sim);
}

TEST(WholeRun, AStuckFlashBitIsCaughtAndTheChipIsNotLocked)
{
    std::string dir = make_temp_dir();
    std::vector<std::uint8_t> code(600, 0x00);
    write_file(dir + "/zeros.sre", make_srec(0, code));
    sim_run_t run = run_against_sim({dir + "/zeros.sre"}, {"--fault", "stuck:0x123:4"});
    EXPECT_EQ(run.result.status, 1);
    // The first block passed before the second showed the stuck bit.
    EXPECT_EQ(run.result.err, "The chip is erased; verified so far: 0-0x100.\n");
    EXPECT_TRUE(run.result.out.ends_with("\nerror at address 0x123: file=0, mem=0x10\n")) << run.result.out;
    EXPECT_EQ(run.sim.get("lock"), "ff");
    EXPECT_EQ(run.sim.get("lock_writes"), "0");
    expect_port_restored(run.sim);
}

TEST(WholeRun, AByteSlowToProgramIsPolledUntilItSettles)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, std::vector<std::uint8_t>(256, 0x42)));
    sim_run_t run = run_against_sim({"-u", dir + "/code.sre"}, {"--fault", "slow:0xff:5"});
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_EQ(run.sim.flash[0xFF], 0x42);
}

struct fuse_case_t {
    std::vector<std::string> options;
    std::vector<std::string> sim_options;
    const char *fuse_line;
    const char *extended, *high, *low;   // the chip's fuse bytes afterwards
    const char *fuse_writes;
};

TEST(WholeRun, FuseOptionsProgramOnlyTheBytesTheyName)
{
    const fuse_case_t cases[] = {
        {{"-o", "wdton=0"}, {}, "Fuses: M103C WDTON JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n",
         "fc", "99", "e1", "1"},
        // The high byte is written from its built-in value, whatever the chip held; the low
        // byte, not written, is shown as the chip holds it.
        {{"-o", "eesave=0"}, {"--fuse-high", "0x00", "--fuse-low", "0x3f"},
         "Fuses: M103C JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 BODLEVEL BODEN\n", "fd", "91", "3f", "1"},
        {{"-o", "ocden=1", "-o", "OCDEN=0", "-o", "cksel0=0"}, {},
         "Fuses: M103C OCDEN JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1 CKSEL0\n", "fd", "19", "e0", "2"},
        {{"-o", "m103c=0"}, {}, fuses_builtin, "fd", "99", "e1", "1"},
        {{"-o", "m103c=1", "-o", "wdton=1"}, {}, "Fuses: JTAGEN SPIEN BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n",
         "ff", "99", "e1", "1"},
    };
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {0x0C, 0x94, 0x46, 0x00}));
    for (const fuse_case_t &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("-u");
        args.push_back(dir + "/code.sre");
        sim_run_t run = run_against_sim(args, c.sim_options);
        SCOPED_TRACE(c.fuse_line);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(line_starting(run.result.out, "Fuses:"), c.fuse_line);
        EXPECT_EQ(run.sim.get("fuse_extended"), c.extended);
        EXPECT_EQ(run.sim.get("fuse_high"), c.high);
        EXPECT_EQ(run.sim.get("fuse_low"), c.low);
        EXPECT_EQ(run.sim.get("fuse_writes"), c.fuse_writes);
    }
}

TEST(WholeRun, ATargetWithoutFusesWarnsOnlyWhenOptionsWereGiven)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3, 4}));
    // 1E 97 01 is an ATmega103: no fuse bytes.
    sim_run_t with = run_against_sim({"-u", "-o", "wdton=0", dir + "/code.sre"}, {"--signature", "1e9701"});
    EXPECT_EQ(with.result.status, 0);
    EXPECT_NE(with.result.out.find("Device: ATmega103, using 4 bytes of total 131072 flash memory\n"
                                   "WARNING: device has no fuses\nProgram: "),
              std::string::npos)
        << with.result.out;
    EXPECT_EQ(with.sim.get("fuse_writes"), "0");

    sim_run_t without = run_against_sim({"-u", dir + "/code.sre"}, {"--signature", "1e9701"});
    EXPECT_EQ(without.result.status, 0);
    EXPECT_NE(without.result.out.find("flash memory\nProgram: "), std::string::npos) << without.result.out;
}

TEST(WholeRun, FuseOptionsWithVerifyOnlyStopAfterTheProbe)
{
    sim_run_t run = run_against_sim({"-v", "-o", "wdton=0", example("code.sre")});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "Fuse options are allowed in program mode only\nThe chip was not changed.\n");
    EXPECT_EQ(run.result.out, "Memory: 0-0xc00\n");
    EXPECT_EQ(run.sim.get("fuse_writes"), "0");
    EXPECT_EQ(run.sim.get("erases"), "0");
    expect_port_restored(run.sim);
}

TEST(WholeRun, OtherProgrammersAndChips)
{
    std::string dir = make_temp_dir();
    std::vector<std::uint8_t> code(1000);
    for (std::size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<std::uint8_t>(i * 31 + 7);
    write_file(dir + "/code.sre", make_srec(0, code));
    expected_image_t want = expected_image(dir + "/code.sre", {}, block_form::zero_run);
    struct {
        std::vector<std::string> sim_options;
        const char *device_line;
    } const cases[] = {
        {{"--avrisp"}, "Device: ATmega128, using 1000 bytes of total 130048 flash memory\n"},
        // An AT90s8515 has no page mode: 256-byte blocks go out in word mode.
        {{"--signature", "1e9301", "--page-size", "0", "--flash-size", "8192"},
         "Device: AT90s8515, using 1000 bytes of total 7936 flash memory\n"},
        {{"--signature", "1e9307", "--page-size", "64", "--flash-size", "8192"},
         "Device: ATmega8, using 1000 bytes of total 7936 flash memory\n"},
        {{"--signature", "1e9809", "--flash-size", "131072"},
         "Device: Unknown, using 1000 bytes of total 261120 flash memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device_line);
        sim_run_t run = run_against_sim({dir + "/code.sre"}, c.sim_options);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(line_starting(run.result.out, "Device:"), c.device_line);
        std::vector<std::uint8_t> head(run.sim.flash.begin(), run.sim.flash.begin() + 1000);
        EXPECT_EQ(head, code);
        EXPECT_EQ(run.sim.get("lock"), "c0");
        expect_port_restored(run.sim);
    }
    static_cast<void>(want);
}

// The Fuses line shows the chip: all three bytes as read, in a write run and in a -v run.
TEST(WholeRun, TheFuseLineShowsTheChipsBytes)
{
    std::string dir = make_temp_dir();
    const std::vector<std::uint8_t> code{0x0C, 0x94, 0x46, 0x00};
    write_file(dir + "/code.sre", make_srec(0, code));
    std::vector<std::uint8_t> flash(131072, 0xFF);
    std::copy(code.begin(), code.end(), flash.begin());
    write_file(dir + "/chip.bin", std::string(flash.begin(), flash.end()));
    const std::vector<std::string> chip{"--fuse-extended", "ff", "--fuse-high", "d9", "--fuse-low", "ff",
                                        "--flash-in", dir + "/chip.bin"};
    for (const char *mode : {"-u", "-v"}) {
        SCOPED_TRACE(mode);
        sim_run_t run = run_against_sim({mode, dir + "/code.sre"}, chip);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(line_starting(run.result.out, "Fuses:"), "Fuses: SPIEN BOOTSZ1 BOOTSZ0\n");
        EXPECT_EQ(run.sim.get("fuse_writes"), "0");
        std::vector<std::string> sent = logged_bodies(run.sim, "host->sim");
        const auto read_at = [&](const char *body) { return std::find(sent.begin(), sent.end(), body); };
        // Each byte once, in the order extended, high, low.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "18 04 50 08 00 00"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "18 04 58 08 00 00"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "18 04 50 00 00 00"), 1);
        EXPECT_LT(read_at("18 04 50 08 00 00"), read_at("18 04 58 08 00 00"));
        EXPECT_LT(read_at("18 04 58 08 00 00"), read_at("18 04 50 00 00 00"));
        expect_port_restored(run.sim);
    }
}

// An ATtiny85 keeps other bits in its fuse bytes: no fuse is read and there is no Fuses line.
TEST(WholeRun, AnAttiny85GetsNoFuseLine)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3, 4}));
    sim_run_t run = run_against_sim({"-u", dir + "/code.sre"},
                                    {"--signature", "1e930b", "--page-size", "64", "--flash-size", "8192"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find("Device: ATtiny85, using 4 bytes of total 7936 flash memory\nProgram: "),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(run.result.out.find("Fuses"), std::string::npos);
    for (const std::string &body : logged_bodies(run.sim, "host->sim")) {
        EXPECT_FALSE(body.starts_with("18 04 50")) << body;
        EXPECT_FALSE(body.starts_with("18 04 58")) << body;
    }
}

// A fuse bit that does not take ends the run after its byte has had ten write times to read
// back as written: the chip is erased and not programmed, not locked, and the link is closed.
TEST(WholeRun, AFuseByteThatDoesNotTakeEndsTheRun)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {0x0C, 0x94, 0x46, 0x00}));
    sim_run_t run = run_against_sim({"-o", "eesave=0", "-o", "cksel0=0", dir + "/code.sre"},
                                    {"--fault", "fusebits:high:08"});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.err, "High fuse not set: wrote 0x91, read 0x99.\nThe chip is erased and not programmed.\n");
    EXPECT_EQ(run.result.out.find("Fuses:"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find("Program: "), std::string::npos) << run.result.out;
    // 0.05 s for the write time of 4.5 ms, at least 5 ms by the table's write delay.
    EXPECT_GE(run.result.seconds, 0.05);
    EXPECT_EQ(run.sim.get("fuse_high"), "99");
    EXPECT_EQ(run.sim.get("fuse_low"), "e1");
    EXPECT_EQ(run.sim.get("fuse_writes"), "1");
    EXPECT_EQ(run.sim.get("pages_written"), "0");
    EXPECT_EQ(run.sim.get("lock"), "ff");
    std::vector<std::string> sent = logged_bodies(run.sim, "host->sim");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "17 ac a8 00 91"), 1);
    EXPECT_GT(std::count(sent.begin(), sent.end(), "18 04 58 08 00 00"), 5);
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "17 ac a0 00 e0"), sent.end());
    expect_port_restored(run.sim);
}

// A chip whose fuse write takes 40 ms, eight times the write time waited: each byte is read
// again until it shows what was written, and the next write waits for that.
TEST(WholeRun, ASlowFuseWriteIsReadAgainUntilItTakes)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, std::vector<std::uint8_t>(300, 0x5A)));
    sim_run_t run = run_against_sim({"-u", "-o", "wdton=0", "-o", "eesave=0", dir + "/code.sre"},
                                    {"--fuse-write-time", "40000"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(line_starting(run.result.out, "Fuses:"),
              "Fuses: M103C WDTON JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n");
    EXPECT_EQ(run.sim.get("fuse_extended"), "fc");
    EXPECT_EQ(run.sim.get("fuse_high"), "91");
    EXPECT_EQ(run.sim.get("fuse_writes"), "2");
    EXPECT_EQ(run.sim.get("ignored_while_busy"), "0");
    std::vector<std::string> sent = logged_bodies(run.sim, "host->sim");
    EXPECT_GT(std::count(sent.begin(), sent.end(), "18 04 50 08 00 00"), 1);
    EXPECT_GT(std::count(sent.begin(), sent.end(), "18 04 58 08 00 00"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "18 04 50 00 00 00"), 1);
    EXPECT_EQ(run.sim.flash[299], 0x5A);
    expect_port_restored(run.sim);
}

// A fuse write keeps the chip busy for 4.5 ms, and a write or read sent meanwhile would be
// ignored or see the old byte: all three bytes must land and be reported as read back.
TEST(WholeRun, ThreeFuseBytesWrittenInOneRunAllLand)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {0x0C, 0x94, 0x46, 0x00}));
    for (const char *baud : {"0", "115200"}) {
        SCOPED_TRACE(baud);
        sim_run_t run = run_against_sim(
            {"-u", "-o", "wdton=0", "-o", "eesave=0", "-o", "ocden=0", "-o", "cksel0=0", dir + "/code.sre"},
            {"--baud", baud});
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(line_starting(run.result.out, "Fuses:"),
                  "Fuses: M103C WDTON OCDEN JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1 CKSEL0\n");
        EXPECT_EQ(run.sim.get("fuse_extended"), "fc");
        EXPECT_EQ(run.sim.get("fuse_high"), "11");
        EXPECT_EQ(run.sim.get("fuse_low"), "e0");
        EXPECT_EQ(run.sim.get("fuse_writes"), "3");
        EXPECT_EQ(run.sim.get("ignored_while_busy"), "0");
    }
}

// The last block is all 0xFF, so the programmer cannot poll its page and the chip is still
// writing it, nine times slower than the datasheet, when the lock bits go out.
TEST(WholeRun, TheLockBitsAreReadBackAfterASlowLastPage)
{
    std::string dir = make_temp_dir();
    std::vector<std::uint8_t> code(512, 0xFF);
    for (std::size_t i = 0; i < 256; i++)
        code[i] = static_cast<std::uint8_t>(i);
    write_file(dir + "/code.sre", make_srec(0, code));
    for (const char *baud : {"0", "115200"}) {
        SCOPED_TRACE(baud);
        sim_run_t run = run_against_sim({dir + "/code.sre"}, {"--baud", baud, "--page-write-time", "40500"});
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_TRUE(run.result.out.ends_with("Memory read/write protection enabled.\n")) << run.result.out;
        EXPECT_EQ(run.sim.get("lock"), "c0");
        std::vector<std::uint8_t> head(run.sim.flash.begin(), run.sim.flash.begin() + 512);
        EXPECT_EQ(head, code);
        expect_port_restored(run.sim);
    }
}

TEST(WholeRun, AChipThatIgnoresTheLockWriteIsReportedUnprotected)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, std::vector<std::uint8_t>(300, 0x5A)));
    sim_run_t run = run_against_sim({dir + "/code.sre"}, {"--fault", "nolock"});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.err, "Lock bits not set.\nThe chip is erased; verified so far: 0-0x12c.\n");
    EXPECT_EQ(run.result.out.find("protection"), std::string::npos);
    EXPECT_NE(run.result.out.find("# done in "), std::string::npos);
    EXPECT_EQ(run.sim.get("lock"), "ff");
    EXPECT_EQ(run.sim.flash[299], 0x5A);
    expect_port_restored(run.sim);
}

// Each lock write gets the chip's whole write time before the next frame: a page-mode chip's
// lock bits are then read back once, where the chip keeps them (the ATmega103 family at bits
// 2:1, bit 0 undefined and reading 1), and both must be programmed; a chip without page mode
// has no lock read to be sent, and its leave must not cut the write short.
TEST(WholeRun, EachLockWriteWaitsForTheChipAndIsReadBackWhereTheChipKeepsTheBits)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, std::vector<std::uint8_t>(300, 0x3C)));
    const std::vector<std::string> at90s8515{"--signature", "1e9301", "--page-size", "0", "--flash-size", "8192"};
    struct {
        const char *chip;
        std::vector<std::string> sim_options;
        int status;
        const char *err;
        const char *lock;
        const char *lock_writes;   // nullptr: written again until the run gives up
        bool reads_lock;
        double write_ms;           // the chip's lock write time
    } const cases[] = {
        {"ATmega128", {}, 0, "", "c0", "1", true, 4.5},
        {"ATmega103", {"--signature", "1e9701"}, 0, "", "f9", "1", true, 56},
        {"ATmega603", {"--signature", "1e9601"}, 0, "", "f9", "1", true, 56},
        {"Old ATmega103", {"--signature", "1e0103"}, 0, "", "f9", "1", true, 56},
        {"AT90s8515, without page mode", at90s8515, 0, "", "c0", "1", false, 4.5},
        {"ATmega103 that ignores the lock write", {"--signature", "1e9701", "--fault", "nolock"}, 255,
         "Lock bits not set.\nThe chip is erased; verified so far: 0-0x12c.\n", "ff", "0", true, 56},
        // LB1 programmed and LB2 not: the chip can still be read out.
        {"ATmega128 whose LB2 does not take", {"--fault", "lockbits:02"}, 255,
         "Lock bits not set.\nThe chip is erased; verified so far: 0-0x12c.\n", "c2", nullptr, true, 4.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chip);
        sim_run_t run = run_against_sim({dir + "/code.sre"}, c.sim_options);
        EXPECT_EQ(run.result.status, c.status) << run.result.err;
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.result.out.ends_with("Memory read/write protection enabled.\n"), c.status == 0)
            << run.result.out;
        EXPECT_EQ(run.sim.get("lock"), c.lock);
        if (c.lock_writes != nullptr) {
            EXPECT_EQ(run.sim.get("lock_writes"), c.lock_writes);
        }
        EXPECT_EQ(run.sim.get("ignored_while_busy"), "0");
        EXPECT_EQ(run.sim.flash[299], 0x3C);
        expect_port_restored(run.sim);

        // From the answer to each lock write to the host's next frame.
        const std::vector<logged_frame_t> frames = parse_frame_log(run.sim.log);
        std::size_t lock_writes = 0;
        std::int64_t shortest_us = INT64_MAX;
        for (std::size_t at = find_frame(frames, 0, true, {0x18, 0x00, 0xAC, 0xF9}); at < frames.size();
             at = find_frame(frames, at + 1, true, {0x18, 0x00, 0xAC, 0xF9})) {
            const std::size_t answer = find_frame(frames, at + 1, false, {0x18});
            const std::size_t next = find_frame(frames, answer + 1, true, {});
            ASSERT_LT(next, frames.size());
            shortest_us = std::min(shortest_us, frames[next].us - frames[answer].us);
            lock_writes++;
        }
        EXPECT_GE(lock_writes, 1u);
        EXPECT_GE(static_cast<double>(shortest_us) / 1000, c.write_ms);
        EXPECT_EQ(find_frame(frames, 0, true, {0x1A}) < frames.size(), c.reads_lock);
    }
}

// An image beyond the chip's flash would wrap onto flash already written and verified.
TEST(WholeRun, AnImageLargerThanTheChipIsRefusedBeforeAnythingIsWritten)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, std::vector<std::uint8_t>(100, 0x77)));
    // Ten bytes without a zero: a 12-byte zero-run block.
    write_file(dir + "/data.ttf", "1,2,3,4,5,6,7,8,9,10\n");
    const std::vector<std::string> atmega8{"--signature", "1e9307", "--page-size", "64", "--flash-size", "8192"};
    const std::vector<std::string> atmega32{"--signature", "1e9502", "--page-size", "128", "--flash-size", "32768"};
    // Its flash is a power of two: it wraps at its own size.
    const std::vector<std::string> attiny44{"--signature", "1e9207", "--page-size", "32", "--flash-size", "4096"};
    std::vector<std::string> protected_atmega8 = atmega8;
    protected_atmega8.insert(protected_atmega8.end(), {"--fault", "protect"});
    struct {
        std::vector<std::string> args;
        std::vector<std::string> sim_options;
        std::string err;
        const char *erases;   // a protected chip shows what it is only after the erase
    } const cases[] = {
        {{dir + "/code.sre", dir + "/data.ttf", "0x2000"}, atmega8,
         "Image needs 0x200c bytes of flash; the ATmega8 has 0x2000\n", "0"},
        {{"-v", dir + "/code.sre", dir + "/data.ttf", "0x2000"}, atmega8,
         "Image needs 0x200c bytes of flash; the ATmega8 has 0x2000\nThe chip was not changed.\n", "0"},
        {{dir + "/code.sre", dir + "/data.ttf"}, atmega32,
         "Image needs 0x1400c bytes of flash; the ATmega32 has 0x8000\n", "0"},
        {{dir + "/code.sre", dir + "/data.ttf", "0x1000"}, attiny44,
         "Image needs 0x100c bytes of flash; the ATtiny44 has 0x1000\n", "0"},
        {{dir + "/code.sre", dir + "/data.ttf", "0x2000"}, protected_atmega8,
         "Image needs 0x200c bytes of flash; the ATmega8 has 0x2000\nThe chip is erased and not programmed.\n",
         "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err + std::string(" erases=") + c.erases);
        sim_run_t run = run_against_sim(c.args, c.sim_options);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.result.out.find("Device:"), std::string::npos) << run.result.out;
        EXPECT_EQ(run.sim.get("erases"), c.erases);
        EXPECT_EQ(run.sim.get("pages_written"), "0");
        EXPECT_EQ(run.sim.get("lock"), "ff");
        EXPECT_EQ(std::count(run.sim.flash.begin(), run.sim.flash.end(), 0xFF),
                  static_cast<std::ptrdiff_t>(run.sim.flash.size()));
        expect_port_restored(run.sim);
    }

    // Up to the chip's last byte is fine.
    write_file(dir + "/all.sre", make_srec(0, std::vector<std::uint8_t>(8192, 0x3C)));
    sim_run_t fits = run_against_sim({"-u", dir + "/all.sre"}, atmega8);
    EXPECT_EQ(fits.result.status, 0) << fits.result.err;
    EXPECT_EQ(fits.sim.flash[8191], 0x3C);
}

// The option table is the ATmega128's fuse layout; in an ATmega8 the same bits are others
// (its high byte holds RSTDISBL), so nothing is written there.
TEST(WholeRun, FuseOptionsApplyToTheAtmega128AndAtmega64Only)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, {1, 2, 3, 4}));
    sim_run_t atmega8 = run_against_sim({"-u", "-o", "ocden=0", dir + "/code.sre"},
                                        {"--signature", "1e9307", "--page-size", "64", "--flash-size", "8192"});
    EXPECT_EQ(atmega8.result.status, 0) << atmega8.result.err;
    EXPECT_NE(atmega8.result.out.find("Device: ATmega8, using 4 bytes of total 7936 flash memory\n"
                                      "WARNING: fuse options apply to the ATmega128 and ATmega64 only\n"
                                      "Program: "),
              std::string::npos)
        << atmega8.result.out;
    EXPECT_EQ(atmega8.sim.get("fuse_writes"), "0");
    EXPECT_EQ(atmega8.sim.get("fuse_high"), "99");

    // An unknown part of the ATmega128's family may have another layout too.
    sim_run_t unknown = run_against_sim({"-u", "-o", "ocden=0", dir + "/code.sre"}, {"--signature", "1e9709"});
    EXPECT_NE(unknown.result.out.find("WARNING: fuse options apply to the ATmega128 and ATmega64 only\n"),
              std::string::npos);
    EXPECT_EQ(unknown.sim.get("fuse_writes"), "0");

    sim_run_t atmega64 = run_against_sim({"-u", "-o", "eesave=0", dir + "/code.sre"},
                                         {"--signature", "1e9602", "--flash-size", "65536"});
    EXPECT_EQ(atmega64.result.status, 0) << atmega64.result.err;
    EXPECT_EQ(line_starting(atmega64.result.out, "Fuses:"),
              "Fuses: M103C JTAGEN SPIEN EESAVE BOOTSZ1 BOOTSZ0 SUT0 CKSEL3 CKSEL2 CKSEL1\n");
    EXPECT_EQ(atmega64.sim.get("fuse_high"), "91");
}

}  // namespace
