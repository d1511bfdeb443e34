// Replaces src/fail.cpp in the fuzz build (see fuzz_exit.h).
#include <array>
#include <cstdarg>
#include <cstdio>

#include "fail.h"
#include "fuzz_exit.h"

// Nothing here runs inside an exit handler.
void die_inside_exit_handler() {}

void die(int status, std::FILE *, const char *format, ...)
{
    // Formatting the message still runs every argument through the sanitizers.
    fuzz_exit exit{status, {}};
    va_list args;
    va_start(args, format);
    std::vsnprintf(exit.message.data(), exit.message.size(), format, args);
    va_end(args);
    throw exit;
}

// Formatted, so that the sanitizers see the arguments, but not printed: a fuzzer's output
// would drown in them.
void warn(const char *format, ...)
{
    std::array<char, 512> message{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
}

void end_process(int status)
{
    throw fuzz_exit{status, {}};
}

// Nothing is printed, so no line is ever left open.
void line_opened() {}
void line_closed() {}
void end_open_line() {}
