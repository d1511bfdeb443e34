// The programmer link of the real zarvik against zarvik-sim: sign-on, board report,
// identification, and every fault the stand-in can inject, each ending in exactly the message
// and status the user is promised, with the port's settings put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_harness.h"

namespace {

// A 256-byte block of 0x11: programmed, polled, read back.
const std::string &plain_code()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(256, 0x11));
    return path;
}

// A block of erased bytes: nothing to poll, so the first flash read is the block read-back.
const std::string &erased_code()
{
    static const std::string path = write_srec_file(std::vector<std::uint8_t>(256, 0xFF));
    return path;
}

// What the run's end says the chip holds, behind the failure's message.
const std::string erased = "The chip is erased and not programmed.\n";
const std::string pass_begun = "The chip is erased; verified so far: 0-0.\n";
const std::string verified = "The chip is erased; verified so far: 0-0x100.\n";

const char *const stk500_report = "Hardware Version: 2\n"
                                  "Firmware Version: 2.10\n"
                                  "      SCK Period: 2.2 usec\n"
                                  "        Top Card: Not installed\n"
                                  "  Target Voltage: 5.0 V\n"
                                  "    AREF Voltage: 5.0 V\n"
                                  "      Oscillator: 230.400 kHz\n"
                                  "Vendor Code = 1e, Part Family = 97, Part Number = 2\n";

