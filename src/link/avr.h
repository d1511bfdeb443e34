// The programmer link: one STK500v2 programmer on a serial line and the target behind it.
//
// Every operation takes its avr_t explicitly. An operation either succeeds or prints one
// message and ends the process with status -1 (see fail.h); the exceptions are avr_get_param,
// which yields 0 for a parameter it cannot read, and a programming time-out status, which only
// prints a warning. Flash addresses are byte addresses unless a name says "word".
#pragma once

#include <array>
#include <cstdint>

struct serial_t;

struct avr_t {
    const char *name;           // identified target; non-null also means programming mode is on
    std::uint8_t sequence;      // sequence number of the last frame sent
    std::uint8_t have_fuses;
    std::uint8_t vendor;        // signature byte 0
    std::uint8_t part_family;   // signature byte 1
    std::uint8_t part_number;   // signature byte 2
    std::uint8_t stk500;        // 1: an STK500 board signed on; 0: an AVRISP
    std::uint8_t hw_version;
    std::uint8_t sw_major;
    std::uint8_t sw_minor;
    std::uint8_t sck_duration;
    std::uint8_t topcard;       // STK500 only, like the four fields below
    std::uint8_t vtarget;       // tenths of a volt
    std::uint8_t vadjust;       // tenths of a volt
    std::uint8_t osc_pscale;
    std::uint8_t osc_cmatch;
    std::uint8_t page_addr_fetched;   // the page buffer holds a page not yet programmed
    std::uint32_t flash_size;         // bytes
    std::uint16_t page_size;          // bytes; 0 for a device without page mode
    std::uint16_t write_delay;        // milliseconds
    std::uint32_t page_addr;          // first byte address of the page held (or last held)
    std::uint32_t last_load_addr;     // word address last loaded; no_load_addr when none
    std::array<std::uint8_t, 256> page;
    serial_t *port;                   // the open serial line and the settings it had
};

constexpr std::uint32_t no_load_addr = 0xFFFFFFFF;

// Opens `device` (passed to the port layer unchanged), configures the line, signs on to the
// programmer, enters programming mode and identifies the target. Never returns a partly opened
// record: every failure ends the process. The caller owns the result and releases it with
// avr_release after avr_close.
avr_t *avr_open(const char *device);
// Leaves programming mode if it was entered, restores the line settings found at open and
// closes the port. Returns nonzero when the port closed cleanly; callers may ignore it.
int avr_close(avr_t *avr);
void avr_release(avr_t *avr);

const char *avr_name(const avr_t *avr);   // "Unknown" until the target is identified
std::uint32_t avr_flash_size(const avr_t *avr);
int avr_have_fuses(const avr_t *avr);

void avr_prog_enable(avr_t *avr);
// When the programmer refuses, the port is closed (its settings put back) before the process
// ends, since this runs mostly inside the exit handler; a later avr_close then does nothing.
void avr_prog_disable(avr_t *avr);
std::uint8_t avr_get_param(avr_t *avr, std::uint8_t id);
void avr_set_param(avr_t *avr, std::uint8_t id, std::uint8_t value);
std::uint8_t avr_read_signature(avr_t *avr, std::uint8_t index);
// Erases the whole chip (flash and lock bits), then probes the programmer again.
void avr_erase(avr_t *avr);
void avr_load_address(avr_t *avr, std::uint32_t word_address);
std::uint8_t avr_read_byte(avr_t *avr, std::uint32_t address);
// Reads `count` bytes (a positive multiple of 256) of flash into `buffer`, which must hold them;
// a remainder below 256 is not read. Loads the address once for all blocks.
void avr_read_block(avr_t *avr, std::uint32_t address, std::uint8_t *buffer, std::uint32_t count);
// Writes the lock bits (every one programmed: no reading, no writing of the memories) and
// waits the write time.
void avr_lock(avr_t *avr);
// The lock byte as the chip now holds it; bits 0 and 1 are the lock bits, 0 = programmed.
std::uint8_t avr_read_lock(avr_t *avr);
// How long a fuse or lock write keeps the chip busy: write_delay, but at least 4.5 ms.
std::uint32_t avr_write_time_usec(const avr_t *avr);

// Fuse bytes; on a target without fuses the reads give 0xFF and the writes send nothing. Each
// write waits the write time, so that the next exchange sees it done.
std::uint8_t avr_read_fuse(avr_t *avr);
std::uint8_t avr_read_fuse_high(avr_t *avr);
std::uint8_t avr_read_fuse_extended(avr_t *avr);
void avr_write_fuse(avr_t *avr, std::uint8_t value);
void avr_write_fuse_high(avr_t *avr, std::uint8_t value);
void avr_write_fuse_extended(avr_t *avr, std::uint8_t value);

// Page buffer: bytes are gathered per flash page and each page goes out in one exchange.
void avr_write_byte(avr_t *avr, std::uint32_t address, std::uint8_t value);
void avr_flush_write_buffer(avr_t *avr);
