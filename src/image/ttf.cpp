#include "image/ttf.h"

#include <algorithm>
#include <cstdio>
#include <string>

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

// The text that ends the reading early, from its first character (`first`, behind the sign
// already taken when there was one) to the end of its line, at most 20 characters.
[[noreturn]] void refuse_text(std::FILE *file, const char *path, int line, const char *sign,
                              int first)
{
    constexpr std::size_t excerpt_length = 20;
    std::string found = sign;
    for (int c = first; found.size() < excerpt_length && c != EOF && c != '\n' && c != '\r';
         c = read_input_char(file))
        found += static_cast<char>(c);
    die(exit_input, stderr, "%s:%d: not a TTF number: %s\n", path, line,
        shown_text(found).c_str());
}

}  // namespace

std::int32_t read_ttf_stream(std::FILE *file, const char *path, std::span<std::uint8_t> buffer)
{
    std::size_t count = 0;
    int line = 1;
    std::string number;
    int c = read_input_char(file);
    for (;;) {
        while (is_space(c)) {
            if (c == '\n')
                ++line;
            c = read_input_char(file);
        }
        if (c == EOF)
            break;

        number.clear();
        if (c == '+' || c == '-') {
            number += static_cast<char>(c);
            c = read_input_char(file);
        }
        if (!is_digit(c))
            refuse_text(file, path, line, number.c_str(), c);
        // Saturated well above the range, so that a number of any length compares right.
        unsigned magnitude = 0;
        while (is_digit(c)) {
            number += static_cast<char>(c);
            magnitude = std::min(magnitude * 10 + static_cast<unsigned>(c - '0'), 1000u);
            c = read_input_char(file);
        }
        // A number ends at its comma, at white space or at the end of the file.
        if (c == ',')
            c = read_input_char(file);
        else if (!is_space(c) && c != EOF)
            refuse_text(file, path, line, "", c);

        const bool negative = number[0] == '-';
        if (magnitude > (negative ? 128u : 255u))
            die(exit_input, stderr, "%s:%d: not a byte: %s\n", path, line, number.c_str());
        if (count == buffer.size())
            die(exit_input, stderr, "%s: too much TTF data (more than %zu bytes)\n", path,
                buffer.size());
        buffer[count] = static_cast<std::uint8_t>(negative ? 0u - magnitude : magnitude);
        ++count;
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
