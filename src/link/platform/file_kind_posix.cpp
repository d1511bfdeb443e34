#include "link/platform/file_kind.h"

bool file_is_disk_file(std::FILE *)
{
    return true;
}
