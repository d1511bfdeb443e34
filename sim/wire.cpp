#include "wire.h"

#include <array>

namespace {

struct command_entry_t {
    std::uint8_t id;
    const char *name;
};

constexpr std::array<command_entry_t, 22> command_table{{
    {CMD_SIGN_ON, "CMD_SIGN_ON"},
    {CMD_SET_PARAMETER, "CMD_SET_PARAMETER"},
    {CMD_GET_PARAMETER, "CMD_GET_PARAMETER"},
    {CMD_SET_DEVICE_PARAMETERS, "CMD_SET_DEVICE_PARAMETERS"},
    {CMD_OSCCAL, "CMD_OSCCAL"},
    {CMD_LOAD_ADDRESS, "CMD_LOAD_ADDRESS"},
    {CMD_FIRMWARE_UPGRADE, "CMD_FIRMWARE_UPGRADE"},
    {CMD_ENTER_PROGMODE_ISP, "CMD_ENTER_PROGMODE_ISP"},
    {CMD_LEAVE_PROGMODE_ISP, "CMD_LEAVE_PROGMODE_ISP"},
    {CMD_CHIP_ERASE_ISP, "CMD_CHIP_ERASE_ISP"},
    {CMD_PROGRAM_FLASH_ISP, "CMD_PROGRAM_FLASH_ISP"},
    {CMD_READ_FLASH_ISP, "CMD_READ_FLASH_ISP"},
    {CMD_PROGRAM_EEPROM_ISP, "CMD_PROGRAM_EEPROM_ISP"},
    {CMD_READ_EEPROM_ISP, "CMD_READ_EEPROM_ISP"},
    {CMD_PROGRAM_FUSE_ISP, "CMD_PROGRAM_FUSE_ISP"},
    {CMD_READ_FUSE_ISP, "CMD_READ_FUSE_ISP"},
    {CMD_PROGRAM_LOCK_ISP, "CMD_PROGRAM_LOCK_ISP"},
    {CMD_READ_LOCK_ISP, "CMD_READ_LOCK_ISP"},
    {CMD_READ_SIGNATURE_ISP, "CMD_READ_SIGNATURE_ISP"},
    {CMD_READ_OSCCAL_ISP, "CMD_READ_OSCCAL_ISP"},
    {CMD_SPI_MULTI, "CMD_SPI_MULTI"},
    {ANSWER_CKSUM_ERROR, "ANSWER_CKSUM_ERROR"},
}};

}  // namespace

const char *command_name(std::uint8_t id)
{
    for (const command_entry_t &entry : command_table)
        if (entry.id == id)
            return entry.name;
    return nullptr;
}
