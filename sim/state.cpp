/*
 * Saves the simulated chip, its counters and the line settings as three files, and reads memory
 * images for the start. Each file written goes through the same steps: open_temporary, the writes,
 * then finish, which checks them and puts the file in place. The files are replaced one by one
 * with state.txt last, so the set as a whole does not change in one step. Any failure ends the
 * process through die, so callers have no error to handle.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fail.h"

namespace {

// The caller gets an open stream and must pass it to finish, which closes it. A temporary left by
// an earlier run is cut to nothing by the "wb" mode.
std::FILE *open_temporary(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        die(exit_failure, "%s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    return file;
}

// Closes the stream and moves the file into place if all went well; on a failed write the old file
// stays as it was.
void finish(std::FILE *file, const std::string &temporary, const std::string &path)
{
    // Asked before fclose, after which the stream may no longer be used. The error flag stays set
    // once a write has failed, so this one test covers all the writes before it.
    bool ok = std::ferror(file) == 0;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here first.
    if (std::fclose(file) != 0 || !ok)
        die(exit_failure, "%s: cannot write: %s\n", temporary.c_str(), std::strerror(errno));
    // The temporary lies in the same folder, so the rename stays within one file system and
    // replaces an older file in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        die(exit_failure, "%s: cannot rename: %s\n", path.c_str(), std::strerror(errno));
}

void write_binary(const std::string &path, std::span<const std::uint8_t> bytes)
{
    std::string temporary = path + ".tmp";
    std::FILE *file = open_temporary(temporary);
    // The count returned is not needed, because a short write sets the error flag that finish
    // looks at.
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    finish(file, temporary, path);
}

}  // namespace

// The folder must exist already, and the target should be settled beforehand: a fuse or lock write
// still in progress is not completed here.
void state_write(const std::string &dir, const programmer_t &programmer,
                 const line_counters_t &counters, const line_records_t &lines)
{
    const target_t &target = programmer.target;
    write_binary(dir + "/flash.bin", target.flash);
    write_binary(dir + "/eeprom.bin", target.eeprom);

    std::string path = dir + "/state.txt";
    std::string temporary = path + ".tmp";
    std::FILE *file = open_temporary(temporary);
    const auto &signature = target.config.signature;
    // Two digits per byte with leading zeros, so the bytes 1, 2 and 10 come out as 01020a.
    std::fprintf(file, "signature=%02x%02x%02x\n", signature[0], signature[1], signature[2]);
    std::fprintf(file, "fuse_extended=%02x\n", target.fuse_extended);
    std::fprintf(file, "fuse_high=%02x\n", target.fuse_high);
    std::fprintf(file, "fuse_low=%02x\n", target.fuse_low);
    std::fprintf(file, "lock=%02x\n", target.lock);
    std::fprintf(file, "flash_size=%u\n", target.config.flash_size);
    std::fprintf(file, "page_size=%u\n", target.config.page_size);
    std::fprintf(file, "eeprom_size=%u\n", target.config.eeprom_size);
    std::fprintf(file, "programmer=%s\n", programmer.avrisp ? "AVRISP_2" : "STK500_2");
    std::fprintf(file, "in_progmode=%d\n", programmer.in_progmode ? 1 : 0);
    std::fprintf(file, "sck_duration=%02x\n", programmer.parameters[PARAM_SCK_DURATION]);
    // The casts match %llu exactly; on 64-bit Linux std::uint64_t is unsigned long, a different
    // type to the format check.
    std::fprintf(file, "runs=%llu\n", static_cast<unsigned long long>(counters.runs));
    std::fprintf(file, "frames=%llu\n", static_cast<unsigned long long>(counters.frames));
    std::fprintf(file, "answers=%llu\n", static_cast<unsigned long long>(counters.answers));
    std::fprintf(file, "faults=%llu\n", static_cast<unsigned long long>(counters.faults));
    std::fprintf(file, "flood_bytes=%llu\n",
                 static_cast<unsigned long long>(counters.flood_bytes));
    std::fprintf(file, "checksum_errors=%llu\n",
                 static_cast<unsigned long long>(counters.checksum_errors));
    std::fprintf(file, "garbage_bytes=%llu\n",
                 static_cast<unsigned long long>(counters.garbage_bytes));
    std::fprintf(file, "dropped_headers=%llu\n",
                 static_cast<unsigned long long>(counters.dropped_headers));
    std::fprintf(file, "dropped_partial=%llu\n",
                 static_cast<unsigned long long>(counters.dropped_partial));
    std::fprintf(file, "signons=%llu\n", static_cast<unsigned long long>(programmer.signons));
    std::fprintf(file, "erases=%llu\n", static_cast<unsigned long long>(target.counters.erases));
    std::fprintf(file, "pages_written=%llu\n",
                 static_cast<unsigned long long>(target.counters.pages_written));
    std::fprintf(file, "flash_bytes_written=%llu\n",
                 static_cast<unsigned long long>(target.counters.flash_bytes_written));
    std::fprintf(file, "eeprom_bytes_written=%llu\n",
                 static_cast<unsigned long long>(target.counters.eeprom_bytes_written));
    std::fprintf(file, "fuse_writes=%llu\n",
                 static_cast<unsigned long long>(target.counters.fuse_writes));
    std::fprintf(file, "lock_writes=%llu\n",
                 static_cast<unsigned long long>(target.counters.lock_writes));
    std::fprintf(file, "instructions=%llu\n",
                 static_cast<unsigned long long>(target.counters.instructions));
    std::fprintf(file, "ignored_while_busy=%llu\n",
                 static_cast<unsigned long long>(target.counters.ignored_while_busy));
    std::fprintf(file, "line_initial=%s\n", lines.initial.c_str());
    std::fprintf(file, "line_at_signon=%s\n", lines.at_signon.c_str());
    std::fprintf(file, "line_at_close=%s\n", lines.at_close.c_str());
    // Checks all the prints above at once, none of which looks at its own result.
    finish(file, temporary, path);
}

// Returns the bytes the file holds, which may be fewer than the limit or none; nothing is padded
// here.
std::vector<std::uint8_t> state_read_image(const char *path, std::size_t limit)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        die(exit_failure, "%s: cannot open: %s\n", path, std::strerror(errno));
    // One byte more than allowed, so that an oversized file shows itself without asking for its
    // size. With a limit of 1024, a file of 1024 bytes reads as 1024 and passes, while any larger
    // one reads as 1025 and is refused.
    std::vector<std::uint8_t> image(limit + 1);
    std::size_t count = std::fread(image.data(), 1, image.size(), file);
    // A count below the buffer size is normal at the end of the file, so the error flag has to
    // tell a failed read from a short file.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        die(exit_failure, "%s: cannot read\n", path);
    if (count > limit)
        die(exit_failure, "%s: larger than the memory (%zu bytes)\n", path, limit);
    // Cuts off the spare byte and whatever the file did not fill, so the size of the result is
    // that of the file.
    image.resize(count);
    return image;
}
