// zarvik through a USB serial adapter, as far as this machine can show it: the stand-in's
// bridge model (--usb-latency) stands for the adapter, and a preloaded stand-in for its
// driver (fake_serial_driver.cpp) answers TIOCGSERIAL and TIOCSSERIAL on the pty and hands the
// driver's flags to the bridge. No USB hardware is involved.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "e2e_harness.h"

namespace {

using std::chrono::milliseconds;

constexpr int low_latency = 0x2000;   // ASYNC_LOW_LATENCY
// Flags a driver might have found before the run: skip test and the 16550A fifo.
constexpr int found_flags = 0x1040;

struct driver_t {
    std::string flags_file;
    std::string log_file;
};

driver_t make_driver(int flags)
{
    const std::string dir = make_temp_dir("driver");
    driver_t driver{dir + "/flags", dir + "/calls"};
    write_file(driver.flags_file, std::to_string(flags) + "\n");
    return driver;
}

int driver_flags(const driver_t &driver)
{
    return std::stoi(read_file(driver.flags_file));
}

struct bridged_run_t {
    process_result_t result;
    sim_state_t sim;
};

// One zarvik run against a stand-in with `sim_options`, its driver stood in for by `driver`
// when given.
bridged_run_t run_bridged(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options, const driver_t *driver,
                          const std::string &mode = "grant", interrupt_t interrupt = {})
{
    std::vector<std::string> options = sim_options;
    if (driver != nullptr) {
        options.push_back("--usb-driver-flags");
        options.push_back(driver->flags_file);
    }
    stand_in_t sim = start_sim(options);
    std::vector<std::string> args{"-f", sim.port.name};
    args.insert(args.end(), zarvik_args.begin(), zarvik_args.end());
    std::vector<std::string> env;
    if (driver != nullptr)
        env = fake_driver_env(sim.pty, driver->flags_file, driver->log_file, mode);
    bridged_run_t run;
    run.result = run_zarvik_process(args, std::chrono::seconds(60), interrupt, {}, env);
    run.sim = stop_sim(sim);
    return run;
}

const std::string &small_image()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(256, 0x11));
    return path;
}

// 4 KiB: some hundred exchanges, more than the note needs.
const std::string &image_4k()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(4096, 0x5A));
    return path;
}

const std::string &image_16k()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(16384, 0xA5));
    return path;
}

// stdout without the lines that tell the time a run took.
std::string without_times(const std::string &out)
{
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("second") == std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

}  // namespace

// The driver is asked for low latency where it has the setting, and gets the flags it had back
// when the run ends; -D says what it did. A driver that has it on already is left alone; one
// that refuses the request keeps its flags and, like a line without the setting, gets no
// line.
TEST(UsbSerialEndToEnd, TheDriverIsAskedForLowLatencyAndGetsItsFlagsBack)
{
    const std::string found = std::to_string(found_flags);
    const std::string asked = std::to_string(found_flags | low_latency);
    struct {
        const char *what;
        int flags_before;
        const char *mode;
        std::string line;
        std::string calls;
        bool bridge_fast;
    } const cases[] = {
        {"granted", found_flags, "grant", "Serial driver: low latency asked for and granted\n",
         "get " + found + "\nset " + asked + "\nget " + asked + "\nset " + found + "\n", true},
        {"already set", found_flags | low_latency, "grant",
         "Serial driver: low latency already set\n", "get " + asked + "\n", true},
        {"taken but not granted", found_flags, "ignore",
         "Serial driver: low latency asked for and not granted\n",
         "get " + found + "\nset " + asked + "\nget " + found + "\nset " + found + "\n", false},
        {"refused", found_flags, "refuse", "<no line starting Serial driver:>",
         "get " + found + "\nrefused " + asked + "\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const driver_t driver = make_driver(c.flags_before);
        const bridged_run_t run = run_bridged({"-D", small_image()},
                                              {"--baud", "0", "--usb-latency", "16"}, &driver,
                                              c.mode);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(line_starting(run.result.out, "Serial driver:"), c.line);
        EXPECT_EQ(run.result.out.find("Serial driver:"), run.result.out.rfind("Serial driver:"));
        EXPECT_EQ(read_file(driver.log_file), c.calls);
        EXPECT_EQ(driver_flags(driver), c.flags_before);
        const bool fast = run.sim.log.find("usb bridge: latency timer 1000 us (low latency)") !=
                          std::string::npos;
        EXPECT_EQ(fast, c.bridge_fast);
        expect_port_restored(run.sim);
    }
}

// A pty has no such setting: nothing is asked, nothing printed, the run is as before.
TEST(UsbSerialEndToEnd, ALineWithoutTheSettingChangesNothingAndSaysNothing)
{
    for (const char *debug : {"-D", "-DD"}) {
        SCOPED_TRACE(debug);
        const bridged_run_t run = run_bridged({debug, small_image()}, {"--baud", "0"}, nullptr);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out.find("Serial driver"), std::string::npos) << run.result.out;
        EXPECT_EQ(run.result.out.find("low latency"), std::string::npos);
        expect_port_restored(run.sim);
    }
}

