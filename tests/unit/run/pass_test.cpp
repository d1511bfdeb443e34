#include "run/pass.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/platform/clock.h"
#include "scripted_link.h"

#include <chrono>
#include <thread>

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(Pass, ProgressScaleByImageSize)
{
    struct {
        std::uint32_t total;
        int blocks_per_mark;
        int scale_width;
    } const cases[] = {
        {0, 1, 1},        {100, 1, 1},      {8191, 1, 32},    {8192, 1, 33},
        {16384, 2, 33},   {65280, 4, 64},   {65536, 8, 33},   {131072, 8, 65},
    };
    for (const auto &c : cases) {
        progress_scale_t scale = progress_scale(c.total);
        EXPECT_EQ(scale.blocks_per_mark, c.blocks_per_mark) << c.total;
        EXPECT_EQ(scale.scale_width, c.scale_width) << c.total;
    }
}

TEST(Pass, TimerSecondsTruncatesAndIsNeverZero)
{
    std::int64_t now = clock_now();
    EXPECT_EQ(timer_seconds(now), 1);
    EXPECT_EQ(timer_seconds(now - 25'000'000), 2);   // 2.5 s ago
    EXPECT_EQ(timer_seconds(now - 9'000'000), 1);    // 0.9 s ago
}

// Over real time: a stamp 1.9 s back on the clock and 150 ms of sleep make 2 whole seconds,
// unless the machine stalled for most of a second (then the bounds allow 3). A clock whose
// sub-second part ran slow would count the sleep short and say 1.
TEST(Pass, TimerSecondsCountsRealTime)
{
    using steady = std::chrono::steady_clock;
    auto micros = [](steady::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const steady::time_point outer_start = steady::now();
    const std::int64_t stamp = timer_start() - 19'000'000;
    const steady::time_point inner_start = steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const steady::time_point inner_end = steady::now();
    const std::int32_t seconds = timer_seconds(stamp);
    const steady::time_point outer_end = steady::now();
    EXPECT_GE(seconds, (1'900'000 + micros(inner_end - inner_start)) / 1'000'000);
    EXPECT_LE(seconds, (1'900'000 + micros(outer_end - outer_start)) / 1'000'000);
}

TEST(Pass, PutRepeatedPrintsNothingForZeroOrLess)
{
    testing::internal::CaptureStdout();
    put_repeated('.', 3);
    put_repeated('x', 0);
    put_repeated('y', -2);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "...");
}

// --- one block, over the scripted port --------------------------------------------------------
//
// The link is an identified ATmega128 (256-byte pages), so a block at a page's start is one
// page: a load and a program command, then the poll's reads (a load and a two-byte read each),
// then the read-back (a load and one 256-byte read).

constexpr std::uint8_t load_address = 0x06;
constexpr std::uint8_t program_flash = 0x13;
constexpr std::uint8_t read_flash = 0x14;

struct BlockTest : atmega128_link_test {
    flash_image_t image{};

    void SetUp() override
    {
        atmega128_link_test::SetUp();
        image.fill(0xFF);
    }

    // Puts `content` into the image at `address`; returns the block's length.
    std::uint32_t place(std::uint32_t address, const bytes &content)
    {
        std::copy(content.begin(), content.end(), image.begin() + address);
        return static_cast<std::uint32_t>(content.size());
    }

    static void accept_page()
    {
        fake_serial_reply({load_address, 0x00});
        fake_serial_reply({program_flash, 0x00});
    }
    // One read of the word holding `address`, whose byte there reads as `value`.
    static void answer_poll(std::uint32_t address, std::uint8_t value)
    {
        fake_serial_reply({load_address, 0x00});
        bytes reply{read_flash, 0x00, 0xEE, 0xEE, 0x00};
        reply[2 + (address & 1)] = value;
        fake_serial_reply(reply);
    }
    // The read-back: the image's 256 bytes from `address`, with `changes` made to them.
    void answer_read_back(std::uint32_t address,
                          const std::vector<std::pair<std::uint32_t, std::uint8_t>> &changes = {})
    {
        fake_serial_reply({load_address, 0x00});
        bytes reply{read_flash, 0x00};
        reply.insert(reply.end(), image.begin() + address, image.begin() + address + 256);
        for (const auto &[offset, value] : changes)
            reply[2 + offset] = value;
        reply.push_back(0x00);
        fake_serial_reply(reply);
    }

    void run_block(std::uint32_t address, std::uint32_t length, bool write_mode = true)
    {
        pass_t pass{&avr, image, write_mode, progress_scale(length)};
        CaptureStdout();
        program_block(pass, address, length);
        GetCapturedStdout();
    }

    // The word addresses of the two-byte reads of the poll, in order.
    static std::vector<std::uint32_t> polled_words()
    {
        const std::vector<bytes> sent = fake_serial_sent_bodies();
        std::vector<std::uint32_t> words;
        for (std::size_t i = 1; i < sent.size(); ++i) {
            if (sent[i] != bytes{read_flash, 0x00, 0x02, 0x20})
                continue;
            const bytes &load = sent[i - 1];
            EXPECT_EQ(load[0], load_address);
            words.push_back((load[1] & 0x7Fu) << 24 | load[2] << 16 | load[3] << 8 | load[4]);
        }
        return words;
    }

    static std::vector<bytes> pages_sent()
    {
        std::vector<bytes> pages;
        for (const bytes &body : fake_serial_sent_bodies())
            if (body[0] == program_flash)
                pages.push_back(body);
        return pages;
    }
};

