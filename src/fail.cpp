/*
 * Prints failures and warnings, flushing stdout first so that the streams keep their order, and
 * ends the process in the way a one-way flag selects.
 */
#include "fail.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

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
    end_process(status);
}

void end_process(int status)
{
    if (exit_handler_running) {
        // _exit does not flush stdio buffers, so pending output would be lost without this.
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
