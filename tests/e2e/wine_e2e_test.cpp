// zarvik.exe under wine against the Linux build of zarvik, run for run: each case runs both
// against a fresh stand-in of its own, and stdout, stderr, the exit status, the frames the
// stand-in saw and what it was left holding must be the same. Only the line settings at close
// may differ where a DCB cannot carry a terminal setting back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "e2e_harness.h"

namespace {

// Named from the examples' folder, where both builds run, as the README's examples do.
std::vector<std::string> example_files()
{
    return {"code.sre", "main.ttf", "fpga2.ttf", "dspcfg.ttf"};
}

streams_t in_examples()
{
    streams_t streams;
    streams.working_dir = examples_dir();
    return streams;
}

// A chip that already holds the bundled example, for -v.
const std::string &programmed_flash()
{
    static const std::string path = [] {
        const std::vector<std::string> files = example_files();
        const std::vector<std::string> ttf(files.begin() + 1, files.end());
        const expected_image_t want =
            expected_image("code.sre", ttf, block_form::zero_run, reference_ttf_address, examples_dir());
        std::string file = make_temp_dir() + "/flash.bin";
        write_file(file, std::string(want.image.begin(), want.image.end()));
        return file;
    }();
    return path;
}

const std::string &small_code()
{
    static const std::string path = write_srec_file(sample_code(300));
    return path;
}

// The run's figures of time ("done in 1 seconds.", "Rate: 15896 bytes per second") as '#': a
// run under wine takes longer.
std::string without_times(std::string out)
{
    for (const std::string mark : {"done in ", "Rate: "}) {
        for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
            const std::size_t digits = at + mark.size();
            std::size_t end = digits;
            while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])))
                end++;
            out.replace(digits, end - digits, "#");
        }
    }
    return out;
}

sim_run_t run_linux_build(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options)
{
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), sim_options.begin(), sim_options.end());
    stand_in_t sim = start_sim(options);
    std::vector<std::string> argv{linux_zarvik_binary(), "-f", sim.pty};
    argv.insert(argv.end(), zarvik_args.begin(), zarvik_args.end());
    sim_run_t run;
    run.result = run_process(argv, std::chrono::seconds(60), {}, in_examples());
    run.sim = stop_sim(sim);
    return run;
}

// Input files for the cases both builds must refuse or take alike, at the same absolute paths.
struct input_files_t {
    std::string dir;
    std::string path(const char *name) const { return dir + "/" + name; }
};

const input_files_t &input_files()
{
    static const input_files_t files = [] {
        input_files_t f{make_temp_dir("inputs")};
        std::string records = make_srec(0, sample_code(300));
        records.resize(records.rfind("S9"));
        // A 0x1A inside a file is a byte like any other; as its last byte it ends the file.
        write_file(f.path("mid1a.ttf"), "1,2,3,\x1a" "4,5\n");
        write_file(f.path("line1a.sre"), records.substr(0, records.find('\n') + 1) + "\x1a\n" +
                                             records.substr(records.find('\n') + 1));
        write_file(f.path("dos.sre"), records + "\x1a");
        write_file(f.path("dos.ttf"), "1,0,0,0,0,2,255\r\n\x1a");
        write_file(f.path("title.ttf"), "1,\x1b]0;TITLE\x07\x1b[2J,2\n");
        write_file(f.path("title.sre"), "S1050010AA\x1b[2J\n");
        write_file(f.path("empty.sre"), "S00600004844521B\nS9030000FC\n");
        std::string too_much;
        for (int i = 0; i < 131073; i++)
            too_much += "0,";
        write_file(f.path("too_much.ttf"), too_much);
        const std::filesystem::path folder = f.path("folder.ttf");
        std::filesystem::create_directory(folder);
        return f;
    }();
    return files;
}

struct same_case_t {
    const char *label;
    std::vector<std::string> zarvik_args;
    std::vector<std::string> sim_options;
};

