#include "run/run.h"

#include <fcntl.h>
#include <unistd.h>

// A descriptor 0, 1 or 2 closed by the caller would be the next one open() hands out: the
// serial port would get it, and every line printed would go to the programmer.
static void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd)
            close(null_fd);
    }
}

int main(int argc, char **argv)
{
    fill_standard_descriptors();
    return run_zarvik(argc, argv);
}
