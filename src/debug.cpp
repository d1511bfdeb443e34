/*
 * Defines the shared verbosity level, which is 0 at program start.
 */
#include "debug.h"

int debug = 0;
