#include "image/input_file.h"

#include <cerrno>
#include <cstring>

#include "fail.h"
#include "link/platform/stop.h"

namespace {

[[noreturn]] void die_with_reason(const char *path)
{
    // A stop request cut the open or a read short (a FIFO that no one writes): the run ends by
    // it, and the file is not to blame.
    if (stop_requested())
        end_process(exit_input);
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
    const int error = errno;
    std::fclose(file);
    if (failed) {
        errno = error;
        die_with_reason(path);
    }
}
