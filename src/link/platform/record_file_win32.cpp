#include "link/platform/record_file.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include <windows.h>

struct record_file_t {
    HANDLE handle;
};

namespace {

std::string failure;

void set_failure(DWORD error)
{
    std::array<char, 512> text{};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        text.data(), static_cast<DWORD>(text.size()), nullptr);
    failure.assign(text.data(), std::min<std::size_t>(length, text.size()));
    while (!failure.empty() &&
           (failure.back() == '\n' || failure.back() == '\r' || failure.back() == ' '))
        failure.pop_back();
    if (failure.empty())
        failure = "Windows error " + std::to_string(error);
}

}  // namespace

record_file_t *record_file_open(const char *path)
{
    // Appending only: the system puts every write at the end, whoever else appends.
    const HANDLE handle =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_failure(GetLastError());
        return nullptr;
    }
    // Names such as nul, con or com1 open a device in any folder: the record wants a file.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        failure = "not a file";
        return nullptr;
    }
    auto *file = new (std::nothrow) record_file_t{handle};
    if (file == nullptr) {
        CloseHandle(handle);
        set_failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    return file;
}

const char *record_file_failure()
{
    return failure.c_str();
}

bool record_file_append(record_file_t *file, std::span<const char> text)
{
    DWORD written = 0;
    if (WriteFile(file->handle, text.data(), static_cast<DWORD>(text.size()), &written,
                  nullptr) == 0) {
        set_failure(GetLastError());
        return false;
    }
    if (written != text.size()) {
        set_failure(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

void record_file_close(record_file_t *file)
{
    CloseHandle(file->handle);
    delete file;
}
