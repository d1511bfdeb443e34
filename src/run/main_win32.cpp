#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>

#include "link/platform/clock.h"
#include "link/platform/stop.h"
#include "run/run.h"

int main(int argc, char **argv)
{
    // Byte for byte what the Linux build writes: no carriage return before each newline.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // First, so that its exit handler (which ends a stopped run) runs after all the others.
    stop_install();
    // Sleeps and read time-outs to the millisecond instead of the default tick of ~15.6 ms,
    // for the whole run. Registered before the run's handlers, so that it ends after the link
    // is closed.
    if (clock_begin_fine_period())
        std::atexit(clock_end_fine_period);
    return run_zarvik(argc, argv);
}
