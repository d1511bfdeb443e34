#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/operations.h"
#include "scripted_link.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct OperationsTest : atmega128_link_test {
    std::size_t loads() const
    {
        std::size_t count = 0;
        for (const bytes &body : fake_serial_sent_bodies())
            count += body[0] == 0x06;
        return count;
    }
};

// One operation with the frames it must send and the answers that satisfy it. Its result is
// returned as an int (-1 for operations without one).
struct operation_case {
    const char *name;
    int (*call)(avr_t *);
    std::vector<bytes> answers;
    std::vector<bytes> bodies;
    int result;
    std::vector<std::size_t> status_positions;   // of the last answer
    const char *message;                         // when the last answer is refused
};

void PrintTo(const operation_case &c, std::ostream *os)
{
    *os << c.name;
}

const operation_case operations[] = {
    {"prog_enable", [](avr_t *a) { avr_prog_enable(a); return -1; }, {{0x10, 0x00}},
     {{0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, 0x53, 0x03, 0xAC, 0x53, 0x00, 0x00}}, -1, {1},
     "Cannot enter programming mode.\n"},
    // The exit's leave ends nothing: it gives its result to the exit.
    {"prog_disable", [](avr_t *a) { return avr_prog_disable(a) ? 1 : 0; }, {{0x11, 0x00}},
     {{0x11, 0x01, 0x01}}, 1, {1}, nullptr},
    {"set_param", [](avr_t *a) { avr_set_param(a, 0x98, 0x02); return -1; }, {{0x02, 0x00}},
     {{0x02, 0x98, 0x02}}, -1, {1}, "Cannot set parameter 98 to 02.\n"},
    {"get_param", [](avr_t *a) { return int{avr_get_param(a, 0x90)}; }, {{0x03, 0x00, 0x42}},
     {{0x03, 0x90}}, 0x42, {1}, nullptr},
    {"read_signature_0", [](avr_t *a) { return int{avr_read_signature(a, 0)}; },
     {{0x18, 0x00, 0x1E, 0x00}}, {{0x18, 0x04, 0x30, 0x00, 0x00, 0x00}}, 0x1E, {1, 3},
     "Read signature failed.\n"},
    {"read_signature_2", [](avr_t *a) { return int{avr_read_signature(a, 2)}; },
     {{0x18, 0x00, 0x02, 0x00}}, {{0x18, 0x04, 0x30, 0x00, 0x02, 0x00}}, 0x02, {1, 3},
     "Read signature failed.\n"},
    {"load_address", [](avr_t *a) { avr_load_address(a, 0x1234); return -1; }, {{0x06, 0x00}},
     {{0x06, 0x80, 0x00, 0x12, 0x34}}, -1, {1}, "Load address failed.\n"},
    {"read_byte_even", [](avr_t *a) { return int{avr_read_byte(a, 0x2468)}; },
     {{0x06, 0x00}, {0x14, 0x00, 0xA5, 0x5A, 0x00}},
     {{0x06, 0x80, 0x00, 0x12, 0x34}, {0x14, 0x00, 0x02, 0x20}}, 0xA5, {1, 4},
     "Read byte failed.\n"},
    {"read_byte_odd", [](avr_t *a) { return int{avr_read_byte(a, 0x2469)}; },
     {{0x06, 0x00}, {0x14, 0x00, 0xA5, 0x5A, 0x00}},
     {{0x06, 0x80, 0x00, 0x12, 0x34}, {0x14, 0x00, 0x02, 0x20}}, 0x5A, {1, 4},
     "Read byte failed.\n"},
    {"lock", [](avr_t *a) { avr_lock(a); return -1; }, {{0x18, 0x00, 0xFF, 0x00}},
     {{0x18, 0x00, 0xAC, 0xF9, 0x00, 0x00}}, -1, {1, 3}, "Chip lock failed.\n"},
    {"read_lock", [](avr_t *a) { return int{avr_read_lock(a)}; }, {{0x1A, 0x00, 0xC0, 0x00}},
     {{0x1A, 0x04, 0x58, 0x00, 0x00, 0x00}}, 0xC0, {1, 3}, "Read lock failed.\n"},
    {"read_fuse", [](avr_t *a) { return int{avr_read_fuse(a)}; }, {{0x18, 0x00, 0xE1, 0x00}},
     {{0x18, 0x04, 0x50, 0x00, 0x00, 0x00}}, 0xE1, {1, 3}, "Read fuse failed.\n"},
    {"read_fuse_high", [](avr_t *a) { return int{avr_read_fuse_high(a)}; },
     {{0x18, 0x00, 0x99, 0x00}}, {{0x18, 0x04, 0x58, 0x08, 0x00, 0x00}}, 0x99, {1, 3},
     "Read fuse failed.\n"},
    {"read_fuse_extended", [](avr_t *a) { return int{avr_read_fuse_extended(a)}; },
     {{0x18, 0x00, 0xFD, 0x00}}, {{0x18, 0x04, 0x50, 0x08, 0x00, 0x00}}, 0xFD, {1, 3},
     "Read fuse failed.\n"},
    {"write_fuse", [](avr_t *a) { avr_write_fuse(a, 0xE4); return -1; }, {{0x17, 0x00, 0x00}},
     {{0x17, 0xAC, 0xA0, 0x00, 0xE4}}, -1, {1, 2}, "Write fuse failed.\n"},
    {"write_fuse_high", [](avr_t *a) { avr_write_fuse_high(a, 0x89); return -1; },
     {{0x17, 0x00, 0x00}}, {{0x17, 0xAC, 0xA8, 0x00, 0x89}}, -1, {1, 2},
     "Write fuse failed.\n"},
    {"write_fuse_extended", [](avr_t *a) { avr_write_fuse_extended(a, 0xFF); return -1; },
     {{0x17, 0x00, 0x00}}, {{0x17, 0xAC, 0xA4, 0x00, 0xFF}}, -1, {1, 2},
     "Write fuse failed.\n"},
};

