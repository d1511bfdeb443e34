#include "fail.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

namespace {

bool exit_handler_running = false;
bool line_open = false;

// A message that begins with its own newline leaves the open line by itself.
void start_message(const char *format)
{
    if (format[0] == '\n')
        line_open = false;
    else
        end_open_line();
}

}  // namespace

void line_opened()
{
    line_open = true;
}

void line_closed()
{
    line_open = false;
}

void end_open_line()
{
    if (!line_open)
        return;
    line_open = false;
    std::putchar('\n');
}

void die_inside_exit_handler()
{
    exit_handler_running = true;
}

void die(int status, std::FILE *stream, const char *format, ...)
{
    start_message(format);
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
        std::fflush(nullptr);
        _exit(status);
    }
    std::exit(status);
}

void warn(const char *format, ...)
{
    start_message(format);
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
