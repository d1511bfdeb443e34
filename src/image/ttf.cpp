#include "image/ttf.h"

#include <cstdio>

#include "fail.h"
#include "image/input_file.h"

namespace {

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Scans one number as the " %d" conversion does (white space, an optional sign, digits) but
// keeps only its value modulo 256, so numbers of any length have a defined byte. False, with
// nothing taken beyond the first character that doesn't fit, when no number is there.
bool scan_number(std::FILE *file, std::uint8_t &value)
{
    int c = std::getc(file);
    while (is_space(c))
        c = std::getc(file);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(file);
    }
    if (!is_digit(c))
        return false;
    unsigned low_bits = 0;
    while (is_digit(c)) {
        low_bits = (low_bits * 10 + static_cast<unsigned>(c - '0')) & 0xFF;
        c = std::getc(file);
    }
    if (c != EOF)
        std::ungetc(c, file);
    value = static_cast<std::uint8_t>(negative ? 0u - low_bits : low_bits);
    return true;
}

}  // namespace

std::int32_t read_ttf_stream(std::FILE *file, const char *path, std::span<std::uint8_t> buffer)
{
    std::size_t count = 0;
    std::uint8_t value = 0;
    while (scan_number(file, value)) {
        if (count == buffer.size())
            die(exit_input, stderr, "%s: too much TTF data (more than %zu bytes)\n", path,
                buffer.size());
        buffer[count] = value;
        ++count;
        const int c = std::getc(file);
        if (c != ',' && c != EOF)
            std::ungetc(c, file);
    }
    return static_cast<std::int32_t>(count);
}

std::int32_t read_ttf(const char *path, std::span<std::uint8_t> buffer)
{
    std::FILE *file = open_input(path);
    const std::int32_t count = read_ttf_stream(file, path, buffer);
    close_input(file, path);
    return count;
}