class OperationTest : public OperationsTest,
                      public testing::WithParamInterface<operation_case> {
  protected:
    // Queues the answers to the operation's frames, `last` in place of the final one.
    void queue(const operation_case &c, const bytes &last)
    {
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i)
            fake_serial_reply(c.answers[i]);
        fake_serial_reply(last);
    }
};

TEST_P(OperationTest, SendsItsBodyAndTakesItsAnswer)
{
    const operation_case &c = GetParam();
    queue(c, c.answers.back());
    EXPECT_EQ(c.call(&avr), c.result);
    EXPECT_EQ(fake_serial_sent_bodies(), c.bodies);
}

TEST_P(OperationTest, RefusedAnswerFailsWithItsMessage)
{
    const operation_case &c = GetParam();
    std::vector<std::pair<std::string, bytes>> refusals;
    bytes wrong_id = c.answers.back();
    wrong_id[0] ^= 0x40;
    refusals.push_back({"wrong id", wrong_id});
    for (const std::size_t position : c.status_positions) {
        bytes failed = c.answers.back();
        failed[position] = 0xC0;
        refusals.push_back({"status at " + std::to_string(position), failed});
    }
    // Too short for the bytes the operation tests: what the buffer held must not stand in.
    const bytes &good = c.answers.back();
    refusals.push_back({"short", bytes(good.begin(), good.end() - 1)});

    for (const auto &[what, answer] : refusals) {
        SCOPED_TRACE(what);
        fake_serial_reset();
        queue(c, answer);
        if (c.message == nullptr) {
            EXPECT_EQ(c.call(&avr), 0);
            continue;
        }
        EXPECT_EXIT(c.call(&avr), testing::ExitedWithCode(link_failure_status),
                    std::string("^") + c.message + "$");
    }
}

TEST_P(OperationTest, SilentProgrammerFailsWithItsMessage)
{
    const operation_case &c = GetParam();
    for (std::size_t i = 0; i + 1 < c.answers.size(); ++i)
        fake_serial_reply(c.answers[i]);
    if (c.message == nullptr)
        EXPECT_EQ(c.call(&avr), 0);
    else
        EXPECT_EXIT(c.call(&avr), testing::ExitedWithCode(link_failure_status),
                    std::string("^") + c.message + "$");
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationTest, testing::ValuesIn(operations),
                         [](const testing::TestParamInfo<operation_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(OperationsTest, RepeatedLoadOfTheSameAddressIsSentOnce)
{
    fake_serial_reply({0x06, 0x00});
    fake_serial_reply({0x06, 0x00});
    avr_load_address(&avr, 0x80);
    avr_load_address(&avr, 0x80);
    EXPECT_EQ(loads(), 1u);
    avr_load_address(&avr, 0x81);
    EXPECT_EQ(loads(), 2u);
}

TEST_F(OperationsTest, EveryReadOfTheSameWordLoadsItsAddressAgain)
{
    for (int i = 0; i < 3; ++i) {
        fake_serial_reply({0x06, 0x00});
        fake_serial_reply({0x14, 0x00, 0x11, 0x22, 0x00});
    }
    EXPECT_EQ(avr_read_byte(&avr, 0x100), 0x11);
    EXPECT_EQ(avr_read_byte(&avr, 0x101), 0x22);
    EXPECT_EQ(avr_read_byte(&avr, 0x100), 0x11);
    EXPECT_EQ(loads(), 3u);
    EXPECT_EQ(avr.last_load_addr, no_load_addr);
}

TEST_F(OperationsTest, BlockReadLoadsOnceAndReadsEveryBlock)
{
    fake_serial_reply({0x06, 0x00});
    for (int block = 0; block < 2; ++block) {
        bytes answer{0x14, 0x00};
        for (int i = 0; i < 256; ++i)
            answer.push_back(static_cast<std::uint8_t>(block * 256 + i));
        answer.push_back(0x00);
        fake_serial_reply(answer);
    }
    std::array<std::uint8_t, 512> buffer{};
    debug = 2;
    CaptureStdout();
    avr_read_block(&avr, 0x1200, buffer.data(), buffer.size());
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Load address: 0x900\n"), std::string::npos);
    EXPECT_NE(out.find("Read page: 0x1200\n"), std::string::npos);
    EXPECT_NE(out.find("Read page: 0x1300\n"), std::string::npos);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (bytes{0x06, 0x80, 0x00, 0x09, 0x00}));
    EXPECT_EQ(sent[1], (bytes{0x14, 0x01, 0x00, 0x20}));
    EXPECT_EQ(sent[2], (bytes{0x14, 0x01, 0x00, 0x20}));
    for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i)) << i;
    EXPECT_EQ(avr.last_load_addr, no_load_addr);
}

