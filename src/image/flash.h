// The flash image that one run programs: index = flash byte address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t flash_image_size = 131072;

using flash_image_t = std::array<std::uint8_t, flash_image_size>;
