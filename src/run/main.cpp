#include "run/run.h"

int main(int argc, char **argv)
{
    return run_zarvik(argc, argv);
}
