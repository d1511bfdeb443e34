/*
 * Writes the sim's log as text, one whole line for each call that records something. Such a call
 * returns at once when no file is open, so callers need no check of their own; otherwise it stamps
 * the time, adds its text and a newline, and flushes. log_open has to come first, since it sets
 * both the file and the start time that the stamps count from.
 */
#include "log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "clock.h"
#include "fail.h"
#include "wire.h"

namespace {

// Whole microseconds, the rest cut off: 1 234 567 ns after the start is printed as 1234.
void stamp(sim_log_t &log, std::int64_t at_ns)
{
    long long us = (at_ns - log.start_ns) / ns_per_us;
    std::fprintf(log.file, "%lld ", us);
}

// Uses up `arguments`; the caller that did va_start also does va_end.
void event(sim_log_t &log, std::int64_t at_ns, const char *format, va_list arguments)
{
    if (log.file == nullptr)
        return;
    stamp(log, at_ns);
    std::vfprintf(log.file, format, arguments);
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

// Bytes as "1b 01 00", written in pieces of a buffer rather than a printf call per byte: a
// paced run logs some 70 000 bytes, and the sim's CPU time counts in a many-boards run.
void hex(sim_log_t &log, std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Three characters a byte, so 128 bytes a piece: 200 bytes go out as 128 and then 72.
    std::array<char, 3 * 128> text{};
    std::size_t skip = 1;   // no space before the first byte
    while (!bytes.empty()) {
        std::size_t count = std::min(bytes.size(), text.size() / 3);
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            text[at++] = ' ';
            text[at++] = digits[bytes[i] >> 4];
            text[at++] = digits[bytes[i] & 0x0F];
        }
        std::fwrite(text.data() + skip, 1, at - skip, log.file);
        // Later pieces keep their leading space, which parts them from the piece before.
        skip = 0;
        bytes = bytes.subspan(count);
    }
}

}  // namespace

void log_open(sim_log_t &log, const char *path, std::int64_t start_ns)
{
    log.file = std::fopen(path, "w");
    if (log.file == nullptr)
        die(exit_failure, "%s: cannot open the log: %s\n", path, std::strerror(errno));
    log.start_ns = start_ns;
}

void log_frame(sim_log_t &log, std::int64_t at_ns, std::string_view direction,
               std::uint8_t sequence, std::span<const std::uint8_t> body, std::string_view note)
{
    if (log.file == nullptr)
        return;
    stamp(log, at_ns);
    // A string_view need not end in a null character, so its length is passed as the precision.
    std::fprintf(log.file, "%.*s seq=%u ", static_cast<int>(direction.size()), direction.data(),
                 sequence);
    hex(log, body);
    // An empty body has no command byte to look up and is logged as "unknown", like an id without
    // a name.
    const char *name = body.empty() ? nullptr : command_name(body[0]);
    std::fprintf(log.file, " %s", name != nullptr ? name : "unknown");
    if (!note.empty())
        std::fprintf(log.file, " %.*s", static_cast<int>(note.size()), note.data());
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_garbage(sim_log_t &log, std::span<const std::uint8_t> bytes)
{
    if (log.file == nullptr || bytes.empty())
        return;
    stamp(log, clock_now_ns());
    std::fputs("host->sim garbage ", log.file);
    hex(log, bytes);
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_event(sim_log_t &log, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    event(log, clock_now_ns(), format, arguments);
    va_end(arguments);
}

void log_event_at(sim_log_t &log, std::int64_t at_ns, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    event(log, at_ns, format, arguments);
    va_end(arguments);
}

void log_close(sim_log_t &log)
{
    if (log.file != nullptr)
        std::fclose(log.file);
    // With the file null, later log calls do nothing and a second close is harmless.
    log.file = nullptr;
}
