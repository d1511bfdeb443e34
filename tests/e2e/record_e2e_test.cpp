// The run's record (-r file) end to end: the real zarvik against zarvik-sim, the record read
// by Python's json and every field held against what the stand-in saw and kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>

#include <unistd.h>

#include "e2e_harness.h"
#include "run_records.h"

namespace {

using std::chrono::milliseconds;

std::string json_string(const std::string &text)
{
    return "\"" + text + "\"";
}

std::int64_t unix_ms_now()
{
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2027-01-05T07:18:10.123Z" (quoted, as the record's text) to milliseconds since 1970; -1
// when it has another form.
std::int64_t iso_ms(const std::string &text)
{
    int year, month, day, hour, minute, second, ms;
    char z = 0;
    if (text.size() != 26 || std::sscanf(text.c_str(), "\"%4d-%2d-%2dT%2d:%2d:%2d.%3d%c\"", &year,
                                         &month, &day, &hour, &minute, &second, &ms, &z) != 8 ||
        z != 'Z')
        return -1;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::int64_t{timegm(&tm)} * 1000 + ms;
}

// The fields every record has, the start and the seconds checked against the test's own clock
// around the run.
void expect_common_fields(const run_record_t &record, const std::string &port, const char *mode,
                          std::int64_t before_ms, std::int64_t after_ms)
{
    EXPECT_EQ(record.at("zarvik"), "\"1.4\"");
    const std::int64_t start = iso_ms(record.at("start"));
    EXPECT_GE(start, before_ms - 1) << record.at("start");
    EXPECT_LE(start, after_ms) << record.at("start");
    const double seconds = std::stod(record.at("seconds"));
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, static_cast<double>(after_ms - before_ms) / 1000 + 0.002);
    EXPECT_EQ(record.at("port"), json_string(port));
    EXPECT_EQ(record.at("mode"), json_string(mode));
}

std::string fuses_of(const sim_state_t &sim)
{
    return "{\"extended\": \"" + sim.get("fuse_extended") + "\", \"high\": \"" +
           sim.get("fuse_high") + "\", \"low\": \"" + sim.get("fuse_low") + "\"}";
}

std::string signature_of(const sim_state_t &sim)
{
    return json_string(sim.get("signature"));
}

// The names of a record's fields but late_ms, which is there once enough answers were timed:
// a short run may or may not have it. When there, it is a number of milliseconds.
std::vector<std::string> fields_but_lateness(const run_record_t &record)
{
    std::vector<std::string> names;
    for (const auto &[name, value] : record)
        if (name != "late_ms")
            names.push_back(name);
        else
            EXPECT_GE(std::stod(value), 0);
    return names;
}

struct recorded_run_t {
    sim_run_t run;
    std::vector<run_record_t> records;
    std::int64_t before_ms = 0;
    std::int64_t after_ms = 0;
};

// One run with `-r` a fresh file of its own first among `args`.
recorded_run_t run_recorded(std::vector<std::string> args,
                            const std::vector<std::string> &sim_options = {},
                            const std::string &working_dir = {})
{
    const std::string file = make_temp_dir("record") + "/runs.jsonl";
    args.insert(args.begin(), {"-r", file});
    recorded_run_t recorded;
    streams_t streams;
    streams.working_dir = working_dir;
    recorded.before_ms = unix_ms_now();
    recorded.run = run_against_sim(args, sim_options, std::chrono::seconds(60), {}, streams);
    recorded.after_ms = unix_ms_now();
    recorded.records = read_run_records(file);
    return recorded;
}

// The data directory's entries of `image` from ttf_address on: each block's address, the next
// one's (or data_end) behind it.
std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks_of(const expected_image_t &want,
                                                               std::size_t count)
{
    std::vector<std::uint32_t> starts;
    const auto at = static_cast<std::size_t>(want.ttf_address);
    if (count == 1) {
        starts.push_back(static_cast<std::uint32_t>(want.ttf_address));
    } else {
        for (std::size_t k = 0; k < count; k++) {
            const std::size_t entry = at + 8 * k + 4;
            starts.push_back(want.image[entry] | want.image[entry + 1] << 8 |
                             want.image[entry + 2] << 16 |
                             static_cast<std::uint32_t>(want.image[entry + 3]) << 24);
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    for (std::size_t k = 0; k < count; k++)
        blocks.push_back({starts[k], k + 1 < count ? starts[k + 1]
                                                   : static_cast<std::uint32_t>(want.data_end)});
    return blocks;
}

TEST(RecordEndToEnd, ASuccessfulWriteRecordsWhatWentOntoTheBoard)
{
    const std::vector<std::string> ttf{"main.ttf", "fpga2.ttf", "dspcfg.ttf"};
    std::vector<std::string> args{"code.sre"};
    args.insert(args.end(), ttf.begin(), ttf.end());
    const recorded_run_t r =
        run_recorded(args, {"--param", "hw_ver=3", "--param", "sw_major=2", "--param",
                            "sw_minor=13", "--fuse-low", "d1"},
                     examples_dir());
    ASSERT_EQ(r.run.result.status, 0) << r.run.result.err;
    ASSERT_EQ(r.records.size(), 1u);
    const run_record_t &record = r.records[0];
    const sim_state_t &sim = r.run.sim;
    const expected_image_t want =
        expected_image("code.sre", ttf, block_form::zero_run, reference_ttf_address, examples_dir());

    EXPECT_EQ(field_names(record),
              (std::vector<std::string>{"code_end", "data", "device", "fuses", "image_crc32",
                                        "late_ms", "lock", "mode", "port", "programmer", "ranges",
                                        "seconds", "signature", "start", "status", "zarvik"}));
    expect_common_fields(record, r.run.port, "write", r.before_ms, r.after_ms);
    EXPECT_EQ(sim.get("programmer"), "STK500_2");
    EXPECT_EQ(record.at("programmer"), R"({"firmware": "2.13", "hardware": 3, "kind": "stk500"})");
    EXPECT_EQ(record.at("signature"), signature_of(sim));
    EXPECT_EQ(record.at("device"), "\"ATmega128\"");
    EXPECT_EQ(record.at("code_end"), std::to_string(want.code_end));

    const auto blocks = blocks_of(want, ttf.size());
    const char *const ids[] = {"main", "fpga", "dspc"};
    std::string data = "[";
    std::string ranges = "[[0, " + std::to_string(want.code_end) + "]";
    for (std::size_t k = 0; k < ttf.size(); k++) {
        const std::size_t bytes = reference_ttf_bytes(read_file(examples_dir() + "/" + ttf[k])).size();
        data += std::string(k ? ", " : "") + "{\"address\": " + std::to_string(blocks[k].first) +
                ", \"bytes\": " + std::to_string(bytes) + ", \"file\": \"" + ttf[k] +
                "\", \"form\": \"zero-run\", \"id\": \"" + ids[k] + "\", \"packed\": " +
                std::to_string(blocks[k].second - blocks[k].first - 2) + "}";
        ranges += ", [" + std::to_string(blocks[k].first) + ", " +
                  std::to_string(blocks[k].second - 1) + "]";
    }
    EXPECT_EQ(record.at("data"), data + "]");
    EXPECT_EQ(record.at("ranges"), ranges + "]");
    // What the chip holds, by another's CRC-32 over the record's ranges: the code, then each
    // block to its last byte.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> crc_ranges{{0, want.code_end}};
    for (const auto &block : blocks)
        crc_ranges.emplace_back(block.first, block.second);
    EXPECT_EQ(record.at("image_crc32"), json_string(zlib_crc32(sim.flash, crc_ranges)));
    EXPECT_EQ(record.at("fuses"), fuses_of(sim));
    EXPECT_EQ(sim.get("fuse_low"), "d1");
    EXPECT_EQ(record.at("lock"), json_string(sim.get("lock")));
    EXPECT_EQ(record.at("status"), "0");
    EXPECT_GE(std::stod(record.at("late_ms")), 0);
}

// A verify reads the fuses but writes no lock bits: the record has no lock.
TEST(RecordEndToEnd, AVerifyRecordsTheChipItCompared)
{
    const std::string code = write_srec_file(sample_code(1000));
    const std::vector<std::uint8_t> flash = [&] {
        std::vector<std::uint8_t> image(131072, 0xFF);
        const std::vector<std::uint8_t> bytes = sample_code(1000);
        std::copy(bytes.begin(), bytes.end(), image.begin());
        return image;
    }();
    const std::string flash_in = make_temp_dir("flash") + "/flash.bin";
    write_file(flash_in, flash);
    const recorded_run_t r =
        run_recorded({"-v", code}, {"--avrisp", "--param", "hw_ver=1", "--param", "sw_major=1", "--param", "sw_minor=5",
                      "--flash-in", flash_in, "--signature", "1e9602"});
    ASSERT_EQ(r.run.result.status, 0) << r.run.result.err;
    ASSERT_EQ(r.records.size(), 1u);
    const run_record_t &record = r.records[0];
    const sim_state_t &sim = r.run.sim;
    EXPECT_EQ(fields_but_lateness(record),
              (std::vector<std::string>{"code_end", "device", "fuses", "image_crc32", "mode",
                                        "port", "programmer", "ranges", "seconds",
                                        "signature", "start", "status", "zarvik"}));
    expect_common_fields(record, r.run.port, "verify", r.before_ms, r.after_ms);
    EXPECT_EQ(sim.get("programmer"), "AVRISP_2");
    EXPECT_EQ(record.at("programmer"), R"({"firmware": "1.5", "hardware": 1, "kind": "avrisp"})");
    EXPECT_EQ(record.at("signature"), "\"1e9602\"");
    EXPECT_EQ(record.at("signature"), signature_of(sim));
    EXPECT_EQ(record.at("device"), "\"ATmega64\"");
    EXPECT_EQ(record.at("code_end"), "1000");
    EXPECT_EQ(record.at("ranges"), "[[0, 1000]]");
    EXPECT_EQ(record.at("image_crc32"), json_string(zlib_crc32(sim.flash, {{0, 1000}})));
    EXPECT_EQ(record.at("fuses"), fuses_of(sim));
    EXPECT_EQ(sim.get("erases"), "0");
    EXPECT_EQ(record.at("status"), "0");
}

// Found after the record file was opened: the record says how the run ended and holds only
// what the run had reached; nothing went to the programmer.
TEST(RecordEndToEnd, AnInputErrorAfterTheFileIsOpenIsRecorded)
{
    const std::string dir = make_temp_dir();
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string message;
        std::vector<std::string> fields;
    } cases[] = {
        {"a bad file name", {dir + "/code.sre", "notes.txt"},
         "\"-- Illegal filename (ttf-file required): notes.txt\"",
         {"message", "mode", "port", "seconds", "start", "status", "zarvik"}},
        {"a missing code file", {dir + "/missing.sre"},
         "\"-- " + dir + "/missing.sre: No such file or directory\"",
         {"message", "mode", "port", "seconds", "start", "status", "zarvik"}},
        {"TTF data inside the code", {dir + "/code.sre", dir + "/main.ttf", "0x100"},
         "\"-- Main TTF data can't start at address 0x100\"",
         {"code_end", "message", "mode", "port", "ranges", "seconds", "start", "status",
          "zarvik"}},
    };
    write_file(dir + "/code.sre", make_srec(0, sample_code(300)));
    write_file(dir + "/main.ttf", "1,2,3\r\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const recorded_run_t r = run_recorded(c.args);
        EXPECT_EQ(r.run.result.status, 1);
        ASSERT_EQ(r.records.size(), 1u);
        const run_record_t &record = r.records[0];
        EXPECT_EQ(fields_but_lateness(record), c.fields);
        expect_common_fields(record, r.run.port, "write", r.before_ms, r.after_ms);
        EXPECT_EQ(record.at("status"), "1");
        EXPECT_EQ(record.at("message"), c.message);
        if (record.count("ranges")) {
            EXPECT_EQ(record.at("ranges"), "[[0, 300]]");
        }
        EXPECT_EQ(r.run.sim.get("frames"), "0");
    }
}

// The line goes wrong after the first block: the record holds the run's first error line, the
// status as the shell saw it and what was verified, as the stand-in's flash shows it.
TEST(RecordEndToEnd, ALinkFailureMidPassRecordsWhereTheRunStopped)
{
    const std::string code = write_srec_file(sample_code(1024));
    // The third flash read is the second block's poll.
    const recorded_run_t r = run_recorded({"-u", code}, {"--fault", "status:0x14:3"});
    EXPECT_EQ(r.run.result.status, 255);
    ASSERT_EQ(r.records.size(), 1u);
    const run_record_t &record = r.records[0];
    const sim_state_t &sim = r.run.sim;
    EXPECT_EQ(fields_but_lateness(record),
              (std::vector<std::string>{"code_end", "device", "fuses", "image_crc32", "message",
                                        "mode", "port", "programmer", "ranges", "seconds",
                                        "signature", "start", "status", "verified", "zarvik"}));
    expect_common_fields(record, r.run.port, "write", r.before_ms, r.after_ms);
    EXPECT_EQ(record.at("status"), "255");
    const std::string &err = r.run.result.err;
    EXPECT_EQ(record.at("message"), json_string(err.substr(0, err.find('\n'))));
    EXPECT_NE(err.find("The chip is erased; verified so far: 0-0x100.\n"), std::string::npos) << err;
    EXPECT_EQ(record.at("verified"), "[[0, 256]]");
    const std::vector<std::uint8_t> code_bytes = sample_code(1024);
    EXPECT_TRUE(std::equal(code_bytes.begin(), code_bytes.begin() + 256, sim.flash.begin()));
    EXPECT_EQ(record.at("signature"), signature_of(sim));
    EXPECT_EQ(record.at("fuses"), fuses_of(sim));
    EXPECT_EQ(sim.get("erases"), "1");
    expect_port_restored(sim);
}

// A run whose only failure is the leave refused at its end: the warning the exit printed is
// the record's message, with the status that failure gives.
TEST(RecordEndToEnd, ALeaveRefusedAtTheEndIsTheRecordsMessage)
{
    const std::string code = write_srec_file(sample_code(300));
    const recorded_run_t r = run_recorded({"-u", code}, {"--fault", "status:0x11:1"});
    EXPECT_EQ(r.run.result.status, 255);
    ASSERT_EQ(r.records.size(), 1u);
    const run_record_t &record = r.records[0];
    EXPECT_EQ(record.at("status"), "255");
    EXPECT_EQ(record.at("message"), "\"Cannot leave programming mode.\"");
    EXPECT_EQ(record.count("stopped"), 0u);
    expect_port_restored(r.run.sim);
}

// A fuse byte that does not take: the record has the bytes as read, the failed one with what
// the chip gave back, and no later step.
TEST(RecordEndToEnd, AFuseThatDoesNotTakeIsRecordedAsRead)
{
    const std::string code = write_srec_file(sample_code(300));
    const recorded_run_t r =
        run_recorded({"-o", "ckopt=0", code}, {"--fault", "fusebits:high:10"});
    EXPECT_EQ(r.run.result.status, 255);
    ASSERT_EQ(r.records.size(), 1u);
    const run_record_t &record = r.records[0];
    const sim_state_t &sim = r.run.sim;
    EXPECT_EQ(fields_but_lateness(record),
              (std::vector<std::string>{"code_end", "device", "fuses", "image_crc32", "message",
                                        "mode", "port", "programmer", "ranges", "seconds",
                                        "signature", "start", "status", "zarvik"}));
    EXPECT_EQ(r.run.result.err.substr(0, r.run.result.err.find('\n') + 1),
              "High fuse not set: wrote 0x89, read 0x99.\n");
    EXPECT_EQ(record.at("message"), "\"High fuse not set: wrote 0x89, read 0x99.\"");
    EXPECT_EQ(record.at("fuses"), "{\"extended\": \"" + sim.get("fuse_extended") +
                                      "\", \"high\": \"" + sim.get("fuse_high") + "\"}");
    EXPECT_EQ(sim.get("fuse_high"), "99");
    EXPECT_EQ(record.at("status"), "255");
    EXPECT_EQ(sim.get("pages_written"), "0");
}

// Four stations at once append to one file: four whole lines, each a record of its own port.
TEST(RecordEndToEnd, FourStationsAppendWholeRecordsToOneFile)
{
    const std::string file = make_temp_dir("record") + "/line.jsonl";
    const std::string code = write_srec_file(sample_code(4096));
    std::vector<stand_in_t> sims;
    std::vector<child_t> stations;
    std::set<std::string> ports;
    for (int k = 0; k < 4; k++) {
        sims.push_back(start_sim({"--baud", "0"}));
        ports.insert(json_string(sims.back().port.name));
    }
    for (stand_in_t &sim : sims)
        stations.push_back(child_start(
            zarvik_command({"-r", file, "-u", "-f", sim.port.name, code}), closed_fd, closed_fd));
    for (child_t &station : stations) {
        child_end_t end;
        ASSERT_TRUE(child_wait(station, std::chrono::seconds(60), end));
        EXPECT_EQ(end.status, 0);
    }
    std::set<std::string> recorded_ports;
    for (stand_in_t &sim : sims)
        stop_sim(sim);
    const std::vector<run_record_t> records = read_run_records(file);
    ASSERT_EQ(records.size(), 4u) << read_file(file);
    for (const run_record_t &record : records) {
        ASSERT_EQ(record.count("!invalid"), 0u) << record.at("!invalid");
        EXPECT_EQ(record.at("status"), "0");
        EXPECT_EQ(record.at("ranges"), "[[0, 4096]]");
        recorded_ports.insert(record.at("port"));
    }
    EXPECT_EQ(recorded_ports, ports);
}

// A record file that cannot be opened ends the run before anything is touched.
TEST(RecordEndToEnd, ARecordFileInAFolderThatDoesNotExistEndsTheRunFirst)
{
    const std::string path = make_temp_dir("record") + "/no such folder/runs.jsonl";
    const std::string code = write_srec_file(sample_code(300));
    const sim_run_t run = run_against_sim({"-r", path, code});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    // The system's reason, in its own words on each system.
    if (zarvik_under_wine())
        EXPECT_TRUE(run.result.err.starts_with(path + ": cannot write the record: ")) << run.result.err;
    else
        EXPECT_EQ(run.result.err, path + ": cannot write the record: No such file or directory\n");
    EXPECT_EQ(run.sim.get("frames"), "0");
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// A record the system does not take fails a run that went well, after the run's own end: the
// chip is programmed and locked, and the message says why there is no record.
TEST(RecordEndToEnd, ARecordThatCannotBeWrittenFailsTheRun)
{
    const std::string code = write_srec_file(sample_code(300));
    const sim_run_t run = run_against_sim({"-r", "/dev/full", code});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "/dev/full: cannot write the record: No space left on device\n");
    EXPECT_TRUE(run.result.out.ends_with("Memory read/write protection enabled.\n"));
    EXPECT_EQ(run.sim.get("lock"), "c0");
    expect_port_restored(run.sim);
}

}  // namespace
