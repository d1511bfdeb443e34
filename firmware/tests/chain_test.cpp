// The whole chain: zarvik programs an example firmware (bit-banged or SPI) and TTF files into
// zarvik-sim, and the flash the stand-in was left with runs on the simulated ATmega128, where
// the simulated FPGA must receive the bytes of main.ttf, one for one.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e_harness.h"
#include "runner_client.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The bytes a TTF file stands for: its decimal numbers, comma-separated, each taken modulo
// 256. The bundled examples hold nothing else.
bytes_t ttf_values(const std::string &path)
{
    std::istringstream text(read_file(path));
    bytes_t bytes;
    std::string item;
    while (std::getline(text, item, ',')) {
        if (item.find_first_of("0123456789") == std::string::npos)
            continue;
        bytes.push_back(static_cast<std::uint8_t>(std::stol(item) & 0xFF));
    }
    return bytes;
}

struct chain_case_t {
    std::string name;
    const char *option;     // zarvik's form option, if any
    bool plain_firmware;    // the example built for plain data
    bool directory;         // three TTF files, main through the directory
    bool spi;               // the SPI example
};

const char *example_srec(bool spi, bool plain)
{
    if (spi)
        return plain ? EXAMPLE_SPI_PLAIN_SREC : EXAMPLE_SPI_SREC;
    return plain ? EXAMPLE_PLAIN_SREC : EXAMPLE_SREC;
}

// Every form, with one file and with three, for each example.
std::vector<chain_case_t> chain_cases()
{
    struct form_case_t {
        const char *name;
        const char *option;
        bool plain;
    };
    const form_case_t forms[] = {
        {"ZeroRun", nullptr, false}, {"Huffman", "-h", false}, {"Plain", "-n", true}};
    std::vector<chain_case_t> cases;
    for (const bool spi : {false, true})
        for (const form_case_t &form : forms)
            for (const bool directory : {false, true})
                cases.push_back({std::string(spi ? "Spi" : "") + form.name +
                                     (directory ? "Directory" : "OneFile"),
                                 form.option, form.plain, directory, spi});
    return cases;
}

