#include "link/operations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/command.h"
#include "link/exchange.h"
#include "link/line.h"
#include "link/platform/clock.h"
#include "link/stk500.h"

namespace {

// A fuse or lock write keeps the chip busy after the programmer has answered: an instruction
// sent meanwhile is ignored and a read gives the old byte. 4.5 ms is the ATmega128's; a device
// whose write delay is longer waits that.
void wait_write_time(const avr_t *avr)
{
    delay_usec(avr_write_time_usec(avr));
}

// A four-byte ISP instruction that yields one byte goes out as CMD_READ_FUSE_ISP; the answer
// is the id, a status, the byte the target returned and a second status.
std::uint8_t read_fuse(avr_t *avr, std::uint8_t instruction_1, std::uint8_t instruction_2)
{
    if (!avr->device.have_fuses)
        return 0xFF;
    const std::array<std::uint8_t, 6> body{
        CMD_READ_FUSE_ISP,
        0x04,  // return the instruction's fourth byte
        instruction_1,
        instruction_2,
        0x00,
        0x00,
    };
    std::array<std::uint8_t, 4> reply{};
    avr_command(avr, body, reply, {1, 3}, "Read fuse failed.\n");
    return reply[2];
}

void write_fuse(avr_t *avr, std::uint8_t instruction_2, std::uint8_t value)
{
    if (!avr->device.have_fuses)
        return;
    const std::array<std::uint8_t, 5> body{
        CMD_PROGRAM_FUSE_ISP,
        0xAC,  // write fuse instruction: 0xAC, which fuse, 0x00, the value
        instruction_2,
        0x00,
        value,
    };
    std::array<std::uint8_t, 3> reply{};
    lateness_expect_polling(avr->lateness);
    avr_command(avr, body, reply, {1, 2}, "Write fuse failed.\n");
    wait_write_time(avr);
}

}  // namespace

void avr_prog_enable(avr_t *avr)
{
    const std::array<std::uint8_t, 12> body{
        CMD_ENTER_PROGMODE_ISP,
        0xC8,  // time-out: 200 ms
        0x64,  // stabilisation delay: 100 ms
        0x19,  // command execution delay: 25 ms
        0x20,  // synchronisation loops: 32
        0x00,  // byte delay
        0x53,  // poll value
        0x03,  // poll index
        0xAC,  // Programming Enable instruction
        0x53,
        0x00,
        0x00,
    };
    std::array<std::uint8_t, 2> reply{};
    // The stabilisation delay, then one execution delay when the chip answers at once.
    lateness_expect_delay(avr->lateness, (100 + 25) * 1000);
    const bool entered = avr_command_ok(avr, body, reply, {1});
    // From here on the chip is held in programming mode until it is told to leave; so it may
    // be when the answer was lost on the line (a leave outside programming mode is harmless).
    // A programmer that answered and refused never entered it.
    if (entered || avr->line_unsettled)
        avr->in_progmode = true;
    if (!entered)
        die(exit_link, stderr, "Cannot enter programming mode.\n");
}

bool avr_prog_disable(avr_t *avr)
{
    const std::array<std::uint8_t, 3> body{
        CMD_LEAVE_PROGMODE_ISP,
        0x01,  // delay before: 1 ms
        0x01,  // delay after: 1 ms
    };
    std::array<std::uint8_t, 2> reply{};
    if (!avr->line_unsettled) {
        lateness_expect_delay(avr->lateness, (1 + 1) * 1000);
        return avr_command_ok(avr, body, reply, {1});
    }
    // The rest of a late answer may still come: after the settle, only the leave's own answer
    // is taken, and the bytes before it are thrown away.
    avr_settle(avr);
    const std::int64_t deadline = clock_now() + leave_answer_ms * clock_ticks_per_ms;
    return avr_exchange_own_answer(avr, body, reply, deadline) && reply[0] == body[0] &&
           reply[1] == STATUS_CMD_OK;
}

std::uint8_t avr_get_param(avr_t *avr, std::uint8_t id)
{
    const std::array<std::uint8_t, 2> body{CMD_GET_PARAMETER, id};
    std::array<std::uint8_t, 3> reply{};
    if (!avr_command_ok(avr, body, reply, {1}))
        return 0;
    return reply[2];
}

void avr_set_param(avr_t *avr, std::uint8_t id, std::uint8_t value)
{
    const std::array<std::uint8_t, 3> body{CMD_SET_PARAMETER, id, value};
    std::array<std::uint8_t, 2> reply{};
    std::array<char, 40> message{};
    std::snprintf(message.data(), message.size(), "Cannot set parameter %02x to %02x.\n", id, value);
    avr_command(avr, body, reply, {1}, message.data());
}

std::uint8_t avr_read_signature(avr_t *avr, std::uint8_t index)
{
    const std::array<std::uint8_t, 6> body{
        CMD_READ_FUSE_ISP,
        0x04,  // return the instruction's fourth byte
        0x30,  // Read Signature Byte instruction
        0x00,
        index,
        0x00,
    };
    std::array<std::uint8_t, 4> reply{};
    avr_command(avr, body, reply, {1, 3}, "Read signature failed.\n");
    return reply[2];
}

