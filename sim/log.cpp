#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "clock.h"
#include "fail.h"
#include "wire.h"

namespace {

void stamp(sim_log &log)
{
    long long us = (clock_now_ns() - log.start_ns) / ns_per_us;
    std::fprintf(log.file, "%lld ", us);
}

void hex(sim_log &log, std::span<const std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::fprintf(log.file, i == 0 ? "%02x" : " %02x", bytes[i]);
}

}  // namespace

void log_open(sim_log &log, const char *path, std::int64_t start_ns)
{
    log.file = std::fopen(path, "w");
    if (log.file == nullptr)
        die(exit_failure, "%s: cannot open the log: %s\n", path, std::strerror(errno));
    log.start_ns = start_ns;
}

void log_frame(sim_log &log, std::string_view direction, std::uint8_t sequence,
               std::span<const std::uint8_t> body, std::string_view note)
{
    if (log.file == nullptr)
        return;
    stamp(log);
    std::fprintf(log.file, "%.*s seq=%u ", static_cast<int>(direction.size()), direction.data(),
                 sequence);
    hex(log, body);
    const char *name = body.empty() ? nullptr : command_name(body[0]);
    std::fprintf(log.file, " %s", name != nullptr ? name : "unknown");
    if (!note.empty())
        std::fprintf(log.file, " %.*s", static_cast<int>(note.size()), note.data());
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_garbage(sim_log &log, std::span<const std::uint8_t> bytes)
{
    if (log.file == nullptr || bytes.empty())
        return;
    stamp(log);
    std::fputs("host->sim garbage ", log.file);
    hex(log, bytes);
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_event(sim_log &log, const char *format, ...)
{
    if (log.file == nullptr)
        return;
    stamp(log);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(log.file, format, arguments);
    va_end(arguments);
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_close(sim_log &log)
{
    if (log.file != nullptr)
        std::fclose(log.file);
    log.file = nullptr;
}