void PrintTo(const chain_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class Chain : public testing::TestWithParam<chain_case_t> {};

TEST_P(Chain, TheFpgaReceivesTheMainFileAsProgrammed)
{
    const chain_case_t &c = GetParam();
    std::vector<std::string> args;
    if (c.option)
        args.push_back(c.option);
    // The TTF files named from their folder: the data directory's identifiers are then main,
    // fpga and dspc.
    args.push_back(example_srec(c.spi, c.plain_firmware));
    args.push_back("main.ttf");
    if (c.directory) {
        args.push_back("fpga2.ttf");
        args.push_back("dspcfg.ttf");
    }
    streams_t streams;
    streams.working_dir = examples_dir();
    const sim_run_t programmed = run_against_sim(args, {}, std::chrono::seconds(60), {}, streams);
    ASSERT_EQ(programmed.result.status, 0) << programmed.result.err;
    EXPECT_EQ(programmed.result.err, "");
    ASSERT_EQ(programmed.sim.flash.size(), target_flash_size);

    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    const runner_result_t run = run_image(RUNNER_BINARY, {}, programmed.sim.flash,
                                          static_cast<std::uint32_t>(main_ttf.size()));
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(run.out == main_ttf) << run.out.size() << " of " << main_ttf.size() << " bytes";
    EXPECT_GT(run.cycles, 8 * main_ttf.size());
}

INSTANTIATE_TEST_SUITE_P(Target, Chain, testing::ValuesIn(chain_cases()),
                         [](const testing::TestParamInfo<chain_case_t> &info) {
                             return info.param.name;
                         });

// The image zarvik would program for the example and main.ttf, made here directly.
bytes_t example_image(block_form form, bool spi = false)
{
    return expected_image(example_srec(spi, form == block_form::plain), {example("main.ttf")},
                          form)
        .image;
}

struct load_case_t {
    const char *name;
    block_form form;
    bool spi;
};

const load_case_t load_cases[] = {
    {"bit-banged, zero-run", block_form::zero_run, false},
    {"bit-banged, Huffman", block_form::huffman, false},
    {"bit-banged, plain", block_form::plain, false},
    {"SPI, zero-run", block_form::zero_run, true},
    {"SPI, Huffman", block_form::huffman, true},
    {"SPI, plain", block_form::plain, true},
};

// The initialisation clocks the examples give behind CONF_DONE: INIT_CLOCKS (300), as whole
// zero bytes through the SPI.
constexpr std::uint32_t init_clocks_bit_banged = 300, init_clocks_spi = 8 * ((300 + 7) / 8);

// An FPGA that has all it needs after 1000 of the block's 18000 bytes raises CONF_DONE there:
// the example stops sending at once (the SPI one a byte late: the byte in flight when
// CONF_DONE rose), gives the clocks into user mode and stops reading, in a fraction of the
// cycles of the whole block.
TEST(TargetRunner, TheExamplesStopSendingOnceConfDoneIsHigh)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    ASSERT_EQ(main_ttf.size(), 18000u);
    for (const load_case_t &c : load_cases) {
        SCOPED_TRACE(c.name);
        const bytes_t image = example_image(c.form, c.spi);
        const runner_result_t whole =
            run_image(RUNNER_BINARY, {}, image, static_cast<std::uint32_t>(main_ttf.size()));
        ASSERT_EQ(whole.status, 0) << whole.stderr_text;
        const runner_result_t early = run_image(RUNNER_BINARY, {}, image, 1000);
        EXPECT_EQ(early.status, 0) << early.stderr_text;
        EXPECT_TRUE(early.out == bytes_t(main_ttf.begin(), main_ttf.begin() + 1000));
        const std::uint32_t clocks = c.spi ? 8 + init_clocks_spi : init_clocks_bit_banged;
        EXPECT_GE(early.clocks_after_done, 299u);
        EXPECT_LE(early.clocks_after_done, clocks);
        // 1000 bytes and at most one chunk more decoded, of 18000, behind the same start
        // (the reset, the block's checks, a Huffman table).
        EXPECT_LT(early.cycles, whole.cycles / 5) << whole.cycles;
    }
}

// Where decoding takes less than a byte's 16 cycles on the SPI (the plain and zero-run
// streams), the SPI sets the pace of the SPI example's load: 16 cycles for the shift and 2 or
// 3 more to see SPIF and write; a loop out of step with SPIF, whose look just misses the flag,
// takes 4 more, some 12 % longer. Measured between two runs whose FPGAs want 1000 and all
// 18000 bytes, so that the reset, the checks and the clocks behind the data fall out; the
// chunks' own calls add half a cycle a byte.
TEST(TargetRunner, TheSpiExampleSendsAtTheSpisPace)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    for (const block_form form : {block_form::zero_run, block_form::plain}) {
        SCOPED_TRACE(form == block_form::plain ? "plain" : "zero-run");
        const bytes_t image = example_image(form, true);
        const runner_result_t early = run_image(RUNNER_BINARY, {}, image, 1000);
        const runner_result_t whole =
            run_image(RUNNER_BINARY, {}, image, static_cast<std::uint32_t>(main_ttf.size()));
        ASSERT_EQ(early.status, 0) << early.stderr_text;
        ASSERT_EQ(whole.status, 0) << whole.stderr_text;
        const double per_byte = static_cast<double>(whole.cycles - early.cycles) /
                                static_cast<double>(main_ttf.size() - 1000);
        EXPECT_GE(per_byte, 16.0);
        EXPECT_LT(per_byte, 16.0 + 3 + 0.6);
    }
}

