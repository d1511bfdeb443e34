#include "image/srec.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "fail.h"
#include "image/input_file.h"

namespace {

// Compared with a record's end address, so the highest address that can be loaded is 0x1FFFE.
constexpr std::uint64_t address_limit = 0x1FFFF;

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Only the byte count is tested for hexadecimal digits; address and data digits are trusted.
std::uint8_t digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return static_cast<std::uint8_t>(lower - 87);
}

// The byte whose two digits start at `text[position]`; the caller has checked they exist.
std::uint8_t byte_at(std::string_view text, std::size_t position)
{
    return static_cast<std::uint8_t>(16 * digit_value(text[position]) +
                                     digit_value(text[position + 1]));
}

std::size_t address_bytes(char type)
{
    switch (type) {
    case '1': return 2;
    case '2': return 3;
    case '3': return 4;
    default: return 0;
    }
}

// Reads the next piece of at most 255 characters into `line` as a C string; false at end of
// file. A CR directly before the LF is dropped, also when the LF would open the next piece.
bool read_piece(std::FILE *file, std::array<char, 256> &line)
{
    if (std::fgets(line.data(), static_cast<int>(line.size()), file) == nullptr)
        return false;
    std::size_t length = std::strlen(line.data());
    if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
        line[length - 2] = '\n';
        line[length - 1] = '\0';
    } else if (length >= 1 && line[length - 1] == '\r') {
        const int next = std::getc(file);
        if (next == '\n')
            line[length - 1] = '\n';
        else if (next != EOF)
            std::ungetc(next, file);
    }
    return true;
}

}  // namespace

std::uint32_t read_srec_stream(std::FILE *file, const char *path, flash_image_t &image)
{
    std::array<char, 256> line{};
    std::uint32_t end = 0;

    while (read_piece(file, line)) {
        const std::string_view text(line.data());
        if (!text.empty() && text[0] == '\n')
            continue;
        if (text.empty() || text[0] != 'S')
            die(exit_input, stderr, "%s: bad file format\n", path);
        if (text.size() >= 2 && (text[1] == '7' || text[1] == '8' || text[1] == '9'))
            return end;

        // A data record's address and data digits must all lie before the line end; the
        // checksum digits may be missing, as they are never read.
        const std::size_t digits_read =
            text.back() == '\n' ? text.size() - 1 : text.size();
        const bool count_ok = digits_read >= 4 && is_hex_digit(text[2]) && is_hex_digit(text[3]);
        const std::size_t count = count_ok ? byte_at(text, 2) : 0;
        const std::size_t address_size = text.size() >= 2 ? address_bytes(text[1]) : 0;
        const bool digits_ok = address_size == 0 ||
                               (count >= address_size + 1 && 4 + 2 * (count - 1) <= digits_read);
        if (!count_ok || !digits_ok)
            die(exit_input, stderr, "%s: bad record: %s\n", path, line.data());
        if (address_size == 0)
            continue;

        const std::size_t data_size = count - 1 - address_size;
        std::uint32_t address = 0;
        for (std::size_t k = 0; k < address_size; ++k)
            address = (address << 8) | byte_at(text, 4 + 2 * k);
        if (std::uint64_t{address} + data_size > address_limit)
            die(exit_input, stderr, "%s: address too large: %s\n", path, line.data());

        const std::size_t data_start = 4 + 2 * address_size;
        for (std::size_t k = 0; k < data_size; ++k)
            image[address + k] = byte_at(text, data_start + 2 * k);
        if (address + data_size > end)
            end = static_cast<std::uint32_t>(address + data_size);
    }
    return end;
}

std::uint32_t read_srec(const char *path, flash_image_t &image)
{
    std::FILE *file = open_input(path);
    const std::uint32_t end = read_srec_stream(file, path, image);
    close_input(file, path);
    return end;
}
