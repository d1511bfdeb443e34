/* --probe: the ports through which test firmware reports. Every write to PORTC is a byte for
 * OUT; every write to PORTA prints "mark VALUE CYCLE" on stdout; every byte the SPI shifts out
 * prints "spi VALUE". The stop input PD6 (the examples' CONF_DONE pin) is low until the SPI
 * has shifted the number the last two writes to PORTE give (high byte first; each write arms
 * it anew; 0 for never), then high. */
#ifndef RUNNER_PROBE_H
#define RUNNER_PROBE_H

#include "board.h"

#define STOP_PIN CONF_DONE_PIN

void probe_attach(board_t *board, FILE *out);

/* A byte the SPI has shifted out, in probe mode. */
void probe_spi_byte(board_t *board, uint8_t value);

#endif
