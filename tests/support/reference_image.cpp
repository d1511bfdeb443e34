#include "reference_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "files.h"

namespace {

constexpr std::uint32_t highest_end = 0x1FFFF;   // the last byte, 0x1FFFF itself, is never loaded
constexpr std::size_t longest_line = 255;
constexpr std::size_t ttf_buffer = 131072;
constexpr std::uint16_t none = 0xFFFF;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte of the two digits at `at`; throws when they are not both there and hexadecimal.
std::uint8_t hex_byte(const std::string &line, std::size_t at)
{
    const int high = at + 1 < line.size() ? hex_value(line[at]) : -1;
    const int low = at + 1 < line.size() ? hex_value(line[at + 1]) : -1;
    if (high < 0 || low < 0)
        throw std::runtime_error("S-record with bad digits: " + line);
    return static_cast<std::uint8_t>(high * 16 + low);
}

void put_length16(std::vector<std::uint8_t> &block, std::size_t length)
{
    if (length >= 0xFFFF)
        throw std::runtime_error("a source of 65535 bytes or more has no 16-bit length field");
    block.push_back(static_cast<std::uint8_t>(length & 0xFF));
    block.push_back(static_cast<std::uint8_t>(length >> 8));
}

void put_le(std::vector<std::uint8_t> &out, std::uint32_t value, int bytes)
{
    for (int k = 0; k < bytes; k++)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

struct huffman_tree_t {
    std::array<std::uint32_t, 512> count{};
    std::array<std::uint16_t, 512> parent{};
    std::array<std::uint16_t, 512> child0{};
    std::array<std::uint16_t, 512> child1{};
    std::uint16_t nodes = 256;
    std::uint16_t root = none;
};

huffman_tree_t huffman_tree(std::span<const std::uint8_t> source)
{
    huffman_tree_t t;
    t.parent.fill(none);
    t.child0.fill(none);
    t.child1.fill(none);
    for (const std::uint8_t b : source)
        t.count[b]++;
    for (;;) {
        std::uint16_t first = none, second = none;
        for (std::uint16_t k = 0; k < t.nodes; k++) {
            if (t.count[k] == 0 || t.parent[k] != none)
                continue;
            if (first == none || t.count[k] < t.count[first]) {
                if (second == none || t.count[first] < t.count[second])
                    second = first;
                first = k;
            } else if (second == none || t.count[k] < t.count[second]) {
                second = k;
            }
        }
        if (second == none) {
            t.root = first;
            return t;
        }
        const std::uint16_t m = t.nodes++;
        t.count[m] = t.count[first] + t.count[second];
        t.child0[m] = first;
        t.child1[m] = second;
        t.parent[first] = m;
        t.parent[second] = m;
    }
}

}  // namespace

std::uint32_t reference_load_srec(const std::string &text, std::span<std::uint8_t> image)
{
    if (image.size() < reference_flash_size)
        throw std::runtime_error("the image has fewer than 131072 bytes");
    std::uint32_t end = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t newline = text.find('\n', from);
        if (newline == std::string::npos)
            newline = text.size();
        std::string line = text.substr(from, newline - from);
        from = newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line.size() > longest_line)
            throw std::runtime_error("S-record line of more than 255 characters");
        if (line[0] != 'S' || line.size() < 2)
            throw std::runtime_error("not an S-record line: " + line);
        const char type = line[1];
        if (type == '7' || type == '8' || type == '9')
            break;
        const int count = hex_byte(line, 2);
        const int address_bytes = type == '1' ? 2 : type == '2' ? 3 : type == '3' ? 4 : 0;
        if (address_bytes == 0)
            continue;
        const int data_bytes = count - 1 - address_bytes;
        if (data_bytes < 0)
            throw std::runtime_error("S-record shorter than its address: " + line);
        std::uint64_t address = 0;
        for (int k = 0; k < address_bytes; k++)
            address = address << 8 | hex_byte(line, 4 + 2 * static_cast<std::size_t>(k));
        if (address + static_cast<std::uint64_t>(data_bytes) > highest_end)
            throw std::runtime_error("S-record beyond the flash: " + line);
        const std::size_t data_at = 4 + 2 * static_cast<std::size_t>(address_bytes);
        for (int k = 0; k < data_bytes; k++)
            image[address + static_cast<std::size_t>(k)] =
                hex_byte(line, data_at + 2 * static_cast<std::size_t>(k));
        end = std::max(end, static_cast<std::uint32_t>(address) + static_cast<std::uint32_t>(data_bytes));
    }
    return end;
}

std::string write_srec_file(const std::vector<std::uint8_t> &bytes, std::uint32_t address)
{
    const std::string path = make_temp_dir() + "/code.sre";
    write_file(path, make_srec(address, bytes));
    return path;
}

