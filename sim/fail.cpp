#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void die(int status, const char *format, ...)
{
    std::fflush(stdout);
    std::fputs("zarvik-sim: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::exit(status);
}
