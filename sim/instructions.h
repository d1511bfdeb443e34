// The ATmega128 serial programming instruction set, by the datasheet's names: what the
// programmer clocks into the target over SPI (target.h), four bytes an instruction.
//
// Byte 1 names the instruction. Programming Enable, Chip Erase, Write Lock Bits and the three
// Write Fuse instructions share byte 1 (0xAC), and so do Read Fuse Bits and Read Extended Fuse
// Bits (0x50), and Read Lock Bits and Read Fuse High Bits (0x58); byte 2 tells them apart.
// Chip Erase and Write Lock Bits are known by the top three bits of byte 2 alone.
//
// Flash instructions carry a word address in bytes 2 (high) and 3 (low); the H bit in byte 1
// picks the word's high byte. EEPROM instructions carry a byte address there. A read
// instruction clocks its data out as byte 4; a write instruction takes its data from byte 4.
#pragma once

#include <cstdint>

// Byte 1 shared by Programming Enable, Chip Erase, Write Lock Bits and the Write Fuse
// instructions.
constexpr std::uint8_t PROGRAMMING_ENABLE = 0xAC;
// Byte 2 of each of them.
constexpr std::uint8_t PROGRAMMING_ENABLE_BYTE2 = 0x53;   // echoed back as byte 3
constexpr std::uint8_t CHIP_ERASE_BYTE2 = 0x80;           // 100x xxxx
constexpr std::uint8_t WRITE_LOCK_BITS_BYTE2 = 0xE0;      // 111x xxxx
constexpr std::uint8_t WRITE_FUSE_BITS_BYTE2 = 0xA0;
constexpr std::uint8_t WRITE_FUSE_HIGH_BITS_BYTE2 = 0xA8;
constexpr std::uint8_t WRITE_EXTENDED_FUSE_BITS_BYTE2 = 0xA4;
constexpr std::uint8_t BYTE2_TOP_BITS = 0xE0;

// Flash. On a chip without page mode, the Load Program Memory Page bytes are Write Program
// Memory: they program the byte at once.
constexpr std::uint8_t READ_PROGRAM_MEMORY_LOW = 0x20;
constexpr std::uint8_t READ_PROGRAM_MEMORY_HIGH = 0x28;
constexpr std::uint8_t LOAD_PROGRAM_MEMORY_PAGE_LOW = 0x40;
constexpr std::uint8_t LOAD_PROGRAM_MEMORY_PAGE_HIGH = 0x48;
constexpr std::uint8_t WRITE_PROGRAM_MEMORY_PAGE = 0x4C;
// Bits 16 and up of the word address, for flash above 64 Ki words; byte 2 is 0x00, byte 3
// the address bits.
constexpr std::uint8_t LOAD_EXTENDED_ADDRESS = 0x4D;
constexpr std::uint8_t H_BIT = 0x08;

// EEPROM.
constexpr std::uint8_t READ_EEPROM_MEMORY = 0xA0;
constexpr std::uint8_t WRITE_EEPROM_MEMORY = 0xC0;   // erases and writes the byte in one go

// Fuse and lock reads: byte 1 shared by Read Fuse Bits and Read Extended Fuse Bits, and by
// Read Lock Bits and Read Fuse High Bits; then byte 2 of each.
constexpr std::uint8_t READ_FUSE_BITS = 0x50;
constexpr std::uint8_t READ_LOCK_BITS = 0x58;
constexpr std::uint8_t READ_FUSE_BITS_BYTE2 = 0x00;
constexpr std::uint8_t READ_EXTENDED_FUSE_BITS_BYTE2 = 0x08;
constexpr std::uint8_t READ_LOCK_BITS_BYTE2 = 0x00;
constexpr std::uint8_t READ_FUSE_HIGH_BITS_BYTE2 = 0x08;

// Signature and calibration: byte 3 picks the byte (0 to 2; 0 to 3 for calibration).
constexpr std::uint8_t READ_SIGNATURE_BYTE = 0x30;
constexpr std::uint8_t READ_CALIBRATION_BYTE = 0x38;

// Polling: bit 0 of byte 4 is 1 while a write or an erase is in progress.
constexpr std::uint8_t POLL_RDY_BSY = 0xF0;
constexpr std::uint8_t RDY_BSY_BUSY = 0x01;
