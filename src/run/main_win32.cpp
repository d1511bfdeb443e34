#include <cstdio>

#include <fcntl.h>
#include <io.h>

#include "run/run.h"

int main(int argc, char **argv)
{
    // Byte for byte what the Linux build writes: no carriage return before each newline.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return run_zarvik(argc, argv);
}