// Answers held back by a 16 ms latency timer are noted once at the end, on stderr, with how
// to set the timer where the driver did not take low latency; a direct line, a 1 ms timer and
// a driver that granted low latency get no note. Neither stdout nor the status changes.
TEST(UsbSerialEndToEnd, SlowAnswersAreNotedOnceAtTheEnd)
{
    const std::string note_begin = "Answers came ";
    const std::string note_end = " ms late (median): a USB serial adapter's latency timer may be "
                                 "slowing this run.\n";
    // Where the timer is set: on Linux a file of the adapter's (a pty has none: the pattern of
    // its name), on Windows only the driver's own dialog.
    const std::string hint =
        zarvik_under_wine()
            ? "Set it to 1 ms in the Device Manager: the port's Properties, Port Settings, "
              "Advanced..., Latency Timer (msec).\n"
            : "Set it to 1 ms: echo 1 > /sys/bus/usb-serial/devices/<port>/latency_timer (as "
              "root), or for every run with a udev rule such as\n"
              "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
              "ATTR{latency_timer}=\"1\"\n";
    const bridged_run_t direct = run_bridged({image_4k()}, {"--baud", "115200"}, nullptr);
    ASSERT_EQ(direct.result.status, 0);
    EXPECT_EQ(direct.result.err, "");
    struct {
        const char *what;
        std::vector<std::string> sim_options;
        bool with_driver;
        bool noted;
    } const cases[] = {
        {"1 ms bridge", {"--baud", "115200", "--usb-latency", "1"}, false, false},
        {"16 ms bridge", {"--baud", "115200", "--usb-latency", "16"}, false, true},
        {"16 ms bridge, low latency granted", {"--baud", "115200", "--usb-latency", "16"}, true,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Windows has no request for low latency to make.
        if (c.with_driver && zarvik_under_wine())
            continue;
        const driver_t driver = make_driver(found_flags);
        const bridged_run_t run =
            run_bridged({image_4k()}, c.sim_options, c.with_driver ? &driver : nullptr);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(without_times(run.result.out), without_times(direct.result.out));
        const std::string &err = run.result.err;
        if (!c.noted) {
            EXPECT_EQ(err, "");
            continue;
        }
        // The note, its median to the 0.1 ms, then the hint, and nothing else.
        ASSERT_EQ(err.substr(0, note_begin.size()), note_begin) << err;
        const std::size_t end = err.find(note_end);
        ASSERT_NE(end, std::string::npos) << err;
        const std::string median = err.substr(note_begin.size(), end - note_begin.size());
        ASSERT_GE(median.size(), 3u) << err;
        EXPECT_EQ(median[median.size() - 2], '.') << err;
        EXPECT_EQ(median.find_first_not_of("0123456789."), std::string::npos) << err;
        EXPECT_GE(std::stod(median), 4.0);
        EXPECT_EQ(err.substr(end + note_end.size()), hint);
    }
}

// A stop in the middle of a bridged run still gives the driver its flags back: through the
// run's exit after one request, and from the signal handler when a second comes while that
// exit waits for an answer that never comes.
TEST(UsbSerialEndToEnd, AStoppedRunStillGivesTheDriverItsFlagsBack)
{
    struct {
        const char *what;
        std::vector<std::string> sim_options;
        interrupt_t interrupt;
    } const cases[] = {
        {"one stop", {"--baud", "115200", "--usb-latency", "16"}, {SIGINT, milliseconds(1500)}},
        {"a second stop while the exit waits",
         {"--baud", "115200", "--usb-latency", "16", "--fault", "hold:0x11"},
         {SIGINT, milliseconds(1500), milliseconds(1000)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const driver_t driver = make_driver(found_flags);
        const bridged_run_t run =
            run_bridged({image_16k()}, c.sim_options, &driver, "grant", c.interrupt);
        EXPECT_EQ(run.result.status, -SIGINT) << run.result.err;
        EXPECT_EQ(driver_flags(driver), found_flags);
        const std::string calls = read_file(driver.log_file);
        EXPECT_EQ(calls.substr(calls.rfind("set ")), "set " + std::to_string(found_flags) + "\n")
            << calls;
        expect_line_restored(run.sim);
    }
}
