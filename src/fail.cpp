#include "fail.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

#include "link/platform/stop.h"

namespace {

bool exit_handler_running = false;

}  // namespace

void die_inside_exit_handler()
{
    exit_handler_running = true;
}

void die(int status, std::FILE *stream, const char *format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    if (exit_handler_running) {
        // A run that a stop ended still ends as the stop asks, its last failure reported.
        stop_end_as_requested();
        std::fflush(nullptr);
        _exit(status);
    }
    std::exit(status);
}

void warn(const char *format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
