#include "image/input_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "fail.h"
#include "link/platform/file_kind.h"
#include "link/platform/stop.h"

namespace {

constexpr int dos_end_of_file = 0x1A;

[[noreturn]] void die_with_reason(const char *path)
{
    // A stop request cut the open or a read short (a FIFO that no one writes): the run ends by
    // it, and the file is not to blame.
    if (stop_requested())
        end_process(exit_input);
    const char *reason = std::strerror(errno);
    die(exit_input, stderr, "\n-- %s: %s\n", path, reason);
}

bool is_directory(const char *path)
{
    struct stat found{};
    return stat(path, &found) == 0 && S_ISDIR(found.st_mode);
}

}  // namespace

std::FILE *open_input(const char *path)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        // Windows refuses to open a directory as a file, with EACCES.
        if (is_directory(path))
            errno = EISDIR;
        die_with_reason(path);
    }
    if (!file_is_disk_file(file)) {
        std::fclose(file);
        die(exit_input, stderr, "%s: not a file\n", path);
    }
    return file;
}

int read_input_char(std::FILE *file)
{
    const int c = std::getc(file);
    if (c != dos_end_of_file)
        return c;
    const int next = std::getc(file);
    if (next == EOF)
        return EOF;
    std::ungetc(next, file);
    return c;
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

std::string shown_text(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') {
            shown += ch;
            continue;
        }
        std::array<char, 5> escaped{};
        std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
        shown += escaped.data();
    }
    return shown;
}