TEST_F(OperationsTest, ShortBlockAnswerDoesNotHandBackThePreviousBlock)
{
    bytes full{0x14, 0x00};
    full.resize(258, 0x77);
    full.push_back(0x00);
    fake_serial_reply({0x06, 0x00});
    fake_serial_reply(full);
    fake_serial_reply({0x06, 0x00});
    fake_serial_reply({0x14, 0x00});
    std::array<std::uint8_t, 256> buffer{};
    avr_read_block(&avr, 0, buffer.data(), buffer.size());
    EXPECT_EXIT(avr_read_block(&avr, 0, buffer.data(), buffer.size()),
                testing::ExitedWithCode(link_failure_status), "^Read page failed.\n$");
}

struct address_case {
    std::uint32_t flash_size;
    std::uint32_t word_address;
    bytes body;
};

TEST_F(OperationsTest, AddressCarriesBit31AboveSixtyFourKilobytes)
{
    const address_case cases[] = {
        {0x10000, 0x100, {0x06, 0x00, 0x00, 0x01, 0x00}},
        {0xFC00, 0x7E00, {0x06, 0x00, 0x00, 0x7E, 0x00}},
        {0x10001, 0x100, {0x06, 0x80, 0x00, 0x01, 0x00}},
        {0x1FC00, 0x0, {0x06, 0x80, 0x00, 0x00, 0x00}},
        {0x3FC00, 0x1FE00, {0x06, 0x80, 0x01, 0xFE, 0x00}},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.flash_size);
        fake_serial_reset();
        avr.device.flash_size = c.flash_size;
        avr.last_load_addr = no_load_addr;
        fake_serial_reply({0x06, 0x00});
        avr_load_address(&avr, c.word_address);
        EXPECT_EQ(fake_serial_sent_bodies(), std::vector<bytes>{c.body});
        EXPECT_EQ(avr.last_load_addr, c.word_address) << "the cache holds the address unflagged";
    }
}

TEST_F(OperationsTest, LoadAddressIsTracedAtDebugTwo)
{
    fake_serial_reply({0x06, 0x00});
    fake_serial_reply({0x06, 0x00});
    debug = 1;
    CaptureStdout();
    avr_load_address(&avr, 0x100);
    EXPECT_EQ(GetCapturedStdout(), "");
    debug = 2;
    CaptureStdout();
    avr_load_address(&avr, 0);
    EXPECT_NE(GetCapturedStdout().find("Load address: 0\n"), std::string::npos);
}

TEST_F(OperationsTest, TargetWithoutFusesIsNotAsked)
{
    avr.device.have_fuses = 0;
    EXPECT_EQ(avr_read_fuse(&avr), 0xFF);
    EXPECT_EQ(avr_read_fuse_high(&avr), 0xFF);
    EXPECT_EQ(avr_read_fuse_extended(&avr), 0xFF);
    avr_write_fuse(&avr, 0x00);
    avr_write_fuse_high(&avr, 0x00);
    avr_write_fuse_extended(&avr, 0x00);
    EXPECT_TRUE(fake_serial_port().written.empty());
}

TEST_F(OperationsTest, LockIsAnnouncedAtDebugOne)
{
    fake_serial_reply({0x18, 0x00, 0x00, 0x00});
    debug = 1;
    CaptureStdout();
    avr_lock(&avr);
    EXPECT_EQ(GetCapturedStdout(), "Writing lock bits...\n");
}

}  // namespace