TEST(WindowsBuild, EveryRunEndsAsTheLinuxBuildsDoes)
{
    std::vector<std::string> write = example_files();
    std::vector<std::string> huffman{"-h"};
    huffman.insert(huffman.end(), write.begin(), write.end());
    std::vector<std::string> verify{"-v"};
    verify.insert(verify.end(), write.begin(), write.end());

    const same_case_t cases[] = {
        {"write the bundled example", write, {}},
        {"write it Huffman-packed", huffman, {}},
        {"verify it on a chip that holds it", verify, {"--flash-in", programmed_flash()}},
        {"verify it on a blank chip", verify, {}},
        {"fuses", {"-o", "wdton=0", "-o", "CKOPT=0", "-o", "bootrst=1", small_code()}, {}},
        {"fuse options with -v", {"-v", "-o", "wdton=0", small_code()}, {}},
        {"fuse options on a chip without fuses", {"-o", "wdton=0", small_code()}, {"--signature", "1e9701"}},
        {"no lock bits", {"-u", small_code()}, {}},
        {"traces", {"-DD", small_code()}, {}},
        {"a trace per byte", {"-DDD", "-u", small_code()}, {}},
        {"an AVRISP", {"-D", small_code()}, {"--avrisp"}},
        {"a protected chip", {"-D", "-u", small_code()}, {"--fault", "protect"}},
        {"a programming time-out status", {small_code()}, {"--fault", "status:0x13:1"}},
        {"a refused erase", {small_code()}, {"--fault", "status:0x12"}},
        {"a wrong id", {small_code()}, {"--fault", "id:0x14:2"}},
        {"a short answer", {"-D", small_code()}, {"--fault", "short:0x03:1"}},
        {"a stuck flash bit", {small_code()}, {"--fault", "stuck:20:3"}},
        {"a byte slow to program", {small_code()}, {"--fault", "slow:12b:2"}},
        {"a missing code file", {"missing.sre"}, {}},
        {"no arguments", {}, {}},
        {"a bad address argument", {"a.sre", "main.ttf", "-1", "bad.txt"}, {}},
        // Read as bytes on both builds.
        {"a 0x1A in a TTF file", {small_code(), input_files().path("mid1a.ttf")}, {}},
        {"an S-record line starting with 0x1A", {input_files().path("line1a.sre")}, {}},
        {"a 0x1A as the last byte of each file", {input_files().path("dos.sre"), input_files().path("dos.ttf")}, {}},
        {"control bytes in a TTF excerpt", {small_code(), input_files().path("title.ttf")}, {}},
        {"control bytes in an S-record line", {input_files().path("title.sre")}, {}},
        {"a folder as the TTF file", {small_code(), input_files().path("folder.ttf")}, {}},
        {"too much TTF data after the Memory line", {small_code(), input_files().path("too_much.ttf")}, {}},
        {"an S-record file without data", {"-u", input_files().path("empty.sre")}, {}},
        // The rest of this issue's lines.
        {"help", {"--help"}, {}},
        {"the version", {"--version"}, {}},
        {"an S-record file by another name", {"fw.s19"}, {}},
        {"no chip on the header", {small_code()}, {"--signature", "ffffff"}},
        {"no chip, verify only", {"-v", small_code()}, {"--signature", "000000"}},
        {"files that share an identifier", {"-u", "code.sre", "main.ttf", "fpga2.ttf", "fpga2.ttf"}, {}},
        {"a failure mid-pass", {small_code()}, {"--fault", "status:0x14:3"}},
    };
    for (const same_case_t &c : cases) {
        SCOPED_TRACE(c.label);
        const sim_run_t linux_run = run_linux_build(c.zarvik_args, c.sim_options);
        const sim_run_t wine_run =
            run_against_sim(c.zarvik_args, c.sim_options, std::chrono::seconds(60), {}, in_examples());
        EXPECT_EQ(without_times(wine_run.result.out), without_times(linux_run.result.out));
        EXPECT_EQ(wine_run.result.err, linux_run.result.err);
        EXPECT_EQ(wine_run.result.status, linux_run.result.status);
        EXPECT_TRUE(wine_run.sim.flash == linux_run.sim.flash) << "the chips were left holding different bytes";
        std::map<std::string, std::string> linux_state = linux_run.sim.values;
        std::map<std::string, std::string> wine_state = wine_run.sim.values;
        linux_state.erase("line_at_close");
        wine_state.erase("line_at_close");
        EXPECT_EQ(wine_state, linux_state);
        EXPECT_EQ(wine_run.sim.get("line_at_close") == "none", linux_run.sim.get("line_at_close") == "none")
            << "one build opened the port, the other did not";
        if (wine_run.sim.get("line_at_close") != "none")
            expect_line_restored(wine_run.sim);
    }
}