// A block whose length field was corrupted (a Huffman length of 0xEBA5A923, a zero-run or
// plain one of 65534 where the data holds 18000 bytes) before an FPGA that wants more than
// flash can hold: the load ends where the block's stream reaches the end of flash, in both
// attempts, and the firmware reports its failure, instead of clocking on for billions of
// cycles.
TEST(TargetRunner, ACorruptLengthEndsTheLoadAtTheEndOfFlash)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    const std::uint32_t region = 0x14000, region_bytes = target_flash_size - region;
    for (const load_case_t &c : load_cases) {
        SCOPED_TRACE(c.name);
        bytes_t image = example_image(c.form, c.spi);
        if (c.form == block_form::huffman) {
            const std::uint32_t corrupt = 0xEBA5A923;
            for (int k = 0; k < 4; ++k)
                image[region + 2 + k] = static_cast<std::uint8_t>(corrupt >> (8 * k));
        } else {
            image[region] = 0xFE;
            image[region + 1] = 0xFF;
        }
        const runner_result_t run =
            run_image(RUNNER_BINARY, {"--cycles", "200000000"}, image, 8 * target_flash_size);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.stderr_text, "the firmware signalled failure on its STATUS pin after " +
                                       std::to_string(run.cycles) + " cycles\n");
        // Every byte of the data, then what the flash behind it reads as, up to its end (a
        // Huffman stream byte gives at most 8 source bytes, a zero-run or plain one at most
        // one, as it reads as zeros here), then the 1000 clocks (125 bytes) the firmware waits
        // for CONF_DONE.
        ASSERT_GE(run.out.size(), main_ttf.size());
        EXPECT_TRUE(bytes_t(run.out.begin(), run.out.begin() + main_ttf.size()) == main_ttf);
        EXPECT_LE(run.out.size(),
                  (c.form == block_form::huffman ? 8 : 1) * region_bytes + 125);
    }
}

// The SPI example against its build on the library's reference loops, in every form: CONF_DONE
// after the first byte, inside the first chunk of the sending routines, on its last byte (the
// first byte and 255), behind it, and with the whole block; then the corrupt lengths whose
// stream reaches the end of flash. The FPGA receives the same bytes from both, and the same
// clocks behind CONF_DONE: the byte in flight when CONF_DONE rose, then the initialisation
// clocks.
TEST(TargetRunner, TheSpiExampleLoadsAsItsReferenceBuild)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    const std::uint32_t region = 0x14000, region_bytes = target_flash_size - region;
    for (const load_case_t &c : load_cases) {
        if (!c.spi)
            continue;
        SCOPED_TRACE(c.name);
        const bytes_t image = example_image(c.form, true);
        const bytes_t reference =
            expected_image(c.form == block_form::plain ? SPI_REFERENCE_PLAIN_SREC
                                                       : SPI_REFERENCE_SREC,
                           {example("main.ttf")}, c.form)
                .image;
        for (const std::uint32_t length : {1u, 2u, 255u, 256u, 257u, 1000u, 18000u}) {
            SCOPED_TRACE(length);
            const runner_result_t run = run_image(RUNNER_BINARY, {}, image, length);
            const runner_result_t reference_run = run_image(RUNNER_BINARY, {}, reference, length);
            EXPECT_EQ(run.status, 0) << run.stderr_text;
            EXPECT_EQ(reference_run.status, 0) << reference_run.stderr_text;
            EXPECT_TRUE(run.out == bytes_t(main_ttf.begin(), main_ttf.begin() + length));
            EXPECT_TRUE(run.out == reference_run.out);
            EXPECT_EQ(run.clocks_after_done, reference_run.clocks_after_done);
            EXPECT_EQ(run.clocks_after_done, (length < main_ttf.size() ? 8 : 0) + init_clocks_spi);
        }
        bytes_t corrupt = image, corrupt_reference = reference;
        for (bytes_t *flash : {&corrupt, &corrupt_reference}) {
            if (c.form == block_form::huffman) {
                for (int k = 0; k < 4; ++k)
                    (*flash)[region + 2 + k] = static_cast<std::uint8_t>(0xEBA5A923u >> (8 * k));
            } else {
                (*flash)[region] = 0xFE;
                (*flash)[region + 1] = 0xFF;
            }
        }
        const std::vector<std::string> limit = {"--cycles", "400000000"};
        const runner_result_t run = run_image(RUNNER_BINARY, limit, corrupt, 8 * target_flash_size);
        const runner_result_t reference_run =
            run_image(RUNNER_BINARY, limit, corrupt_reference, 8 * target_flash_size);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(reference_run.status, 1);
        EXPECT_TRUE(run.out == reference_run.out)
            << run.out.size() << " bytes, " << reference_run.out.size() << " by the reference";
        EXPECT_LE(run.out.size(), (c.form == block_form::huffman ? 8 : 1) * region_bytes + 125);
    }
}

