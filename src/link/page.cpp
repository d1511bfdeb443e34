#include "link/page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/command.h"
#include "link/operations.h"
#include "link/platform/clock.h"
#include "link/stk500.h"

namespace {

// A device without page mode is written in blocks of the whole buffer; no page is larger.
std::uint32_t effective_page_size(const avr_t *avr)
{
    const std::uint16_t page_size = avr->device.page_size;
    if (page_size == 0 || page_size > avr->page.size())
        return avr->page.size();
    return page_size;
}

}  // namespace

void avr_write_byte(avr_t *avr, std::uint32_t address, std::uint8_t value)
{
    const std::uint32_t size = effective_page_size(avr);
    if (debug >= 3)
        std::printf("Loading to address: %#lx (page_addr_fetched=%s)\n",
                    static_cast<unsigned long>(address), avr->page_addr_fetched ? "Yes" : "No");
    if (avr->page_addr / size != address / size)
        avr_flush_write_buffer(avr);
    if (!avr->page_addr_fetched) {
        avr->page_addr = address / size * size;
        avr->page_addr_fetched = 1;
    }
    avr->page[address % size] = value;
}

void avr_flush_write_buffer(avr_t *avr)
{
    if (!avr->page_addr_fetched)
        return;
    avr_load_address(avr, avr->page_addr >> 1);
    if (debug >= 2)
        std::printf("Programming page: %#lx\n", static_cast<unsigned long>(avr->page_addr));

    const bool paged = avr->device.page_size != 0;
    const std::uint32_t length = effective_page_size(avr);
    std::array<std::uint8_t, 10 + 256> body{};
    body[0] = CMD_PROGRAM_FLASH_ISP;
    body[1] = static_cast<std::uint8_t>(length / 256);
    body[2] = static_cast<std::uint8_t>(length % 256);
    // Mode: page mode, value polling, write the page at the end; or word mode, value polling.
    body[3] = paged ? 0xA1 : 0x04;
    body[4] = static_cast<std::uint8_t>(3 * avr->device.write_delay / 2);  // delay, ms
    body[5] = 0x40;                 // Load Program Memory Page / Write Program Memory
    body[6] = paged ? 0x4C : 0x20;  // Write Program Memory Page
    body[7] = 0x20;                 // Read Program Memory, for polling
    body[8] = paged ? 0xFF : 0x7F;  // poll value 1
    body[9] = 0x00;                 // poll value 2
    std::copy_n(avr->page.begin(), length, body.begin() + 10);

    std::array<std::uint8_t, 2> reply{};
    // The programmer moves past the programmed bytes, whatever the answer says.
    avr->last_load_addr = no_load_addr;
    lateness_expect_polling(avr->lateness);
    avr_command(avr, std::span(body).first(10 + length), reply, {}, "Program flash failed.\n");
    // The read-back of the pass will tell whether the page took.
    if (reply[1] != STATUS_CMD_OK) {
        end_open_line();
        std::printf("Programming flash: timeout at %#lx\n",
                    static_cast<unsigned long>(avr->page_addr));
    }
    delay_usec(avr->device.write_delay * 1000u);
    avr->page_addr_fetched = 0;
}