// The system's reason follows, with -D or without, in the system's own words (which differ from Linux's, so
// this is no case of the comparison above): one line, with no carriage return.
TEST(WindowsBuild, AFailedOpenNamesTheSystemsReasonAtEveryDebugLevel)
{
    // A COM port the prefix does not have, and a folder.
    for (const std::string port : {"COM300", "C:\\windows"}) {
        SCOPED_TRACE(port);
        const process_result_t quiet = run_zarvik_process({"-D", "-f", port, small_code()});
        const std::string head = port + ": Cannot open\n";
        ASSERT_EQ(quiet.err.substr(0, head.size()), head) << quiet.err;
        const std::string reason = quiet.err.substr(head.size());
        EXPECT_GT(reason.size(), 1u);
        EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line: " << reason;
        EXPECT_EQ(reason.find('\r'), std::string::npos) << reason;
        EXPECT_EQ(quiet.status, 255);

        const process_result_t plain = run_zarvik_process({"-f", port, small_code()});
        EXPECT_EQ(plain.err, quiet.err) << "the reason is not for -D only";
        EXPECT_EQ(plain.status, 255);
    }
}

}  // namespace

namespace {

// On Windows a name such as nul or con opens the device in every folder, extension or not: the
// Windows build refuses it before the programmer is opened, where the Linux build reads the
// file of that name. Only the NUL device is shown here: wine opens con.ttf or CONIN$.ttf as
// files of those names, where Windows gives the console.
TEST(WindowsBuild, ADeviceNameAsAnInputFileIsRefused)
{
    const std::string dir = make_temp_dir("devices");
    write_file(dir + "/code.sre", make_srec(0, sample_code(100)));
    write_file(dir + "/nul.ttf", "1,2,3\n");
    write_file(dir + "/nul.sre", make_srec(0, sample_code(100)));
    streams_t streams;
    streams.working_dir = dir;
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"code.sre", "nul.ttf"}, "Memory: 0-0x64\n", "nul.ttf: not a file\n"},
        {{"nul.sre"}, "", "nul.sre: not a file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const sim_run_t run = run_against_sim(c.args, {}, std::chrono::seconds(60), {}, streams);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.sim.get("frames"), "0");

        stand_in_t sim = start_sim({"--baud", "0"});
        std::vector<std::string> argv{linux_zarvik_binary(), "-u", "-f", sim.pty};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const process_result_t linux_run = run_process(argv, std::chrono::seconds(60), {}, streams);
        stop_sim(sim);
        EXPECT_EQ(linux_run.status, 0) << "the Linux build reads the file: " << linux_run.err;
    }
}

// The record file too: a device name is refused before anything is touched, and no device is
// written.
TEST(WindowsBuild, ADeviceNameAsTheRecordFileIsRefused)
{
    const std::string dir = make_temp_dir("devices");
    write_file(dir + "/code.sre", make_srec(0, sample_code(100)));
    streams_t streams;
    streams.working_dir = dir;
    const sim_run_t run =
        run_against_sim({"-r", "nul.jsonl", "code.sre"}, {}, std::chrono::seconds(60), {}, streams);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "nul.jsonl: cannot write the record: not a file\n");
    EXPECT_EQ(run.sim.get("frames"), "0");
}

}  // namespace

