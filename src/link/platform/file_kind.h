// What kind of file an input stream reads.
#pragma once

#include <cstdio>

// False when `file` reads a device rather than a file on a disk: on Windows the names nul,
// con, CONIN$ and the like, with or without an extension, open the device in any folder. A
// POSIX system opens a device only by its path, which the user then has given on purpose:
// every file counts as one there.
bool file_is_disk_file(std::FILE *file);
