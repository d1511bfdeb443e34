// Motorola S-record reader: loads the target's code into the flash image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "image/flash.h"

// Reads the S-record file at `path` into `image` and returns code_end: the largest end address
// (record address + data bytes) over all S1/S2/S3 records, 0 when there is none; at most
// 0x1FFFF. Bytes that no record covers keep their contents; a later record overwrites an
// earlier one. Reading stops at the first S7/S8/S9 record; other record types are skipped
// once their byte count is hexadecimal.
//
// The checksum of each data record is verified, but a record whose checksum is wrong is
// loaded all the same (hand-patched files exist): the first one gives a warning on stderr,
//   "%s:%d: checksum mismatch: found %s, computed %02X\n"   (path, line counted in LFs)
// where "found" is the record's two digits, "none" when the line ends before them, or the
// characters in their place in double quotes when they are not two hexadecimal digits; the
// others are counted, and once reading ends "%s: %d more records with wrong checksums\n"
// follows when there were any. A file without a record that carries a data byte gives the
// warning "%s: no data records\n" and returns 0.
//
// The messages quote the file's lines as shown_text shows them (input_file.h); a 0x1A that is
// the file's last byte ends it, anywhere else it is text like any other.
//
// Lines end with LF (a CR before it is dropped) and are taken in pieces of at most 255
// characters, each piece handled as a line of its own. Every failure prints one message on
// stderr and ends the process with exit_input:
//   the file can't be opened or read       "\n-- " and the perror form of the path
//   a line starts with neither LF nor 'S'  "%s: bad file format\n", followed by srec_hint()
//                                          when the file starts as Intel HEX or ELF does
//   a byte count that is not hexadecimal; in a data record, one smaller than the address
//   bytes + 1, address or data digits that are not hexadecimal or that run past the
//   characters read                        "%s: bad record: %s\n"
//   address + data bytes above 0x1FFFF     "%s: address too large: %s\n"
std::uint32_t read_srec(const char *path, flash_image_t &image);

// What read_srec does between opening and closing: reads `file`, already open, up to its end
// or its first S7/S8/S9 record; `path` names it in the messages. The caller owns the stream
// and closes it, whichever way reading ends; a read error looks like the end of the file
// here, and close_input tells the two apart.
std::uint32_t read_srec_stream(std::FILE *file, const char *path, flash_image_t &image);

// The code formats a file may hold instead of S-records, for the hint on converting it.
// srec_named_otherwise: S-records under a name of the other tools (.s19, .s28, .s37, .srec,
// .mot), which the command line refuses for want of ".sre".
enum class code_format { srec, srec_named_otherwise, intel_hex, elf, binary };

// The format a code file's name announces by its ending, case ignored: .hex and .ihx for Intel
// HEX, .elf, .bin, the S-record endings of srec_named_otherwise; srec for any other name.
code_format code_format_of_name(std::string_view path);

// How to make S-records of the file at `path`, which holds `format`: indented lines, each with
// its newline, naming `path` and a file to write that contains ".sre"; empty for srec.
std::string srec_hint(std::string_view path, code_format format);
