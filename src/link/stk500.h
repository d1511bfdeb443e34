// Wire constants of the STK500 communication protocol version 2 (Atmel AVR068), as the host
// uses them. The programmer stand-in keeps its own copy on purpose, so that a wrong value here
// cannot hide behind the same wrong value there.
#pragma once

#include <cstdint>

// Frame: MESSAGE_START, sequence, size (2 bytes, most significant first), TOKEN, body,
// checksum (exclusive or of every byte before it).
constexpr std::uint8_t MESSAGE_START = 0x1B;
constexpr std::uint8_t TOKEN = 0x0E;

// Command ids; an answer echoes the id in its first byte.
constexpr std::uint8_t CMD_SIGN_ON = 0x01;
constexpr std::uint8_t CMD_SET_PARAMETER = 0x02;
constexpr std::uint8_t CMD_GET_PARAMETER = 0x03;
constexpr std::uint8_t CMD_LOAD_ADDRESS = 0x06;
constexpr std::uint8_t CMD_ENTER_PROGMODE_ISP = 0x10;
constexpr std::uint8_t CMD_LEAVE_PROGMODE_ISP = 0x11;
constexpr std::uint8_t CMD_CHIP_ERASE_ISP = 0x12;
constexpr std::uint8_t CMD_PROGRAM_FLASH_ISP = 0x13;
constexpr std::uint8_t CMD_READ_FLASH_ISP = 0x14;
constexpr std::uint8_t CMD_PROGRAM_FUSE_ISP = 0x17;
constexpr std::uint8_t CMD_READ_FUSE_ISP = 0x18;
constexpr std::uint8_t CMD_READ_LOCK_ISP = 0x1A;

// Answer status; every other value is a failure of some kind.
constexpr std::uint8_t STATUS_CMD_OK = 0x00;

// Programmer parameters (CMD_GET_PARAMETER, CMD_SET_PARAMETER).
constexpr std::uint8_t PARAM_HW_VER = 0x90;
constexpr std::uint8_t PARAM_SW_MAJOR = 0x91;
constexpr std::uint8_t PARAM_SW_MINOR = 0x92;
constexpr std::uint8_t PARAM_VTARGET = 0x94;
constexpr std::uint8_t PARAM_VADJUST = 0x95;
constexpr std::uint8_t PARAM_OSC_PSCALE = 0x96;
constexpr std::uint8_t PARAM_OSC_CMATCH = 0x97;
constexpr std::uint8_t PARAM_SCK_DURATION = 0x98;
constexpr std::uint8_t PARAM_TOPCARD_DETECT = 0x9A;
