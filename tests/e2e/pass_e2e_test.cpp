// The program-and-verify pass as the stand-in's frame log shows it: which byte is polled after
// a block is programmed, how often and how far apart, and the write delay after each page.
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "frame_log.h"

namespace {

using bytes = std::vector<std::uint8_t>;

const bytes poll_read{0x14, 0x00, 0x02, 0x20};    // CMD_READ_FLASH_ISP, one word
const bytes block_read{0x14, 0x01, 0x00, 0x20};   // CMD_READ_FLASH_ISP, 256 bytes

// CMD_LOAD_ADDRESS of a word address on a chip with more than 64 KiB of flash: bit 31 set.
bytes load_address(std::uint32_t word)
{
    return {0x06, 0x80, static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word)};
}

bytes repeated(std::size_t count, std::uint8_t value, std::vector<std::uint8_t> tail = {})
{
    bytes block(count, value);
    block.insert(block.end(), tail.begin(), tail.end());
    return block;
}

struct poll_case_t {
    const char *name;
    bytes code;               // from address 0: one block
    std::uint32_t polled;     // the byte address that must be polled
    unsigned slow_reads;      // reads of it that still see 0xFF once programmed (0: none)
    unsigned polls;           // poll reads expected
    int status;
};

void PrintTo(const poll_case_t &c, std::ostream *out)
{
    *out << c.name;
}

const poll_case_t poll_cases[] = {
    {"settles_at_the_6th_read", repeated(256, 0x42), 0xFF, 5, 6, 0},
    {"settles_at_the_50th_read", repeated(256, 0x42), 0xFF, 49, 50, 0},
    // 50 reads of 0xFF, each followed by the wait; the block read is the 51st and decides.
    {"needs_51_reads_and_the_read_back_finds_it", repeated(256, 0x42), 0xFF, 50, 50, 0},
    {"never_settles_and_the_read_back_fails", repeated(256, 0x42), 0xFF, 1000, 50, 1},
    // The last byte that is not 0xFF, not the last one that is not 0.
    {"a_block_ending_42_ff_polls_the_42", repeated(255, 0x42, {0xFF}), 0xFE, 5, 6, 0},
    {"a_block_ending_42_00_polls_the_00", repeated(255, 0x42, {0x00}), 0xFF, 5, 6, 0},
    {"a_block_ending_42_ff_ff_polls_the_word_before", repeated(253, 0x42, {0xFF, 0xFF, 0xFF}), 0xFC,
     5, 6, 0},
    // 101 bytes: the pad byte behind them (0 at 0x65) is polled.
    {"an_odd_block_polls_its_pad_byte", repeated(101, 0x42), 0x65, 5, 6, 0},
    {"an_erased_block_is_not_polled", repeated(256, 0xFF), 0, 0, 0, 0},
};

class settle_poll_test : public testing::TestWithParam<poll_case_t> {};

