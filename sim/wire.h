// STK500 communication protocol version 2 (AVR068): the stand-in's own copy of the wire
// constants, kept apart from the host's so that a misreading on one side cannot hide on both.
// Every multi-byte number inside a frame or a command body is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame: MESSAGE_START, sequence, size high, size low, TOKEN, body, XOR checksum.
constexpr std::uint8_t MESSAGE_START = 0x1B;
constexpr std::uint8_t TOKEN = 0x0E;
constexpr std::size_t frame_header_size = 5;
constexpr std::size_t frame_overhead = 6;   // header and checksum
// The largest body the programmer's receive buffer takes; longer frames are dropped.
constexpr std::size_t max_body_size = 275;

// General commands.
constexpr std::uint8_t CMD_SIGN_ON = 0x01;
constexpr std::uint8_t CMD_SET_PARAMETER = 0x02;
constexpr std::uint8_t CMD_GET_PARAMETER = 0x03;
constexpr std::uint8_t CMD_SET_DEVICE_PARAMETERS = 0x04;
constexpr std::uint8_t CMD_OSCCAL = 0x05;
constexpr std::uint8_t CMD_LOAD_ADDRESS = 0x06;
constexpr std::uint8_t CMD_FIRMWARE_UPGRADE = 0x07;

// ISP commands.
constexpr std::uint8_t CMD_ENTER_PROGMODE_ISP = 0x10;
constexpr std::uint8_t CMD_LEAVE_PROGMODE_ISP = 0x11;
constexpr std::uint8_t CMD_CHIP_ERASE_ISP = 0x12;
constexpr std::uint8_t CMD_PROGRAM_FLASH_ISP = 0x13;
constexpr std::uint8_t CMD_READ_FLASH_ISP = 0x14;
constexpr std::uint8_t CMD_PROGRAM_EEPROM_ISP = 0x15;
constexpr std::uint8_t CMD_READ_EEPROM_ISP = 0x16;
constexpr std::uint8_t CMD_PROGRAM_FUSE_ISP = 0x17;
constexpr std::uint8_t CMD_READ_FUSE_ISP = 0x18;
constexpr std::uint8_t CMD_PROGRAM_LOCK_ISP = 0x19;
constexpr std::uint8_t CMD_READ_LOCK_ISP = 0x1A;
constexpr std::uint8_t CMD_READ_SIGNATURE_ISP = 0x1B;
constexpr std::uint8_t CMD_READ_OSCCAL_ISP = 0x1C;
constexpr std::uint8_t CMD_SPI_MULTI = 0x1D;

// Answer-only id.
constexpr std::uint8_t ANSWER_CKSUM_ERROR = 0xB0;

// Status codes.
constexpr std::uint8_t STATUS_CMD_OK = 0x00;
constexpr std::uint8_t STATUS_CMD_TOUT = 0x80;
constexpr std::uint8_t STATUS_RDY_BSY_TOUT = 0x81;
constexpr std::uint8_t STATUS_SET_PARAM_MISSING = 0x82;
constexpr std::uint8_t STATUS_CMD_FAILED = 0xC0;
constexpr std::uint8_t STATUS_CKSUM_ERROR = 0xC1;
constexpr std::uint8_t STATUS_CMD_UNKNOWN = 0xC9;

// Parameters.
constexpr std::uint8_t PARAM_BUILD_NUMBER_LOW = 0x80;
constexpr std::uint8_t PARAM_BUILD_NUMBER_HIGH = 0x81;
constexpr std::uint8_t PARAM_HW_VER = 0x90;
constexpr std::uint8_t PARAM_SW_MAJOR = 0x91;
constexpr std::uint8_t PARAM_SW_MINOR = 0x92;
constexpr std::uint8_t PARAM_VTARGET = 0x94;
constexpr std::uint8_t PARAM_VADJUST = 0x95;
constexpr std::uint8_t PARAM_OSC_PSCALE = 0x96;
constexpr std::uint8_t PARAM_OSC_CMATCH = 0x97;
constexpr std::uint8_t PARAM_SCK_DURATION = 0x98;
constexpr std::uint8_t PARAM_TOPCARD_DETECT = 0x9A;
constexpr std::uint8_t PARAM_STATUS = 0x9C;
constexpr std::uint8_t PARAM_DATA = 0x9D;
constexpr std::uint8_t PARAM_RESET_POLARITY = 0x9E;
constexpr std::uint8_t PARAM_CONTROLLER_INIT = 0x9F;

// CMD_PROGRAM_FLASH_ISP / CMD_PROGRAM_EEPROM_ISP mode byte.
constexpr std::uint8_t MODE_PAGE = 0x01;             // bit 0: page mode (else word mode)
constexpr std::uint8_t MODE_WORD_TIMED = 0x02;       // bits 1-3: word mode wait method
constexpr std::uint8_t MODE_WORD_VALUE_POLL = 0x04;
constexpr std::uint8_t MODE_WORD_RDY_POLL = 0x08;
constexpr std::uint8_t MODE_PAGE_TIMED = 0x10;       // bits 4-6: page mode wait method
constexpr std::uint8_t MODE_PAGE_VALUE_POLL = 0x20;
constexpr std::uint8_t MODE_PAGE_RDY_POLL = 0x40;
constexpr std::uint8_t MODE_WRITE_PAGE = 0x80;       // bit 7: write the page at the end

// CMD_LOAD_ADDRESS bit 31: the target needs Load Extended Address before flash accesses.
constexpr std::uint32_t ADDRESS_EXTENDED_FLAG = 0x80000000u;

// Name of a command id for the log, or null for an id the programmer does not know.
const char *command_name(std::uint8_t id);