std::vector<std::uint8_t> reference_ttf_bytes(const std::string &text)
{
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            at++;
        const bool negative = at < text.size() && text[at] == '-';
        const std::size_t digits_at = at + (at < text.size() && (text[at] == '-' || text[at] == '+'));
        std::size_t digits_end = digits_at;
        unsigned value = 0;
        while (digits_end < text.size() && std::isdigit(static_cast<unsigned char>(text[digits_end])))
            value = std::min(value * 10 + static_cast<unsigned>(text[digits_end++] - '0'), 1000u);
        if (at == text.size())
            return bytes;
        if (digits_end == digits_at)
            throw std::runtime_error("not a TTF number: " + text.substr(at, 20));
        if (value > (negative ? 128u : 255u))
            throw std::runtime_error("not a byte: " + text.substr(at, digits_end - at));
        if (bytes.size() == ttf_buffer)
            throw std::runtime_error("a TTF file of more than 131072 numbers");
        bytes.push_back(static_cast<std::uint8_t>(negative ? 256 - value : value));
        at = digits_end;
        if (at < text.size() && text[at] == ',')
            at++;
        else if (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])))
            throw std::runtime_error("not a TTF number: " + text.substr(at, 20));
    }
}

std::vector<std::uint8_t> reference_zero_run_block(std::span<const std::uint8_t> source)
{
    std::vector<std::uint8_t> block;
    put_length16(block, source.size());
    bool after_zero = false;
    for (const std::uint8_t b : source) {
        if (b == 0 && after_zero && block.back() < 0xFF) {
            block.back()++;
        } else if (b == 0) {
            block.push_back(0x00);
            block.push_back(0x00);
        } else {
            block.push_back(b);
        }
        after_zero = b == 0;
    }
    return block;
}

std::vector<std::uint8_t> reference_plain_block(std::span<const std::uint8_t> source)
{
    std::vector<std::uint8_t> block;
    put_length16(block, source.size());
    block.insert(block.end(), source.begin(), source.end());
    return block;
}

std::vector<std::uint8_t> reference_huffman_block(std::span<const std::uint8_t> source)
{
    const huffman_tree_t t = huffman_tree(source);
    std::vector<std::uint8_t> block{0xFF, 0xFF};
    put_le(block, static_cast<std::uint32_t>(source.size()), 4);
    block.push_back(static_cast<std::uint8_t>(t.nodes - 256));
    block.push_back(static_cast<std::uint8_t>(t.root & 0xFF));
    for (std::uint16_t node = 256; node < t.nodes; node++) {
        put_le(block, t.child0[node], 2);
        put_le(block, t.child1[node], 2);
    }
    std::vector<bool> bits;
    for (const std::uint8_t b : source) {
        std::vector<bool> path;   // leaf upwards
        for (std::uint16_t node = b; t.parent[node] != none; node = t.parent[node])
            path.push_back(t.child0[t.parent[node]] != node);
        bits.insert(bits.end(), path.rbegin(), path.rend());
    }
    std::vector<std::uint8_t> stream(std::max<std::size_t>(1, (bits.size() + 7) / 8), 0);
    for (std::size_t k = 0; k < bits.size(); k++)
        if (bits[k])
            stream[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
    block.insert(block.end(), stream.begin(), stream.end());
    return block;
}

std::vector<std::uint8_t> reference_block(block_form form, std::span<const std::uint8_t> source)
{
    switch (form) {
    case block_form::plain: return reference_plain_block(source);
    case block_form::huffman: return reference_huffman_block(source);
    case block_form::zero_run: break;
    }
    return reference_zero_run_block(source);
}

reference_image_t reference_image(const std::string &srec_path,
                                  const std::vector<std::string> &ttf_paths, block_form form,
                                  std::int32_t ttf_address, const std::string &folder)
{
    const auto in_folder = [&folder](const std::string &path) {
        return folder.empty() || path.starts_with('/') ? path : folder + "/" + path;
    };
    reference_image_t result;
    result.image.assign(reference_flash_size, 0);
    result.ttf_address = ttf_address;
    result.code_end = reference_load_srec(read_file_or_throw(in_folder(srec_path)), result.image);
    result.data_end = ttf_address;
    if (ttf_paths.empty())
        return result;
    if (ttf_address < static_cast<std::int32_t>(result.code_end))
        throw std::runtime_error("the data would start inside the code");

    const std::size_t directory_entries = ttf_paths.size() >= 2 ? ttf_paths.size() + 1 : 0;
    std::size_t at = static_cast<std::size_t>(ttf_address) + 8 * directory_entries;
    std::vector<std::uint8_t> directory;
    for (std::size_t k = 0; k < ttf_paths.size(); k++) {
        const std::vector<std::uint8_t> source = reference_ttf_bytes(read_file_or_throw(in_folder(ttf_paths[k])));
        const std::vector<std::uint8_t> block = reference_block(form, source);
        // The Huffman form may end right at the end of the flash, the other two may not.
        const std::size_t room = at < reference_flash_size ? reference_flash_size - at : 0;
        if (form == block_form::huffman ? block.size() > room : block.size() >= room)
            throw std::runtime_error("a block does not fit into the flash");
        std::copy(block.begin(), block.end(), result.image.begin() + static_cast<std::ptrdiff_t>(at));
        const std::string id = k == 0 ? "main" : ttf_paths[k].substr(0, 4);
        if (id.size() != 4)
            throw std::runtime_error("a TTF path of fewer than four characters: " + ttf_paths[k]);
        directory.insert(directory.end(), id.begin(), id.end());
        put_le(directory, static_cast<std::uint32_t>(at), 4);
        at += block.size();
    }
    result.data_end = static_cast<std::int32_t>(at);
    if (directory_entries > 0) {
        directory.resize(8 * directory_entries, 0);
        std::copy(directory.begin(), directory.end(),
                  result.image.begin() + static_cast<std::ptrdiff_t>(ttf_address));
    }
    return result;
}
