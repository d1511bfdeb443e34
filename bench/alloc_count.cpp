// LD_PRELOAD shim that counts a process's allocations before, during and after its flash
// frames; what it counts and the report it writes at exit are described in alloc_report.h.
//
// The allocator itself is glibc's, reached through its __libc_ entry points, so that the shim
// needs no dlsym (which allocates) and no state of its own beyond the counters. operator new
// and delete of libstdc++ come here through malloc and free.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr unsigned char message_start = 0x1B;
constexpr unsigned char token = 0x0E;
constexpr unsigned char cmd_program_flash_isp = 0x13;
constexpr unsigned char cmd_read_flash_isp = 0x14;

struct counts_t {
    std::uint64_t before = 0;
    std::uint64_t during = 0;
    std::uint64_t since_flash_frame = 0;   // after the latest flash frame so far
    std::uint64_t frees = 0;
    std::uint64_t flash_frames = 0;
};

counts_t counts;
int body_fd = -1;   // a header went out on this descriptor; its body comes next

void count_allocation()
{
    if (counts.flash_frames == 0)
        counts.before++;
    else
        counts.since_flash_frame++;
}

void count_frame(unsigned char id)
{
    if (id != cmd_program_flash_isp && id != cmd_read_flash_isp)
        return;
    counts.during += counts.since_flash_frame;
    counts.since_flash_frame = 0;
    counts.flash_frames++;
}

void look_at_write(int fd, const unsigned char *bytes, std::size_t size)
{
    if (size == 0)
        return;
    if (fd == body_fd) {
        body_fd = -1;
        count_frame(bytes[0]);
        return;
    }
    if (size < 5 || bytes[0] != message_start || bytes[4] != token)
        return;
    if (size == 5)
        body_fd = fd;
    else
        count_frame(bytes[5]);
}

__attribute__((destructor)) void write_report()
{
    const char *path = getenv("ZARVIK_ALLOC_REPORT");
    if (path == nullptr)
        return;
    char text[512];
    const int length = std::snprintf(
        text, sizeof text,
        "allocations_before=%llu\nallocations_during=%llu\nallocations_after=%llu\n"
        "frees=%llu\nflash_frames=%llu\n",
        static_cast<unsigned long long>(counts.before),
        static_cast<unsigned long long>(counts.during),
        static_cast<unsigned long long>(counts.since_flash_frame),
        static_cast<unsigned long long>(counts.frees),
        static_cast<unsigned long long>(counts.flash_frames));
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || length <= 0)
        return;
    syscall(SYS_write, fd, text, static_cast<std::size_t>(length));
    close(fd);
}

}  // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) noexcept
{
    count_allocation();
    return __libc_realloc(pointer, size);
}

void free(void *pointer) noexcept
{
    if (pointer != nullptr)
        counts.frees++;
    __libc_free(pointer);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *result = pointer;
    return 0;
}

ssize_t write(int fd, const void *bytes, std::size_t size)
{
    look_at_write(fd, static_cast<const unsigned char *>(bytes), size);
    return syscall(SYS_write, fd, bytes, size);
}

}  // extern "C"
