// A process with a known allocation pattern around its flash frames, for the tests of the
// allocation counter. With "frames": 3 allocations, a CMD_LOAD_ADDRESS frame, 1 allocation,
// a CMD_PROGRAM_FLASH_ISP frame in three writes (header, body, checksum), 7 allocations of
// every kind, a lone 0x13 byte that is no frame, a CMD_READ_FLASH_ISP frame in one write, then
// 2 allocations. Without "frames": the same allocations and no frame at all.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where the allocations go, so that the compiler cannot drop them.
std::array<void *volatile, 16> kept{};
std::size_t kept_count = 0;

void keep(void *pointer)
{
    kept[kept_count++ % kept.size()] = pointer;
}

void put(int fd, std::initializer_list<std::uint8_t> bytes)
{
    std::array<std::uint8_t, 16> buffer{};
    std::size_t size = 0;
    for (const std::uint8_t byte : bytes)
        if (size < buffer.size())
            buffer[size++] = byte;
    if (write(fd, buffer.data(), size) != static_cast<ssize_t>(size))
        std::exit(3);
}

}  // namespace

int main(int argc, char **argv)
{
    const bool frames = argc > 1 && std::strcmp(argv[1], "frames") == 0;
    const int line = open("/dev/null", O_WRONLY);
    const int other = open("/dev/null", O_WRONLY);

    for (int k = 0; k < 3; ++k)
        keep(std::malloc(16));
    if (frames)
        put(line, {0x1B, 0x01, 0x00, 0x05, 0x0E, 0x06, 0x80, 0x00, 0x00, 0x00, 0x9D});
    keep(std::malloc(16));
    if (frames) {
        put(line, {0x1B, 0x02, 0x00, 0x01, 0x0E});
        put(line, {0x13});
        put(line, {0x0B});
    }
    keep(std::malloc(16));
    keep(std::calloc(4, 4));
    keep(std::realloc(nullptr, 16));
    keep(new int[4]);
    keep(std::aligned_alloc(64, 64));
    void *aligned = nullptr;
    if (posix_memalign(&aligned, 64, 64) == 0)
        keep(aligned);
    keep(std::malloc(16));
    if (frames) {
        put(other, {0x13});
        put(line, {0x1B, 0x03, 0x00, 0x04, 0x0E, 0x14, 0x01, 0x00, 0x20, 0x29});
    }
    keep(std::malloc(16));
    keep(std::malloc(16));
    return 0;
}
