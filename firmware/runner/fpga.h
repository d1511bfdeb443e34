/* The FPGA in passive-serial mode on the examples' pins: nCONFIG, nSTATUS and CONF_DONE, DATA0
 * taken at each rising edge of DCLK, the timing it holds the firmware to, and user mode after
 * INIT_CLOCKS_NEEDED edges behind CONF_DONE. */
#ifndef RUNNER_FPGA_H
#define RUNNER_FPGA_H

#include "board.h"

/* DCLK edges behind CONF_DONE the device needs to enter user mode. */
#define INIT_CLOCKS_NEEDED 299u

/* Watches the firmware's writes to PORTB, DDRB and PORTD, and starts the FPGA as it comes out
 * of power-up reset (as if nCONFIG had just risen), expecting board->length bytes. */
void fpga_attach(board_t *board);

/* Raises nSTATUS once it is due; called between the simulator's steps. */
void fpga_step(board_t *board);

/* A rising edge of DCLK at cycle `now`, with DATA0 at board->data0. */
void fpga_dclk_rising(board_t *board, int data0_changed, avr_cycle_count_t now);

/* The levels on the lines after a write to PORTB, DDRB, PORTD or SPCR. */
void fpga_update_lines(board_t *board);

#endif
