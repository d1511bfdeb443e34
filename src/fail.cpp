#include "fail.h"

#include <cstdarg>
#include <cstdlib>

void die(int status, std::FILE *stream, const char *format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::exit(status);
}
