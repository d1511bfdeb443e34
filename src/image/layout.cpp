#include "image/layout.h"

#include <array>
#include <cstdio>
#include <vector>

#include "fail.h"
#include "image/ttf.h"
#include "pack/huffman.h"
#include "pack/unpack.h"
#include "pack/zeros.h"

namespace {

constexpr int max_reported_differences = 10;
constexpr std::size_t directory_entry_size = 8;

// Holds one file at a time. Static storage keeps its 128 KiB off the stack; a span into it shows
// the wrong file after the next read.
std::array<std::uint8_t, ttf_data_size> ttf_data;

// Going through 32 bits keeps a negative address to eight hex digits: -1 prints as 0xffffffff even
// where long has 64 bits.
unsigned long address_text(std::int32_t address)
{
    return static_cast<std::uint32_t>(address);
}

std::uint32_t write_block(pack_form form, std::span<const std::uint8_t> source,
                          std::span<std::uint8_t> destination)
{
    switch (form) {
    case pack_form::plain: return store_unpacked(source, destination);
    case pack_form::huffman: return pack_huffman(source, destination);
    case pack_form::zero_run: break;
    }
    return pack_zeros(source, destination);
}

// The command line makes every later file name at least 8 characters long; a shorter one is
// padded with zeros rather than read past its end.
identifier_t identifier_of(const char *id)
{
    identifier_t identifier{};
    bool id_ended = false;
    for (std::size_t k = 0; k < identifier.size(); ++k) {
        id_ended = id_ended || id[k] == '\0';
        identifier[k] = id_ended ? '\0' : id[k];
    }
    return identifier;
}

void put_entry(std::span<std::uint8_t> entry, const char *id, std::int32_t address)
{
    const identifier_t identifier = identifier_of(id);
    for (std::size_t k = 0; k < identifier.size(); ++k)
        entry[k] = static_cast<std::uint8_t>(identifier[k]);
    const auto value = static_cast<std::uint32_t>(address);
    entry[4] = static_cast<std::uint8_t>(value & 0xFF);
    entry[5] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    entry[6] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
    entry[7] = static_cast<std::uint8_t>((value >> 24) & 0xFF);
}

}  // namespace

identifier_t entry_identifier(std::span<const char *const> ttf_files, std::size_t k)
{
    return identifier_of(k == 0 ? "main" : ttf_files[k]);
}

void warn_shared_identifiers(std::span<const char *const> ttf_files)
{
    if (ttf_files.size() < 2)
        return;
    for (std::size_t later = 1; later < ttf_files.size(); ++later) {
        const identifier_t identifier = entry_identifier(ttf_files, later);
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (entry_identifier(ttf_files, earlier) != identifier)
                continue;
            warn("%s and %s share the identifier '%.4s': the target finds only the first\n",
                 ttf_files[earlier], ttf_files[later], identifier.data());
            break;
        }
    }
}

void check_block(std::span<const std::uint8_t> block, std::span<const std::uint8_t> source,
                 pack_form form)
{
    unpack_t reader{};
    const std::uint32_t length =
        form == pack_form::plain ? unpack_init_plain(reader, block) : unpack_init(reader, block);
    if (length != source.size())
        die(exit_input, stdout, "\n-- block holds %lu bytes instead of %zu\n",
            static_cast<unsigned long>(length), source.size());

    int differences = 0;
    for (std::size_t j = 0; j < source.size(); ++j) {
        const std::uint8_t unpacked = unpack_byte(reader);
        if (unpacked == source[j])
            continue;
        std::array<char, 64> report{};
        std::snprintf(report.data(), report.size(), "\n%ld: ttf=%3d, unpacked=%3d",
                      static_cast<long>(j), source[j], unpacked);
        std::fputs(report.data(), stdout);
        note_error(report.data());
        if (++differences > max_reported_differences)
            end_process(exit_input);
    }
}

std::int32_t place_ttf_data(flash_image_t &image, std::int32_t code_end,
                            std::int32_t ttf_address, std::span<const char *const> ttf_files,
                            pack_form form, std::vector<ttf_block_t> *placed)
{
    if (ttf_files.empty())
        return ttf_address;
    if (ttf_address < code_end)
        die(exit_input, stderr, " -- Main TTF data can't start at address %#lx\n",
            address_text(ttf_address));
    // Computed in 64 bits: neither a huge address nor a long file list may wrap.
    const std::int64_t directory_size =
        ttf_files.size() >= 2
            ? static_cast<std::int64_t>(directory_entry_size * (ttf_files.size() + 1))
            : 0;
    if (ttf_address < 0 ||
        std::int64_t{ttf_address} + directory_size >= static_cast<std::int64_t>(image.size()))
        die(exit_input, stderr, " -- No room for TTF data at address %#lx\n",
            address_text(ttf_address));

    std::vector<std::int32_t> block_address(ttf_files.size());
    auto data_end = static_cast<std::int32_t>(ttf_address + directory_size);
    for (std::size_t k = 0; k < ttf_files.size(); ++k) {
        const std::int32_t count = read_ttf(ttf_files[k], ttf_data);
        const auto source = std::span<const std::uint8_t>(ttf_data).first(
            static_cast<std::size_t>(count));
        if (form != pack_form::huffman && source.size() > max_block_length)
            die(exit_input, stderr,
                "%s: too much TTF data for one block (%ld bytes, at most 65534)\n",
                ttf_files[k], static_cast<long>(count));

        const auto room = std::span<std::uint8_t>(image).subspan(
            static_cast<std::size_t>(data_end));
        const std::uint32_t size = write_block(form, source, room);
        if (placed != nullptr)
            placed->push_back({static_cast<std::uint32_t>(data_end),
                               static_cast<std::uint32_t>(count), size});
        std::printf(", %#lx-%#lx", address_text(data_end),
                    address_text(data_end + static_cast<std::int32_t>(size) - 1));
        if (static_cast<std::int32_t>(size) < count)
            std::printf(" (pack %ld to %ld bytes)", static_cast<long>(count),
                        static_cast<long>(size) - 2);
        else
            std::printf(" (unpacked)");
        check_block(room.first(size), source, form);

        block_address[k] = data_end;
        data_end += static_cast<std::int32_t>(size);
    }

    if (directory_size > 0) {
        const auto directory = std::span<std::uint8_t>(image).subspan(
            static_cast<std::size_t>(ttf_address), static_cast<std::size_t>(directory_size));
        for (std::size_t k = 0; k < ttf_files.size(); ++k)
            put_entry(directory.subspan(k * directory_entry_size, directory_entry_size),
                      k == 0 ? "main" : ttf_files[k], block_address[k]);
        put_entry(directory.last(directory_entry_size), "", 0);
    }
    return data_end;
}
