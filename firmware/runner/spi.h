/* The runner's own SPI in place of simavr's, which ends every byte after a fixed 100 us: SPDR,
 * SPSR and SPCR as the data sheet gives them, each byte shifted out to the FPGA. */
#ifndef RUNNER_SPI_H
#define RUNNER_SPI_H

#include "board.h"

/* Replaces simavr's handlers of the SPI registers with the runner's. */
void spi_take_over(board_t *board);

/* 1 while the SPI is enabled as master: SCK and MOSI are then its own. */
int spi_master(const avr_t *avr);

#endif