TEST(LinkEndToEnd, SignsOnToAnStk500AndReportsTheBoardTwiceAroundTheErase)
{
    sim_run_t run = run_against_sim({"-D", "-u", plain_code()});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    std::string expected_head = std::string("Memory: 0-0x100\n") + stk500_report + "Erasing...\n" + stk500_report +
                                "Device: ATmega128, using 256 bytes of total 130048 flash memory\n";
    EXPECT_EQ(run.result.out.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(run.sim.get("programmer"), "STK500_2");
    EXPECT_EQ(run.sim.get("signons"), "6");
    expect_port_restored(run.sim);
}

TEST(LinkEndToEnd, AnAvrispReportsNoBoardFields)
{
    sim_run_t run = run_against_sim({"-D", "-v", erased_code()}, {"--avrisp"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const std::string head = "Memory: 0-0x100\n"
                             "Hardware Version: 2\n"
                             "Firmware Version: 2.10\n"
                             "      SCK Period: 2.2 usec\n"
                             "Vendor Code = 1e, Part Family = 97, Part Number = 2\n"
                             "Device: ATmega128, using 256 bytes of total 130048 flash memory\n";
    EXPECT_EQ(run.result.out.substr(0, head.size()), head);
    expect_port_restored(run.sim);
}

TEST(LinkEndToEnd, IdentifiesTheTargetByItsSignature)
{
    struct {
        const char *signature;
        std::vector<std::string> sim_options;
        const char *note;          // printed at -D before the device line
        const char *device_line;
    } const cases[] = {
        {"1e9307", {"--page-size", "64", "--flash-size", "8192"}, "",
         "Device: ATmega8, using 256 bytes of total 7936 flash memory\n"},
        {"1e9301", {"--page-size", "0", "--flash-size", "8192"}, "",
         "Device: AT90s8515, using 256 bytes of total 7936 flash memory\n"},
        {"1e9802", {"--flash-size", "262144"}, "", "Device: ATmega2561, using 256 bytes of total 261120 flash memory\n"},
        {"1e9209", {"--page-size", "64", "--flash-size", "4096"}, "Unknown part number 0x9, assuming ATtiny44.\n",
         "Device: Unknown, using 256 bytes of total 4096 flash memory\n"},
        {"1e4242", {}, "Unknown part family 0x42, assuming ATmega128.\n",
         "Device: Unknown, using 256 bytes of total 130048 flash memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        std::vector<std::string> options{"--signature", c.signature};
        options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
        sim_run_t run = run_against_sim({"-D", "-u", plain_code()}, options);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        std::string before_device = std::string(c.note) + c.device_line;
        EXPECT_NE(run.result.out.find(before_device), std::string::npos) << run.result.out;
        std::vector<std::uint8_t> head(run.sim.flash.begin(), run.sim.flash.begin() + 256);
        EXPECT_EQ(head, std::vector<std::uint8_t>(256, 0x11));
    }
}

TEST(LinkEndToEnd, AProtectedChipIsIdentifiedAgainAfterTheErase)
{
    sim_run_t run = run_against_sim({"-D", "-u", plain_code()}, {"--fault", "protect"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find("Vendor Code = 0, Part Family = 1, Part Number = 2\n"
                                  "Device is protected, assuming ATmega103.\nErasing...\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_NE(run.result.out.find("Device: ATmega128, using 256"), std::string::npos);
}

struct fault_case_t {
    const char *label;
    std::vector<std::string> sim_options;
    std::vector<std::string> zarvik_args;   // before the code file
    const std::string *code;
    std::string err;                        // exact stderr
    int status;
    bool opened;        // programming mode was entered: the run left it
    std::string out_has = "";
    const char *lock = "ff";   // the lock byte afterwards
    bool line_stays = true;    // false when the fault takes the line away
};

void run_fault_cases(const std::vector<fault_case_t> &cases)
{
    for (const fault_case_t &c : cases) {
        SCOPED_TRACE(c.label);
        // wine reads a pty whose other end has gone as a silent line (spinning until the read
        // times out): the line going away is tested on the Linux build.
        if (zarvik_under_wine() && !c.line_stays)
            continue;
        std::vector<std::string> args = c.zarvik_args;
        args.push_back(*c.code);
        sim_run_t run = run_against_sim(args, c.sim_options, std::chrono::seconds(120));
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.result.status, c.status);
        if (!c.out_has.empty()) {
            EXPECT_NE(run.result.out.find(c.out_has), std::string::npos) << run.result.out;
        }
        // The line gets its settings back after every run, a failed open included.
        if (c.line_stays) {
            expect_line_restored(run.sim);
        }
        if (c.opened) {
            EXPECT_EQ(run.sim.get("in_progmode"), "0");
        }
        EXPECT_EQ(run.sim.get("lock"), c.lock);
    }
}

TEST(LinkEndToEnd, EachFailingOperationEndsWithItsMessageAndStatus)
{
    run_fault_cases({
        {"sign-on answers naming no programmer", {"--fault", "signon:7:other"}, {}, &plain_code(),
         "No response from device.\n", 255, false},
        {"sign-on fails after a good answer", {"--fault", "status:0x01:2"}, {"-DD"}, &plain_code(),
         "No response from device.\n", 255, false, "avr-probe: error 1, ok 1\n"},
        {"sck duration refused", {"--fault", "status:0x02"}, {}, &plain_code(), "Cannot set parameter 98 to 02.\n",
         255, false},
        {"programming mode refused by the programmer", {"--fault", "status:0x10"}, {}, &plain_code(),
         "Cannot enter programming mode.\n", 255, false},
        {"target never answers the enable", {"--fault", "noprog"}, {}, &plain_code(),
         "Cannot enter programming mode.\n", 255, false},
        {"signature read", {"--fault", "status2:0x18:2"}, {}, &plain_code(), "Read signature failed.\n", 255, true},
        {"chip erase", {"--fault", "status:0x12"}, {}, &plain_code(), "Chip erase failed.\n", 255, true},
        {"load address", {"--fault", "status:0x06"}, {}, &plain_code(), "Load address failed.\n" + pass_begun, 255, true},
        {"program flash answer with a wrong id", {"--fault", "id:0x13"}, {}, &plain_code(),
         "Program flash failed.\n" + pass_begun, 255, true},
        {"poll read", {"--fault", "status:0x14"}, {}, &plain_code(), "Read byte failed.\n" + pass_begun, 255, true},
        {"block read", {"--fault", "status:0x14"}, {}, &erased_code(), "Read page failed.\n" + pass_begun, 255, true},
        // The chip took the lock bits; only the programmer's answer failed.
        // The seventh to ninth CMD_READ_FUSE_ISP are the fuse reads.
        {"lock bits", {"--fault", "status:0x18:10"}, {}, &plain_code(), "Chip lock failed.\n" + verified, 255, true, "", "c0"},
        {"fuse write", {"--fault", "status:0x17"}, {"-o", "wdton=0"}, &plain_code(), "Write fuse failed.\n" + erased,
         255, true},
        {"fuse read", {"--fault", "status2:0x18:7"}, {"-o", "wdton=0"}, &plain_code(), "Read fuse failed.\n" + erased,
         255, true},
        {"leaving programming mode", {"--fault", "status:0x11"}, {"-u"}, &plain_code(),
         "Cannot leave programming mode.\n", 255, false, "# done in "},
        // At the block read, frame 44.
        {"line gone mid-run", {"--fault", "hangup:43"}, {}, &plain_code(), "avr-send: read error\n" + pass_begun, 255,
         false, "",
         "ff", false},
        {"line gone at the first frame", {"--fault", "hangup:0"}, {}, &plain_code(), "avr-send: read error\n", 255,
         false, "", "ff", false},
    });
}

TEST(LinkEndToEnd, ShortAnswersAreRefusedByTheirCallers)
{
    run_fault_cases({
        {"short sign-on", {"--fault", "short:0x01"}, {}, &plain_code(), "No response from device.\n", 255, false},
        // The only short sign-on is the first after a good one: the probe may not go on.
        {"short second sign-on", {"--fault", "short:0x01:2"}, {}, &plain_code(), "No response from device.\n", 255,
         false},
        {"short signature read", {"--fault", "short:0x18:1"}, {}, &plain_code(), "Read signature failed.\n", 255,
         false},
        {"short flash block", {"--fault", "short:0x14"}, {}, &erased_code(), "Read page failed.\n" + pass_begun, 255, true},
        {"short poll read", {"--fault", "short:0x14"}, {}, &plain_code(), "Read byte failed.\n" + pass_begun, 255, true},
        {"short fuse read", {"--fault", "short:0x18:7"}, {"-o", "wdton=0"}, &plain_code(), "Read fuse failed.\n" + erased,
         255, true},
    });
}

TEST(LinkEndToEnd, AProgrammingTimeOutStatusOnlyWarns)
{
    sim_run_t run = run_against_sim({"-u", plain_code()}, {"--fault", "status:0x13:1"});
    EXPECT_NE(run.result.out.find("Programming flash: timeout at 0\n"), std::string::npos) << run.result.out;
    expect_port_restored(run.sim);
}

// The drain's 5-second quiet time in real time; each kind of invalid answer and what it costs
// is the unit tests' (command_test).
TEST(LinkEndToEnd, TimeoutABadChecksumFollowedBySilenceCostsOneQuietTime)
{
    sim_run_t run = run_against_sim({erased_code()}, {"--fault", "checksum:0x10"});
    EXPECT_EQ(run.result.err, "Cannot enter programming mode.\n");
    EXPECT_EQ(run.result.status, 255);
    EXPECT_GE(run.result.seconds, 5.0);
    EXPECT_LT(run.result.seconds, 8.0);
}

TEST(LinkEndToEnd, TimeoutSignOnRecoversAfterFailedAttempts)
{
    // One silent sign-on costs a whole header time-out (30 s); six answers naming no programmer
    // cost nothing, and three good ones in a row then make the sign-on.
    sim_run_t run = run_against_sim({"-DD", "-u", plain_code()}, {"--fault", "signon:6:other"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    auto sixth = run.result.out.find("avr-probe: error 6, ok 0\n");
    ASSERT_NE(sixth, std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find("avr-probe: ok 3\n", sixth), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find("avr-probe: error 7"), std::string::npos);
    expect_port_restored(run.sim);

    sim_run_t slow = run_against_sim({"-DD", "-u", plain_code()}, {"--fault", "signon:1:silent"});
    EXPECT_EQ(slow.result.status, 0) << slow.result.err;
    EXPECT_NE(slow.result.out.find("avr-send: programmer is not responding\navr-probe: error 1, ok 0\n"),
              std::string::npos);
    EXPECT_GE(slow.result.seconds, 30.0);
}

TEST(LinkEndToEnd, ASecondRunOnAPortInUseCannotOpenIt)
{
    // A paced line and 32 KiB of code keep the first run on the port for several seconds.
    stand_in_t sim = start_sim({"--baud", "115200"});
    std::string big = write_srec_file(std::vector<std::uint8_t>(32768, 0x3C));
    process_result_t first;
    std::thread holder([&] { first = run_zarvik_process({"-f", sim.port.name, "-u", big}); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    process_result_t second = run_zarvik_process({"-f", sim.port.name, "-u", plain_code()});
    holder.join();
    sim_state_t state = stop_sim(sim);
    EXPECT_EQ(second.err, sim.port.name + ": Cannot open\nDevice or resource busy\n");
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(state.get("runs"), "1");
}

// A missing port, one the user may not open and one another program holds all fail with the
// same first line; the system's reason follows on its own line, with -D or without.
TEST(LinkEndToEnd, AFailedOpenNamesTheReasonAtEveryDebugLevel)
{
    // Readable by anyone, so that the unprivileged run below gets as far as the port.
    std::string dir = make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string code = dir + "/code.sre";
    write_file(code, make_srec(0, std::vector<std::uint8_t>(256, 0x11)));
    ASSERT_EQ(chmod(code.c_str(), 0644), 0);

    std::string forbidden = dir + "/forbidden";
    write_file(forbidden, "");
    ASSERT_EQ(chmod(forbidden.c_str(), 0600), 0);
    // Root opens anything: the forbidden case then runs zarvik as nobody.
    std::vector<std::string> as_user;
    if (geteuid() == 0)
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    else
        ASSERT_EQ(chmod(forbidden.c_str(), 0), 0);

    // A pseudo-terminal held the way a running zarvik holds its port.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string held = ptsname(master);
    int holder = open(held.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    struct open_case {
        std::string port;
        std::vector<std::string> prefix;
        const char *reason;
    };
    const open_case cases[] = {
        {dir + "/nonexistent", {}, "No such file or directory"},
        {forbidden, as_user, "Permission denied"},
        {held, {}, "Device or resource busy"},
        {dir, {}, "Is a directory"},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.port);
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {zarvik_binary(), "-D", "-f", c.port, code});
        process_result_t quiet = run_process(argv);
        EXPECT_EQ(quiet.err, c.port + ": Cannot open\n" + c.reason + "\n");
        EXPECT_EQ(quiet.status, 255);
        EXPECT_EQ(quiet.out, "Memory: 0-0x100\n");

        argv.erase(std::find(argv.begin(), argv.end(), "-D"));
        process_result_t plain = run_process(argv);
        EXPECT_EQ(plain.err, quiet.err) << "the reason is not for -D only";
        EXPECT_EQ(plain.status, 255);
    }
    close(holder);
    close(master);
}

// A port that opens but is no terminal says why it cannot be used, as a failed open does.
TEST(LinkEndToEnd, APortThatIsNoSerialPortSaysWhy)
{
    const std::string dir = make_temp_dir();
    const std::string code = write_srec_file(std::vector<std::uint8_t>(256, 0x11));
    write_file(dir + "/plain-file", "not a port\n");
    for (const std::string &port : {std::string("/dev/null"), dir + "/plain-file"}) {
        SCOPED_TRACE(port);
        const process_result_t run = run_zarvik_process({"-f", port, code});
        EXPECT_EQ(run.err, port + ": Cannot get state\nInappropriate ioctl for device\n");
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "Memory: 0-0x100\n");
    }
    EXPECT_EQ(read_file(dir + "/plain-file"), "not a port\n");
}

TEST(LinkEndToEnd, AnInterruptedRunStillPutsThePortSettingsBack)
{
    std::string big = write_srec_file(std::vector<std::uint8_t>(32768, 0x3C));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        stand_in_t sim = start_sim({"--baud", "115200"});
        process_result_t run = run_zarvik_process({"-f", sim.port.name, big}, std::chrono::seconds(60),
                                          {signal, std::chrono::milliseconds(1500)});
        sim_state_t state = stop_sim(sim);
        EXPECT_EQ(run.status, -signal);
        EXPECT_NE(run.out.find("Program: "), std::string::npos) << "interrupted while programming";
        EXPECT_EQ(state.get("line_at_close"), state.get("line_initial"));
        EXPECT_EQ(state.get("lock"), "ff");
        // The stop let the run leave through its exit, which took the chip out of programming
        // mode as its last frame.
        EXPECT_EQ(state.get("in_progmode"), "0");
        const std::vector<std::string> sent = logged_bodies(state, "host->sim");
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent.back() == "11 01 01") << sent.back().substr(0, 32);
    }
}

}  // namespace
