#include "image/srec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <strings.h>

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

bool all_hex_digits(std::string_view digits)
{
    return std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

// One's complement of the low byte of the sum of the byte count, address and data bytes,
// whose digits start at position 2; the caller has checked that they are hexadecimal.
std::uint8_t computed_checksum(std::string_view text, std::size_t count)
{
    unsigned sum = 0;
    for (std::size_t k = 0; k < count; ++k)
        sum += byte_at(text, 2 + 2 * k);
    return static_cast<std::uint8_t>(~sum);
}

// The checksum as the warning shows it: its two digits; "none" when the line ends before it;
// else, in quotes, the characters (at most two) that stand in its place.
std::array<char, 16> found_text(std::string_view found)
{
    std::array<char, 16> shown{};
    if (found.empty())
        std::snprintf(shown.data(), shown.size(), "none");
    else if (found.size() == 2 && all_hex_digits(found))
        std::snprintf(shown.data(), shown.size(), "%02X", byte_at(found, 0));
    else
        std::snprintf(shown.data(), shown.size(), "\"%s\"", shown_text(found).c_str());
    return shown;
}

// A line as the messages quote it: its bytes as shown_text shows them, and its own line end.
std::string shown_line(std::string_view line)
{
    const bool ended = line.ends_with('\n');
    return shown_text(line.substr(0, line.size() - (ended ? 1 : 0))) + (ended ? "\n" : "");
}

// Files of the other code formats start the same way: Intel HEX with a record mark ':', ELF
// with its magic number.
code_format code_format_of_contents(std::string_view text)
{
    if (text.starts_with(':'))
        return code_format::intel_hex;
    if (text.starts_with("\x7f" "ELF"))
        return code_format::elf;
    return code_format::srec;
}

// Reads the next piece of at most 255 characters into `line` as a C string; false at end of
// file. A CR directly before the LF is dropped, also when the LF would open the next piece.
bool read_piece(std::FILE *file, std::array<char, 256> &line)
{
    if (std::fgets(line.data(), static_cast<int>(line.size()), file) == nullptr)
        return false;
    std::size_t length = std::strlen(line.data());
    // A 0x1A as the file's last byte is a DOS end-of-file mark, not text.
    if (length >= 1 && line[length - 1] == '\x1a') {
        const int next = std::getc(file);
        if (next == EOF) {
            line[--length] = '\0';
            if (length == 0)
                return false;
        } else {
            std::ungetc(next, file);
        }
    }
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

// The name to suggest for the S-records of `path`: its extension replaced by ".sre", or, for a
// name that has that already, "-srec.sre" behind its stem, so that it differs from `path`.
std::string srec_output_name(std::string_view path)
{
    const std::size_t name_at = path.find_last_of("/\\") + 1;
    const std::size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot > name_at;
    const std::string stem(path.substr(0, has_extension ? dot : path.size()));
    return stem + ".sre" == path ? stem + "-srec.sre" : stem + ".sre";
}

}  // namespace

code_format code_format_of_name(std::string_view path)
{
    struct ending_t {
        std::string_view ending;
        code_format format;
    };
    static constexpr std::array<ending_t, 9> endings{{{".hex", code_format::intel_hex},
                                                      {".ihx", code_format::intel_hex},
                                                      {".elf", code_format::elf},
                                                      {".bin", code_format::binary},
                                                      {".s19", code_format::srec_named_otherwise},
                                                      {".s28", code_format::srec_named_otherwise},
                                                      {".s37", code_format::srec_named_otherwise},
                                                      {".srec", code_format::srec_named_otherwise},
                                                      {".mot", code_format::srec_named_otherwise}}};
    for (const ending_t &e : endings) {
        if (path.size() >= e.ending.size() &&
            strncasecmp(path.data() + path.size() - e.ending.size(), e.ending.data(),
                        e.ending.size()) == 0)
            return e.format;
    }
    return code_format::srec;
}

std::string srec_hint(std::string_view path, code_format format)
{
    const std::string in(path);
    const std::string out = srec_output_name(path);
    switch (format) {
    case code_format::intel_hex:
        return "   make S-records with: avr-objcopy -O srec " + in + " " + out + "\n" +
               "   or with: srec_cat " + in + " -intel -o " + out + "\n";
    case code_format::elf:
        // The EEPROM section lies at 0x810000 in an AVR ELF file, beyond any flash.
        return "   make S-records with: avr-objcopy -O srec -R .eeprom " + in + " " + out + "\n";
    case code_format::binary:
        // A raw image carries no format objcopy could recognise.
        return "   make S-records with: avr-objcopy -I binary -O srec " + in + " " + out + "\n";
    case code_format::srec_named_otherwise:
        return "   zarvik takes S-record files named *.sre: rename or link the file\n";
    case code_format::srec:
        break;
    }
    return "";
}

std::uint32_t read_srec_stream(std::FILE *file, const char *path, flash_image_t &image)
{
    std::array<char, 256> line{};
    std::uint32_t end = 0;
    int line_number = 0;
    bool at_line_start = true;
    bool first_piece = true;
    int wrong_checksums = 0;
    int data_records = 0;

    while (read_piece(file, line)) {
        const std::string_view text(line.data());
        if (at_line_start)
            ++line_number;
        at_line_start = !text.empty() && text.back() == '\n';
        const bool file_start = first_piece;
        first_piece = false;
        if (!text.empty() && text[0] == '\n')
            continue;
        if (text.empty() || text[0] != 'S') {
            const code_format format =
                file_start ? code_format_of_contents(text) : code_format::srec;
            die(exit_input, stderr, "%s: bad file format\n%s", path,
                srec_hint(path, format).c_str());
        }
        if (text.size() >= 2 && (text[1] == '7' || text[1] == '8' || text[1] == '9'))
            break;

        // A data record's address and data digits must all lie before the line end, and be
        // hexadecimal; a checksum that is missing or wrong only gives a warning.
        const std::size_t digits_read =
            text.back() == '\n' ? text.size() - 1 : text.size();
        const bool count_ok = digits_read >= 4 && is_hex_digit(text[2]) && is_hex_digit(text[3]);
        const std::size_t count = count_ok ? byte_at(text, 2) : 0;
        const std::size_t address_size = text.size() >= 2 ? address_bytes(text[1]) : 0;
        const std::size_t checksum_at = 4 + 2 * (count - 1);
        const bool digits_ok = address_size == 0 ||
                               (count >= address_size + 1 && checksum_at <= digits_read &&
                                all_hex_digits(text.substr(4, checksum_at - 4)));
        if (!count_ok || !digits_ok)
            die(exit_input, stderr, "%s: bad record: %s\n", path, shown_line(text).c_str());
        if (address_size == 0)
            continue;

        const std::size_t data_size = count - 1 - address_size;
        std::uint32_t address = 0;
        for (std::size_t k = 0; k < address_size; ++k)
            address = (address << 8) | byte_at(text, 4 + 2 * k);
        if (std::uint64_t{address} + data_size > address_limit)
            die(exit_input, stderr, "%s: address too large: %s\n", path,
                shown_line(text).c_str());

        if (data_size > 0)
            ++data_records;
        const std::size_t data_start = 4 + 2 * address_size;
        for (std::size_t k = 0; k < data_size; ++k)
            image[address + k] = byte_at(text, data_start + 2 * k);
        if (address + data_size > end)
            end = static_cast<std::uint32_t>(address + data_size);

        const std::uint8_t computed = computed_checksum(text, count);
        const std::string_view found =
            text.substr(checksum_at, std::min<std::size_t>(2, digits_read - checksum_at));
        if (found.size() == 2 && all_hex_digits(found) && byte_at(found, 0) == computed)
            continue;
        if (wrong_checksums++ == 0)
            warn("%s:%d: checksum mismatch: found %s, computed %02X\n", path, line_number,
                 found_text(found).data(), computed);
    }
    if (wrong_checksums > 1)
        warn("%s: %d more records with wrong checksums\n", path, wrong_checksums - 1);
    // An empty image is programmed like any other; the warning keeps it from passing unseen.
    if (data_records == 0 && !std::ferror(file))
        warn("%s: no data records\n", path);
    return end;
}

std::uint32_t read_srec(const char *path, flash_image_t &image)
{
    std::FILE *file = open_input(path);
    const std::uint32_t end = read_srec_stream(file, path, image);
    close_input(file, path);
    return end;
}