namespace {

// A device that opens but is no serial port: the reason follows on a line of its own, in the
// system's words.
TEST(WindowsBuild, APortThatIsNoSerialPortSaysWhy)
{
    for (const std::string port : {"NUL", "\\\\.\\NUL"}) {
        SCOPED_TRACE(port);
        const process_result_t run = run_zarvik_process({"-f", port, small_code()});
        const std::string head = port + ": Cannot get state\n";
        ASSERT_EQ(run.err.substr(0, head.size()), head) << run.err;
        const std::string reason = run.err.substr(head.size());
        EXPECT_GT(reason.size(), 1u);
        EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line: " << reason;
        EXPECT_EQ(reason.find('\r'), std::string::npos) << reason;
        EXPECT_EQ(run.status, 255);
    }
}

// The Windows download as cpack makes it from the Windows build, unpacked into an empty folder:
// the four files, and a zarvik.exe from there that writes the bundled example and verifies it.
TEST(WindowsBuild, TheDownloadUnpackedIntoAnEmptyFolderWritesAndVerifies)
{
    namespace fs = std::filesystem;
    const std::string dir = make_temp_dir("download");
    const std::string windows_build = fs::path(ZARVIK_WINDOWS_EXE).parent_path().string();
    const process_result_t packed = run_process(
        {ZARVIK_CPACK, "-G", "ZIP", "--config", windows_build + "/CPackConfig.cmake", "-B", dir + "/cpack"},
        std::chrono::minutes(2));
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    const std::string zip = dir + "/cpack/zarvik-" ZARVIK_VERSION "-win64.zip";
    ASSERT_TRUE(fs::is_regular_file(zip)) << packed.out;

    const std::string folder = dir + "/unpacked";
    fs::create_directory(folder);
    streams_t in_folder;
    in_folder.working_dir = folder;
    const process_result_t unpacked =
        run_process({ZARVIK_CMAKE, "-E", "tar", "xf", zip}, std::chrono::seconds(60), {}, in_folder);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"LICENSE", "README.md", "doc", "zarvik.exe", "zarvik.txt"}));
    // The user's documents, where the README's links find them.
    std::vector<std::string> documents;
    if (fs::is_directory(folder + "/doc"))
        for (const fs::directory_entry &entry : fs::directory_iterator(folder + "/doc"))
            documents.push_back(entry.path().filename().string());
    std::sort(documents.begin(), documents.end());
    EXPECT_EQ(documents, (std::vector<std::string>{"coming-from-avrdude.md", "hardware.md",
                                                   "install.md", "target.md", "usage.md",
                                                   "windows.md"}));
    // The manual as plain text: no overstruck letters, no escape sequences.
    const std::string manual = read_file(folder + "/zarvik.txt");
    EXPECT_NE(manual.find("SYNOPSIS"), std::string::npos);
    EXPECT_EQ(manual.find_first_of("\b\x1b"), std::string::npos);

    stand_in_t sim = start_sim({"--baud", "0"});
    std::vector<std::string> files = example_files();
    // Unprotected, so that the chip can be read back by the verify.
    std::vector<std::string> write{ZARVIK_WINE_RUN, ZARVIK_WINE_PREFIX, folder + "/zarvik.exe", "-f", sim.port.name};
    write.insert(write.end(), files.begin(), files.end());
    std::vector<std::string> verify = write;
    write.insert(write.begin() + 5, "-u");
    verify.insert(verify.begin() + 5, "-v");
    const process_result_t written = run_process(write, std::chrono::seconds(60), {}, in_examples());
    const process_result_t verified = run_process(verify, std::chrono::seconds(60), {}, in_examples());
    const sim_state_t state = stop_sim(sim);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.err, "");
    EXPECT_NE(written.out.find("Program: "), std::string::npos) << written.out;
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_NE(verified.out.find("Verify: "), std::string::npos) << verified.out;
    EXPECT_EQ(state.get("erases"), "1");
    const expected_image_t want = expected_image("code.sre", {files.begin() + 1, files.end()}, block_form::zero_run,
                                                 reference_ttf_address, examples_dir());
    EXPECT_TRUE(std::equal(want.image.begin(), want.image.begin() + want.code_end, state.flash.begin()));
    EXPECT_TRUE(std::equal(want.image.begin() + want.ttf_address, want.image.begin() + want.data_end,
                           state.flash.begin() + want.ttf_address));
}

}  // namespace