// An FPGA that wants more than it gets never raises CONF_DONE: each example tries once more,
// then raises its STATUS pin. The second attempt's bytes are all there, followed by the
// 1000 clocks (125 bytes, DATA0 low) that the firmware waits for CONF_DONE.
TEST(TargetRunner, ReportsTheFirmwaresFailureWhenConfDoneStaysLow)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    bytes_t expected = main_ttf;
    expected.resize(main_ttf.size() + 125, 0x00);
    for (const load_case_t &c : load_cases) {
        SCOPED_TRACE(c.name);
        const runner_result_t run =
            run_image(RUNNER_BINARY, {}, example_image(c.form, c.spi),
                      static_cast<std::uint32_t>(main_ttf.size() + 126));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.stderr_text, "the firmware signalled failure on its STATUS pin after " +
                                       std::to_string(run.cycles) + " cycles\n");
        EXPECT_TRUE(run.out == expected) << run.out.size();
    }
}

// Flash that was erased and never programmed behind the code: the firmware has nothing to send
// and raises its STATUS pin at once, without an nCONFIG pulse, where it used to clock out
// zeros for billions of cycles.
TEST(TargetRunner, TheFirmwareFailsAtOnceOnErasedData)
{
    struct erased_case_t {
        const char *name;
        const char *srec;
        std::vector<std::string> ttf_files;
        block_form form;
        std::size_t erased_from;   // behind the region's start
        const char *reason;
    };
    const char *const region_erased = ": the data region at 0x14000 reads as erased flash";
    const std::vector<erased_case_t> cases = {
        {"no data", EXAMPLE_SREC, {example("main.ttf")}, block_form::zero_run, 0,
         region_erased},
        {"no data, plain build", EXAMPLE_PLAIN_SREC, {example("main.ttf")}, block_form::plain, 0,
         region_erased},
        // The directory is there, block main is not (a run cut off behind the directory).
        {"main block erased", EXAMPLE_SREC,
         {example("main.ttf"), example("fpga2.ttf"), example("dspcfg.ttf")},
         block_form::huffman, 32, ""},
    };
    for (const erased_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const expected_image_t made = expected_image(c.srec, c.ttf_files, c.form);
        bytes_t image = made.image;
        std::fill(image.begin() + made.code_end, image.begin() + made.ttf_address, 0xFF);
        std::fill(image.begin() + made.ttf_address + c.erased_from, image.end(), 0xFF);
        const runner_result_t run = run_image(RUNNER_BINARY, {}, image, 1000);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.stderr_text, "the firmware signalled failure on its STATUS pin after " +
                                       std::to_string(run.cycles) +
                                       " cycles, before any configuration attempt" + c.reason +
                                       "\n");
        EXPECT_LT(run.cycles, 20000u);
        EXPECT_TRUE(run.out.empty());
    }
}

// An FPGA that wants less takes the first bytes and ignores the rest.
TEST(TargetRunner, AnFpgaThatWantsLessTakesTheFirstBytes)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    const runner_result_t run =
        run_image(RUNNER_BINARY, {}, example_image(block_form::huffman), 1000);
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_TRUE(run.out == bytes_t(main_ttf.begin(), main_ttf.begin() + 1000));
}

