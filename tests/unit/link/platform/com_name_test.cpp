// The names the Win32 port layer hands to CreateFileA.
#include <gtest/gtest.h>

#include "link/platform/com_name.h"

namespace {

TEST(ComName, EveryComPortGetsTheDevicePrefixAndOtherNamesStayAsGiven)
{
    const struct {
        const char *given;
        const char *opened;
    } cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"COM9", "\\\\.\\COM9"},
        {"COM10", "\\\\.\\COM10"},
        {"COM255", "\\\\.\\COM255"},
        {"com3", "\\\\.\\com3"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"\\\\.\\pipe\\board", "\\\\.\\pipe\\board"},
        {"COM", "COM"},
        {"COMX", "COMX"},
        {"COM1:", "COM1:"},
        {"XCOM1", "XCOM1"},
        {"/dev/cuaa0", "/dev/cuaa0"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(com_device_path(c.given), c.opened) << c.given;
}

}  // namespace
