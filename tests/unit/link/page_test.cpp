#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"
#include "link/operations.h"
#include "link/page.h"
#include "scripted_link.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct PageTest : atmega128_link_test {
    // Answers for `pages` pages, each loading its address first.
    static void accept_pages(int pages)
    {
        for (int i = 0; i < pages; ++i) {
            fake_serial_reply({0x06, 0x00});
            fake_serial_reply({0x13, 0x00});
        }
    }

    static std::vector<bytes> programmed()
    {
        std::vector<bytes> pages;
        for (const bytes &body : fake_serial_sent_bodies())
            if (body[0] == 0x13)
                pages.push_back(body);
        return pages;
    }
};

bytes paged_header(std::uint16_t page_size, std::uint8_t delay)
{
    return {0x13, static_cast<std::uint8_t>(page_size >> 8),
            static_cast<std::uint8_t>(page_size & 0xFF), 0xA1, delay, 0x40, 0x4C, 0x20, 0xFF, 0x00};
}

TEST_F(PageTest, FirstByteAtAddressZeroOnlyStartsAPage)
{
    avr_write_byte(&avr, 0, 0x12);
    EXPECT_TRUE(fake_serial_port().written.empty());
    EXPECT_EQ(avr.page_addr_fetched, 1);
    EXPECT_EQ(avr.page_addr, 0u);
    EXPECT_EQ(avr.page[0], 0x12);
}

TEST_F(PageTest, ByteOfTheNextPageProgramsTheFullPageBeforeItIsStored)
{
    accept_pages(1);
    for (std::uint32_t a = 0x400; a <= 0x500; ++a)
        avr_write_byte(&avr, a, static_cast<std::uint8_t>(a * 3));
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (bytes{0x06, 0x80, 0x00, 0x02, 0x00}));
    bytes expected = paged_header(256, 7);
    for (std::uint32_t a = 0x400; a < 0x500; ++a)
        expected.push_back(static_cast<std::uint8_t>(a * 3));
    EXPECT_EQ(sent[1], expected);
    EXPECT_EQ(avr.page_addr, 0x500u);
    EXPECT_EQ(avr.page_addr_fetched, 1);
    EXPECT_EQ(avr.page[0], static_cast<std::uint8_t>(0x500 * 3));
    EXPECT_EQ(avr.last_load_addr, no_load_addr);
}

TEST_F(PageTest, UnwrittenPositionsCarryThePreviousPageOrZeros)
{
    avr.device.page_size = 64;
    accept_pages(2);
    avr_write_byte(&avr, 0x1000, 0xA0);
    avr_write_byte(&avr, 0x1001, 0xA1);
    avr_flush_write_buffer(&avr);
    for (std::uint32_t a = 0x1040; a < 0x1080; ++a)
        avr_write_byte(&avr, a, 0xB0);
    avr_write_byte(&avr, 0x1080, 0xC0);   // programs 0x1040, starts 0x1080
    const std::vector<bytes> pages = programmed();
    ASSERT_EQ(pages.size(), 2u);
    bytes first = paged_header(64, 7);
    first.push_back(0xA0);
    first.push_back(0xA1);
    first.resize(10 + 64, 0x00);
    EXPECT_EQ(pages[0], first);

    fake_serial_reset();
    accept_pages(1);
    avr_flush_write_buffer(&avr);
    bytes last = paged_header(64, 7);
    last.push_back(0xC0);
    last.resize(10 + 64, 0xB0);
    EXPECT_EQ(programmed(), std::vector<bytes>{last});
}

TEST_F(PageTest, FlushWithoutAPageSendsNothing)
{
    avr_flush_write_buffer(&avr);
    EXPECT_TRUE(fake_serial_port().written.empty());
    accept_pages(1);
    avr_write_byte(&avr, 0x10, 1);
    avr_flush_write_buffer(&avr);
    avr_flush_write_buffer(&avr);
    EXPECT_EQ(programmed().size(), 1u);
}

TEST_F(PageTest, WritingIntoThePageJustProgrammedGathersItAgain)
{
    accept_pages(2);
    avr_write_byte(&avr, 0x10, 1);
    avr_flush_write_buffer(&avr);
    avr_write_byte(&avr, 0x20, 2);
    EXPECT_EQ(programmed().size(), 1u);
    EXPECT_EQ(avr.page_addr_fetched, 1);
    avr_flush_write_buffer(&avr);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2][0], 0x06) << "programming moved the programmer's address on";
    EXPECT_EQ(sent[3][10 + 0x10], 1);
    EXPECT_EQ(sent[3][10 + 0x20], 2);
}

