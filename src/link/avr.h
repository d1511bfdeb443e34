// The record of one programmer link: the programmer, the target behind it and the page being
// gathered. Every link operation takes it explicitly; flash addresses are byte addresses
// unless a name says "word".
#pragma once

#include <array>
#include <cstdint>

#include "devices/device_table.h"
#include "link/lateness.h"

struct serial_t;

struct avr_t {
    device_t device;            // the identified target's row; its name is null until then
    bool in_progmode;           // the target is to be told to leave programming mode at close
    bool line_gone;             // a read or write failed: no more frames go out
    bool line_unsettled;        // the last exchange failed: its answer may still be coming
    bool closing;               // the exit's leave runs: a failed read or write ends nothing
    bool erased;                // an erase was accepted: the chip's old contents are gone
    std::uint8_t sequence;      // sequence number of the last frame sent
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
    bool versions_read;         // hw_version, sw_major and sw_minor hold the answers
    bool signature_read;        // vendor, part_family and part_number hold the answers
    std::uint8_t page_addr_fetched;   // the page buffer holds a page not yet programmed
    std::uint32_t page_addr;          // first byte address of the page held (or last held)
    std::uint32_t last_load_addr;     // word address last loaded; no_load_addr when none
    std::array<std::uint8_t, 256> page;
    serial_t *port;                   // the open serial line and the settings it had
    const char *device_name;          // the line's name as given
    lateness_t lateness;              // how late the answers came
};

constexpr std::uint32_t no_load_addr = 0xFFFFFFFF;
