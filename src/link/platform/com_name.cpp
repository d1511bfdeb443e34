#include "link/platform/com_name.h"

#include <algorithm>
#include <cctype>

namespace {

bool is_com_port(std::string_view device)
{
    if (device.size() < 4)
        return false;
    const std::string_view letters = device.substr(0, 3);
    const std::string_view number = device.substr(3);
    return std::equal(letters.begin(), letters.end(), "COM",
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }) &&
           std::all_of(number.begin(), number.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string com_device_path(std::string_view device)
{
    if (is_com_port(device))
        return std::string("\\\\.\\") + std::string(device);
    return std::string(device);
}