TEST_F(PageTest, SixtyFourBytePagesProgramThreeOnTheWayAndOneAtTheFlush)
{
    avr.device.page_size = 64;
    accept_pages(4);
    for (std::uint32_t a = 0x1000; a < 0x1100; ++a) {
        avr_write_byte(&avr, a, static_cast<std::uint8_t>(a));
        const std::size_t expected_pages = (a - 0x1000) / 64;
        ASSERT_EQ(programmed().size(), expected_pages) << std::hex << a;
    }
    avr_flush_write_buffer(&avr);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 8u);
    for (std::uint32_t page = 0; page < 4; ++page) {
        const std::uint32_t word = (0x1000 + page * 64) >> 1;
        EXPECT_EQ(sent[2 * page],
                  (bytes{0x06, 0x80, 0x00, static_cast<std::uint8_t>(word >> 8),
                         static_cast<std::uint8_t>(word)}));
        bytes body = paged_header(64, 7);
        for (std::uint32_t i = 0; i < 64; ++i)
            body.push_back(static_cast<std::uint8_t>(page * 64 + i));
        EXPECT_EQ(sent[2 * page + 1], body);
    }
}

TEST_F(PageTest, DeviceWithoutPageModeSendsWholeBlocksInWordMode)
{
    avr.device.page_size = 0;
    avr.device.flash_size = 0x800;
    accept_pages(1);
    avr_write_byte(&avr, 0x200, 0x11);
    avr_write_byte(&avr, 0x2FF, 0x22);
    avr_flush_write_buffer(&avr);
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (bytes{0x06, 0x00, 0x00, 0x01, 0x00}));
    bytes body{0x13, 0x01, 0x00, 0x04, 0x07, 0x40, 0x20, 0x20, 0x7F, 0x00};
    body.resize(10 + 256, 0x00);
    body[10] = 0x11;
    body[10 + 255] = 0x22;
    EXPECT_EQ(sent[1], body);
}

TEST_F(PageTest, DelayByteIsThreeHalvesOfTheWriteDelay)
{
    avr.device.write_delay = 56;
    accept_pages(1);
    avr_write_byte(&avr, 0, 0);
    avr_flush_write_buffer(&avr);
    ASSERT_EQ(programmed().size(), 1u);
    EXPECT_EQ(programmed()[0][4], 84);
}

TEST_F(PageTest, TimeOutStatusIsReportedAndTheRunGoesOn)
{
    fake_serial_reply({0x06, 0x00});
    fake_serial_reply({0x13, 0x81});
    accept_pages(1);
    CaptureStdout();
    avr_write_byte(&avr, 0x100, 1);
    avr_write_byte(&avr, 0x200, 2);
    EXPECT_EQ(GetCapturedStdout(), "Programming flash: timeout at 0x100\n");
    EXPECT_EQ(avr.page_addr, 0x200u);
    avr_flush_write_buffer(&avr);
    EXPECT_EQ(programmed().size(), 2u);
    EXPECT_EQ(avr.page_addr_fetched, 0);
}

TEST_F(PageTest, RefusedProgrammingEndsTheProcess)
{
    for (const bytes &answer : {bytes{0x14, 0x00}, bytes{0x13}, bytes{}}) {
        SCOPED_TRACE(answer.size());
        fake_serial_reset();
        fake_serial_reply({0x06, 0x00});
        if (!answer.empty())
            fake_serial_reply(answer);
        avr_write_byte(&avr, 0x100, 1);
        EXPECT_EXIT(avr_flush_write_buffer(&avr), testing::ExitedWithCode(link_failure_status),
                    "^Program flash failed.\n$");
    }
}

TEST_F(PageTest, RefusedAddressEndsTheProcess)
{
    fake_serial_reply({0x06, 0xC0});
    avr_write_byte(&avr, 0x100, 1);
    EXPECT_EXIT(avr_flush_write_buffer(&avr), testing::ExitedWithCode(link_failure_status),
                "^Load address failed.\n$");
}

TEST_F(PageTest, ReadingBackAProgrammedPageLoadsItsAddressAgain)
{
    accept_pages(1);
    avr_write_byte(&avr, 0x300, 1);
    avr_flush_write_buffer(&avr);
    fake_serial_reply({0x06, 0x00});
    bytes block{0x14, 0x00};
    block.resize(258, 0x00);
    block.push_back(0x00);
    fake_serial_reply(block);
    std::array<std::uint8_t, 256> buffer{};
    avr_read_block(&avr, 0x300, buffer.data(), buffer.size());
    const std::vector<bytes> sent = fake_serial_sent_bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], sent[2]);
}

TEST_F(PageTest, TracesAtDebugTwoAndThree)
{
    accept_pages(1);
    debug = 3;
    CaptureStdout();
    avr_write_byte(&avr, 0x10, 1);
    avr_write_byte(&avr, 0x11, 2);
    avr_flush_write_buffer(&avr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Loading to address: 0x10 (page_addr_fetched=No)\n"
                       "Loading to address: 0x11 (page_addr_fetched=Yes)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Programming page: 0\n"), std::string::npos) << out;

    debug = 2;
    CaptureStdout();
    avr_write_byte(&avr, 0x10, 1);
    EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
