// How a serial device name given with -f reaches the Win32 open.
#pragma once

#include <string>
#include <string_view>

// COM1 and up (in any letter case) get the \\.\ device prefix, since the system opens
// COM10 and above only in that form; a \\.\ name, and any other name, is kept as it is.
std::string com_device_path(std::string_view device);
