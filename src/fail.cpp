#include "fail.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>


namespace {

bool exit_handler_running = false;
bool line_open = false;
int status_at_end = 0;
std::array<char, 256> first_error{};
std::array<char, 256> last_warning{};

// The first line of `text` into `line`, without the newlines and spaces before it.
void keep_first_line(std::array<char, 256> &line, const char *text)
{
    text += std::strspn(text, "\n ");
    const std::size_t length = std::min(std::strcspn(text, "\n"), line.size() - 1);
    std::memcpy(line.data(), text, length);
    line[length] = '\0';
}

void keep_message(std::array<char, 256> &line, const char *format, va_list args)
{
    std::array<char, 256> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    keep_first_line(line, text.data());
}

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
    if (first_error[0] == '\0')
        keep_message(first_error, format, args);
    va_end(args);
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    end_process(status);
}

void end_process(int status)
{
    note_status(status);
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
    keep_message(last_warning, format, args);
    va_end(args);
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void note_error(const char *text)
{
    if (first_error[0] == '\0')
        keep_first_line(first_error, text);
}

void note_status(int status)
{
    status_at_end = status;
}

int process_status()
{
    return status_at_end;
}

const char *first_error_line()
{
    return first_error.data();
}

const char *last_warning_line()
{
    return last_warning.data();
}

void print_error(std::FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (first_error[0] == '\0')
        keep_message(first_error, format, args);
    va_end(args);
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}