void avr_load_address(avr_t *avr, std::uint32_t word_address)
{
    if (word_address == avr->last_load_addr)
        return;
    if (debug >= 2)
        std::printf("Load address: %#lx\n", static_cast<unsigned long>(word_address));
    // Bit 31 makes the programmer send the Load Extended Address instruction, which parts
    // with more than 64 KiB of flash need.
    const std::uint8_t extended = avr->device.flash_size > 0x10000 ? 0x80 : 0x00;
    const std::array<std::uint8_t, 5> body{
        CMD_LOAD_ADDRESS,
        static_cast<std::uint8_t>((word_address >> 24) | extended),
        static_cast<std::uint8_t>(word_address >> 16),
        static_cast<std::uint8_t>(word_address >> 8),
        static_cast<std::uint8_t>(word_address),
    };
    std::array<std::uint8_t, 2> reply{};
    avr_command(avr, body, reply, {1}, "Load address failed.\n");
    avr->last_load_addr = word_address;
}

std::uint8_t avr_read_byte(avr_t *avr, std::uint32_t address)
{
    avr_load_address(avr, address >> 1);
    const std::array<std::uint8_t, 4> body{
        CMD_READ_FLASH_ISP,
        0x00,  // 2 bytes, one word
        0x02,
        0x20,  // Read Program Memory instruction
    };
    std::array<std::uint8_t, 5> reply{};
    // The programmer moves past the word, whatever the answer says.
    avr->last_load_addr = no_load_addr;
    avr_command(avr, body, reply, {1, 4}, "Read byte failed.\n");
    return (address & 1) != 0 ? reply[3] : reply[2];
}

void avr_read_block(avr_t *avr, std::uint32_t address, std::uint8_t *buffer, std::uint32_t count)
{
    constexpr std::uint32_t block = 256;
    const std::span<std::uint8_t> out(buffer, count);
    if (count < block)
        return;
    avr_load_address(avr, address >> 1);
    // The programmer advances its address past each block, so one load serves them all.
    for (std::uint32_t offset = 0; count - offset >= block; offset += block) {
        if (debug >= 2)
            std::printf("Read page: %#lx\n", static_cast<unsigned long>(address + offset));
        const std::array<std::uint8_t, 4> body{
            CMD_READ_FLASH_ISP,
            0x01,  // 256 bytes
            0x00,
            0x20,  // Read Program Memory instruction
        };
        std::array<std::uint8_t, 2 + block + 1> reply{};
        avr->last_load_addr = no_load_addr;
        avr_command(avr, body, reply, {1, 2 + block}, "Read page failed.\n");
        std::copy_n(reply.begin() + 2, block, out.subspan(offset, block).begin());
    }
}

void avr_lock(avr_t *avr)
{
    if (debug >= 1)
        std::printf("Writing lock bits...\n");
    const std::array<std::uint8_t, 6> body{
        CMD_READ_FUSE_ISP,
        0x00,  // return position: none wanted
        0xAC,  // Write Lock Bits instruction, every lock bit programmed: no reading, no writing
        0xF9,
        0x00,
        0x00,
    };
    std::array<std::uint8_t, 4> reply{};
    lateness_expect_polling(avr->lateness);
    avr_command(avr, body, reply, {1, 3}, "Chip lock failed.\n");
    wait_write_time(avr);
}

std::uint8_t avr_read_lock(avr_t *avr)
{
    const std::array<std::uint8_t, 6> body{
        CMD_READ_LOCK_ISP,
        0x04,  // return the instruction's fourth byte
        0x58,  // Read Lock Bits instruction
        0x00,
        0x00,
        0x00,
    };
    std::array<std::uint8_t, 4> reply{};
    avr_command(avr, body, reply, {1, 3}, "Read lock failed.\n");
    return reply[2];
}

std::uint32_t avr_write_time_usec(const avr_t *avr)
{
    return std::max<std::uint32_t>(avr->device.write_delay * 1000u, 4500);
}

std::uint8_t avr_read_fuse(avr_t *avr)
{
    return read_fuse(avr, 0x50, 0x00);
}

std::uint8_t avr_read_fuse_high(avr_t *avr)
{
    return read_fuse(avr, 0x58, 0x08);
}

std::uint8_t avr_read_fuse_extended(avr_t *avr)
{
    return read_fuse(avr, 0x50, 0x08);
}

void avr_write_fuse(avr_t *avr, std::uint8_t value)
{
    write_fuse(avr, 0xA0, value);
}

void avr_write_fuse_high(avr_t *avr, std::uint8_t value)
{
    write_fuse(avr, 0xA8, value);
}

void avr_write_fuse_extended(avr_t *avr, std::uint8_t value)
{
    write_fuse(avr, 0xA4, value);
}
