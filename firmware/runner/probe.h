/* --probe: the ports through which test firmware reports. Every write to PORTC is a byte for
 * OUT; every write to PORTA prints "mark VALUE CYCLE" on stdout. */
#ifndef RUNNER_PROBE_H
#define RUNNER_PROBE_H

#include "board.h"

void probe_attach(board_t *board, FILE *out);

#endif
