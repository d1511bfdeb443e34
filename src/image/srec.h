// Motorola S-record reader: loads the target's code into the flash image.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/flash.h"

// Reads the S-record file at `path` into `image` and returns code_end: the largest end address
// (record address + data bytes) over all S1/S2/S3 records, 0 when there is none; at most
// 0x1FFFF. Bytes that no record covers keep their contents; a later record overwrites an
// earlier one. Reading stops at the first S7/S8/S9 record; other record types are skipped
// once their byte count is hexadecimal. Checksums are not verified.
//
// Lines end with LF (a CR before it is dropped) and are taken in pieces of at most 255
// characters, each piece handled as a line of its own. Every failure prints one message on
// stderr and ends the process with exit_input:
//   the file can't be opened or read       "\n-- " and the perror form of the path
//   a line starts with neither LF nor 'S'  "%s: bad file format\n"
//   a byte count that is not hexadecimal, smaller than the address bytes + 1, or whose
//   address and data digits run past the characters read    "%s: bad record: %s\n"
//   address + data bytes above 0x1FFFF     "%s: address too large: %s\n"
std::uint32_t read_srec(const char *path, flash_image_t &image);

// What read_srec does between opening and closing: reads `file`, already open, up to its end
// or its first S7/S8/S9 record; `path` names it in the messages. The caller owns the stream
// and closes it, whichever way reading ends; a read error looks like the end of the file
// here, and close_input tells the two apart.
std::uint32_t read_srec_stream(std::FILE *file, const char *path, flash_image_t &image);
