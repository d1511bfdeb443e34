#include "link/platform/file_kind.h"

#include <io.h>
#include <windows.h>

bool file_is_disk_file(std::FILE *file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}