TEST_F(BlockTest, PollsTheLastByteThatIsNotErasedOrThePadOfAnOddBlock)
{
    struct poll_case {
        const char *name;
        std::uint32_t address;
        bytes content;
        std::optional<std::uint32_t> polled;   // byte address; none: no poll at all
    };
    bytes long_block(256, 0xFF);
    long_block[0] = 0x01;
    long_block[0xFD] = 0x02;   // the last byte not 0xFF; the one behind it is
    const poll_case cases[] = {
        {"even block", 0x000, {0x11, 0x22, 0xFF, 0xFF}, 0x001},
        {"odd block", 0x100, {0x11, 0x22, 0x33}, 0x103},
        {"odd erased block", 0x200, {0xFF}, 0x201},
        {"even erased block", 0x300, {0xFF, 0xFF}, std::nullopt},
        {"full page", 0x400, long_block, 0x4FD},
    };
    for (const poll_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_serial_reset();
        avr.last_load_addr = no_load_addr;
        const std::uint32_t length = place(c.address, c.content);
        accept_page();
        if (c.polled)
            answer_poll(*c.polled, 0x00);
        answer_read_back(c.address);
        run_block(c.address, length);
        const std::vector<std::uint32_t> expected =
            c.polled ? std::vector<std::uint32_t>{*c.polled >> 1} : std::vector<std::uint32_t>{};
        EXPECT_EQ(polled_words(), expected);
        EXPECT_EQ(fake_serial_pending(), 0u);
        place(c.address, bytes(c.content.size(), 0xFF));
    }
}

TEST_F(BlockTest, OddBlockIsPaddedWithZeroInItsPage)
{
    const std::uint32_t length = place(0x100, {0x11, 0x22, 0x33});
    accept_page();
    answer_poll(0x103, 0x00);
    answer_read_back(0x100);
    run_block(0x100, length);
    const std::vector<bytes> pages = pages_sent();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].size(), 10u + 256u);
    EXPECT_EQ(bytes(pages[0].begin() + 10, pages[0].begin() + 14),
              (bytes{0x11, 0x22, 0x33, 0x00}));
}

TEST_F(BlockTest, VerifyOnlyWritesNothingAndDoesNotPoll)
{
    const std::uint32_t length = place(0x000, {0x11, 0x22, 0x33});
    answer_read_back(0x000);
    run_block(0x000, length, false);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], load_address);
    EXPECT_EQ(sent[1], (bytes{read_flash, 0x01, 0x00, 0x20}));
}

TEST_F(BlockTest, PollStopsAtTheFirstProgrammedReadOrAfterFiftyWithTenMillisecondWaits)
{
    struct settle_case {
        int erased_reads;   // reads of 0xFF before the byte shows
        int reads;          // two-byte reads sent
    };
    for (const settle_case c : {settle_case{0, 1}, settle_case{3, 4}, settle_case{49, 50},
                                settle_case{50, 50}}) {
        SCOPED_TRACE(c.erased_reads);
        fake_serial_reset();
        avr.last_load_addr = no_load_addr;
        const std::uint32_t length = place(0x000, {0x11, 0x22});
        accept_page();
        for (int i = 0; i < std::min(c.erased_reads, 50); ++i)
            answer_poll(0x001, 0xFF);
        if (c.erased_reads < 50)
            answer_poll(0x001, 0x22);
        // Even a poll that never saw the byte leaves the verdict to the read-back.
        answer_read_back(0x000);
        const std::int64_t start = clock_now();
        run_block(0x000, length);
        EXPECT_GE(timer_usec(start), 10000 * c.erased_reads);
        EXPECT_EQ(polled_words(), std::vector<std::uint32_t>(c.reads, 0));
        EXPECT_EQ(fake_serial_pending(), 0u);
    }
}

TEST_F(BlockTest, FirstDifferenceInTheBlockIsReportedAndEndsTheRun)
{
    struct difference_case {
        bytes content;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> changes;   // offset, byte read
        const char *message;   // empty: no difference counts
    };
    const difference_case cases[] = {
        {{0x11, 0x22, 0x33, 0x44},
         {{0x02, 0x30}, {0x03, 0x40}},
         "\nerror at address 0x502: file=0x33, mem=0x30\n"},
        {{0xFF, 0xFF}, {{0x00, 0x00}}, "\nerror at address 0x500: file=0xff, mem=0\n"},
        // The pad byte and whatever lies behind the block are never compared.
        {{0x11, 0x22, 0x33}, {{0x03, 0x5A}, {0xFF, 0x00}}, ""},
    };
    for (const difference_case &c : cases) {
        SCOPED_TRACE(c.message);
        fake_serial_reset();
        avr.last_load_addr = no_load_addr;
        const std::uint32_t length = place(0x500, c.content);
        accept_page();
        const bool polled = c.content != bytes{0xFF, 0xFF};
        if (polled)
            answer_poll(length % 2 ? 0x500 + length : 0x501, 0x00);
        answer_read_back(0x500, c.changes);
        if (*c.message == '\0') {
            run_block(0x500, length);
            EXPECT_EQ(fake_serial_pending(), 0u);
        } else {
            pass_t pass{&avr, image, true, progress_scale(length)};
            EXPECT_EXIT(
                {
                    dup2(2, 1);
                    program_block(pass, 0x500, length);
                },
                testing::ExitedWithCode(1), std::string(c.message) + "$");
        }
        place(0x500, bytes(c.content.size(), 0xFF));
    }
}

}  // namespace