// The runner's SPI, through the probe firmware, at every clock rate: no SPIF while a byte
// shifts, WCOL for a write during the transfer, SPIF after 8 SCK periods, both cleared by
// reading SPSR and then SPDR, and no transfer from the byte that was lost.
TEST(TargetRunner, ShiftsSpiBytesAsTheDataSheetGives)
{
    struct rate_t {
        std::uint8_t spr, spi2x;
        std::uint64_t period;   // cycles
    };
    const rate_t rates[] = {{0, 0, 4},  {1, 0, 16}, {2, 0, 64}, {3, 0, 128},
                            {0, 1, 2},  {1, 1, 8},  {2, 1, 32}, {3, 1, 64}};
    for (const rate_t &rate : rates) {
        SCOPED_TRACE(rate.period);
        bytes_t image = image_with_firmware(PROBE_BIN);
        const std::uint8_t master = 0x50;   // SPE, MSTR; mode 0, MSB first
        put_probe_commands(image, {{probe_op::spi, rate.spi2x,
                                    static_cast<std::uint8_t>(master | rate.spr)}});
        const runner_result_t run = run_image(RUNNER_BINARY, {"--probe"}, image);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        const std::uint8_t x = rate.spi2x;
        EXPECT_EQ(run.out, (bytes_t{x, static_cast<std::uint8_t>(0x40 | x),
                                    static_cast<std::uint8_t>(0xC0 | x), x, x}));
        ASSERT_EQ(run.marks.size(), 2u);
        // From the mark to the write of SPDR, and from SPIF to the mark: a few cycles.
        EXPECT_GE(run.marks[1] - run.marks[0], 8 * rate.period);
        EXPECT_LE(run.marks[1] - run.marks[0], 8 * rate.period + 16);
    }
}

// With SPIE and interrupts on, the end of a byte calls the handler once, and taking the
// vector clears SPIF.
TEST(TargetRunner, RaisesTheSpiInterruptAtTheEndOfAByte)
{
    bytes_t image = image_with_firmware(PROBE_BIN);
    put_probe_commands(image, {{probe_op::spi_interrupt, 1, 0x50}});
    const runner_result_t run = run_image(RUNNER_BINARY, {"--probe"}, image);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.out, (bytes_t{1, 0x01}));
}

// The SPI example built most significant bit first: the FPGA takes each byte in the order
// the wire gives it, so it receives every byte mirrored, and knows no better.
TEST(TargetRunner, TheFpgaTakesSpiBitsInTheOrderDordGives)
{
    const bytes_t main_ttf = ttf_values(example("main.ttf"));
    const bytes_t image =
        expected_image(SPI_MSB_FIRST_SREC, {example("main.ttf")}, block_form::zero_run).image;
    const runner_result_t run =
        run_image(RUNNER_BINARY, {}, image, static_cast<std::uint32_t>(main_ttf.size()));
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    bytes_t mirrored;
    for (std::uint8_t b : main_ttf) {
        std::uint8_t m = 0;
        for (int k = 0; k < 8; ++k)
            m = static_cast<std::uint8_t>(m | ((b >> k) & 1) << (7 - k));
        mirrored.push_back(m);
    }
    EXPECT_TRUE(run.out == mirrored) << run.out.size();
}

// Passive serial takes DATA0 at the rising edge of DCLK: an SPI in mode 1 is a configuration
// error, reported as such rather than as the firmware's failure that follows from it.
TEST(TargetRunner, ReportsAnSpiModeOtherThanZero)
{
    const bytes_t image =
        expected_image(SPI_MODE_1_SREC, {example("main.ttf")}, block_form::zero_run).image;
    const runner_result_t run = run_image(RUNNER_BINARY, {}, image, 1000);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderr_text, "SPI mode 1 (CPOL 0, CPHA 1): the FPGA takes DATA0 at the rising "
                               "edge of DCLK, set up before it, which is mode 0\n");
    EXPECT_TRUE(run.out.empty());
}

// A firmware that is one jump to itself.
TEST(TargetRunner, StopsAFirmwareThatNeverEndsAtTheCycleLimit)
{
    bytes_t image(target_flash_size, 0xFF);
    image[0] = 0xFF;   // rjmp .-2
    image[1] = 0xCF;
    const runner_result_t run = run_image(RUNNER_BINARY, {"--cycles", "100000"}, image, 10);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderr_text, "the firmware did not stop within 100000 cycles\n");
    EXPECT_GE(run.cycles, 100000u);
    EXPECT_TRUE(run.out.empty());
}

TEST(TargetRunner, RefusesAnImageOfAnotherSize)
{
    const runner_result_t run =
        run_image(RUNNER_BINARY, {}, bytes_t(target_flash_size - 1, 0xFF), 10);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.stderr_text.find("131071 bytes, not a flash image of 131072"),
              std::string::npos)
        << run.stderr_text;
}

}  // namespace
