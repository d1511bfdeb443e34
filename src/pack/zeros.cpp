/*
 * Builds a flash block from a byte span: a two-byte length, then a zero-run body or the bytes
 * unchanged. Room is checked ahead of the writes it covers, so a block that does not fit ends the
 * process before it can overrun. The two spans must not overlap, as the length would overwrite
 * input not yet read.
 */
#include "pack/zeros.h"

#include <algorithm>
#include <cstdio>

#include "debug.h"
#include "fail.h"

namespace {

// The writes are unchecked, so callers make sure of the room first; size bits above the lower 16
// are dropped.
void put_length(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination)
{
    destination[0] = static_cast<std::uint8_t>(source.size() & 0xFF);
    destination[1] = static_cast<std::uint8_t>((source.size() >> 8) & 0xFF);
}

// Every zero-run block must end before the end of its room, the bare length field included.
void require_room(std::size_t size, std::span<const std::uint8_t> destination)
{
    if (size >= destination.size())
        die(exit_input, stderr, "Packed array does not fit into memory\n");
}

void dump_block(std::span<const std::uint8_t> block)
{
    for (std::size_t k = 0; k < block.size(); ++k) {
        std::printf("%3d,", block[k]);
        if (k % 66 == 1)
            std::printf("\n");
    }
    std::printf("\n");
}

}  // namespace

std::uint32_t pack_zeros(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination)
{
    require_room(2, destination);
    put_length(source, destination);

    std::size_t size = 2;
    std::uint8_t previous = 0xFF;   // so that a zero at the very start begins a new pair
    for (const std::uint8_t b : source) {
        // The byte at size - 1 is a count only if the previous input byte was zero; otherwise it
        // is a literal. So 257 zeros give 00 FF 00 00: the 256th brings the count to 255, the next
        // opens a new pair.
        if (b == 0 && previous == 0 && destination[size - 1] < 255) {
            ++destination[size - 1];
            continue;
        }
        const std::size_t appended = b == 0 ? 2 : 1;
        require_room(size + appended, destination);
        destination[size] = b;
        if (b == 0)
            destination[size + 1] = 0;
        size += appended;
        previous = b;
    }

    if (debug >= 2)
        dump_block(destination.first(size));
    return static_cast<std::uint32_t>(size);
}

std::uint32_t store_unpacked(std::span<const std::uint8_t> source,
                             std::span<std::uint8_t> destination)
{
    if (source.size() + 2 >= destination.size())
        die(exit_input, stderr, "Nonpacked array does not fit into memory\n");
    put_length(source, destination);
    std::copy(source.begin(), source.end(), destination.begin() + 2);
    return static_cast<std::uint32_t>(source.size() + 2);
}
