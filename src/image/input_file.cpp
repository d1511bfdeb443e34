/*
 * Wraps fopen and fclose so that a failed open or read ends the process with the reason held in
 * errno.
 */
#include "image/input_file.h"

#include <cerrno>
#include <cstring>

#include "fail.h"

namespace {

[[noreturn]] void die_with_reason(const char *path)
{
    const char *reason = std::strerror(errno);
    die(exit_input, stderr, "\n-- %s: %s\n", path, reason);
}

}  // namespace

std::FILE *open_input(const char *path)
{
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        die_with_reason(path);
    return file;
}

void close_input(std::FILE *file, const char *path)
{
    const bool failed = std::ferror(file) != 0;
    // fclose may change errno and ends the use of the stream, so both error values are taken
    // before it.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        errno = error;
        die_with_reason(path);
    }
}
