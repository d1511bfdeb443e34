#include "link/platform/record_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

struct record_file_t {
    int fd;
};

namespace {

int last_error = 0;

}  // namespace

record_file_t *record_file_open(const char *path)
{
    // No terminal becomes the controlling one, and no programmer line inherits the descriptor.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        last_error = errno;
        return nullptr;
    }
    auto *file = new (std::nothrow) record_file_t{fd};
    if (file == nullptr) {
        close(fd);
        last_error = ENOMEM;
    }
    return file;
}

const char *record_file_failure()
{
    return std::strerror(last_error);
}

bool record_file_append(record_file_t *file, std::span<const char> text)
{
    ssize_t written;
    do
        written = write(file->fd, text.data(), text.size());
    while (written < 0 && errno == EINTR);
    if (written < 0) {
        last_error = errno;
        return false;
    }
    if (static_cast<std::size_t>(written) != text.size()) {
        last_error = ENOSPC;
        return false;
    }
    return true;
}

void record_file_close(record_file_t *file)
{
    close(file->fd);
    delete file;
}