TEST_P(settle_poll_test, polls_the_right_byte_as_often_and_as_slowly_as_needed)
{
    const poll_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    write_file(dir + "/code.sre", make_srec(0, c.code));
    std::vector<std::string> sim_options{"--log", dir + "/sim.log"};
    if (c.slow_reads > 0) {
        char fault[40];
        std::snprintf(fault, sizeof fault, "slow:%#x:%u", c.polled, c.slow_reads);
        sim_options.insert(sim_options.end(), {"--fault", fault});
    }
    sim_run_t run = run_against_sim({"-u", dir + "/code.sre"}, sim_options);
    EXPECT_EQ(run.result.status, c.status) << run.result.out << run.result.err;
    // A block that never settles fails at its read-back: nothing of the chip is verified.
    EXPECT_EQ(run.result.err, c.status == 1 ? "The chip is erased; verified so far: 0-0.\n" : "");
    if (c.status == 1) {
        EXPECT_TRUE(run.result.out.ends_with("\nerror at address 0xff: file=0x42, mem=0xff\n"))
            << run.result.out;
    }

    const std::vector<logged_frame_t> frames = read_frame_log(dir + "/sim.log");
    const std::size_t programmed = find_frame(frames, 0, false, {0x13, 0x00});
    ASSERT_LT(programmed, frames.size()) << "no page was programmed; log in " << dir;

    // The host's frames after the page up to the block read: a load address and a one-word
    // read per poll, then the block read from the block's start.
    std::vector<bytes> expected;
    for (unsigned i = 0; i < c.polls; i++) {
        expected.push_back(load_address(c.polled >> 1));
        expected.push_back(poll_read);
    }
    expected.push_back(load_address(0));
    expected.push_back(block_read);
    std::vector<bytes> sent;
    std::vector<std::size_t> sent_at;
    for (std::size_t i = programmed + 1; i < frames.size() && sent.size() < expected.size(); i++) {
        if (frames[i].from_host) {
            sent.push_back(frames[i].body);
            sent_at.push_back(i);
        }
    }
    ASSERT_EQ(sent, expected) << "log in " << dir;

    // Each poll answer shows the polled byte; every 0xFF is followed by at least 10 ms of
    // quiet before the host's next frame, also after the 50th.
    const unsigned blank_polls = std::min(c.slow_reads, c.polls);
    for (unsigned i = 0; i < c.polls; i++) {
        const std::size_t answer = sent_at[2 * i + 1] + 1;
        ASSERT_LT(answer, frames.size());
        ASSERT_FALSE(frames[answer].from_host);
        ASSERT_EQ(frames[answer].body.size(), 5u);
        const std::uint8_t seen = frames[answer].body[2 + (c.polled & 1)];
        EXPECT_EQ(seen, i < blank_polls ? 0xFF : c.code.size() > c.polled ? c.code[c.polled] : 0x00)
            << "poll " << i + 1;
        if (seen == 0xFF) {
            const std::int64_t quiet = frames[sent_at[2 * i + 2]].us - frames[answer].us;
            EXPECT_GE(quiet, 10000) << "after poll " << i + 1 << "; log in " << dir;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(settle_poll, settle_poll_test, testing::ValuesIn(poll_cases),
                         [](const testing::TestParamInfo<poll_case_t> &info) {
                             return std::string(info.param.name);
                         });

// After each programmed page the host waits the device's write delay before its next frame.
TEST(PassEndToEnd, EveryPageIsFollowedByTheWriteDelay)
{
    struct {
        const char *signature;
        const char *device;
        std::int64_t write_delay_us;
    } const devices[] = {
        {"1e9702", "ATmega128", 5000},
        {"1e9701", "ATmega103", 56000},
    };
    for (const auto &d : devices) {
        SCOPED_TRACE(d.device);
        const std::string dir = make_temp_dir();
        bytes code(3 * 256 + 10);
        for (std::size_t i = 0; i < code.size(); i++)
            code[i] = static_cast<std::uint8_t>(i * 7 + 1);
        write_file(dir + "/code.sre", make_srec(0, code));
        sim_run_t run = run_against_sim({"-u", dir + "/code.sre"},
                                        {"--signature", d.signature, "--log", dir + "/sim.log"});
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_NE(run.result.out.find(std::string("Device: ") + d.device), std::string::npos)
            << run.result.out;

        const std::vector<logged_frame_t> frames = read_frame_log(dir + "/sim.log");
        unsigned pages = 0;
        for (std::size_t at = find_frame(frames, 0, false, {0x13}); at < frames.size();
             at = find_frame(frames, at + 1, false, {0x13})) {
            const std::size_t next = find_frame(frames, at + 1, true, {});
            ASSERT_LT(next, frames.size()) << "log in " << dir;
            EXPECT_GE(frames[next].us - frames[at].us, d.write_delay_us)
                << "after page " << pages + 1 << "; log in " << dir;
            pages++;
        }
        EXPECT_EQ(pages, 4u) << "log in " << dir;
    }
}

}  // namespace
