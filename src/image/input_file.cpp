#include "image/input_file.h"

#include <cerrno>
#include <cstring>

#include "fail.h"

std::FILE *open_input(const char *path)
{
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        const char *reason = std::strerror(errno);
        die(exit_input, stderr, "\n-- %s: %s\n", path, reason);
    }
    return file;
}
