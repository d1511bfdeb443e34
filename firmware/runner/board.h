/* The simulated board of zarvik-target-runner: the ATmega128's registers it watches, the
 * examples' wiring, and the state shared by the FPGA model, the SPI and the command line. */
#ifndef RUNNER_BOARD_H
#define RUNNER_BOARD_H

#include <stdint.h>
#include <stdio.h>

#include <simavr/sim_avr.h>
#include <simavr/sim_irq.h>

#define FLASH_SIZE 131072u
#define CLOCK_HZ 16000000u
/* Where the example firmware looks for its data. */
#define DATA_REGION 0x14000u

/* ATmega128 registers, data-space addresses. */
#define REG_PORTA 0x3B
#define REG_PORTB 0x38
#define REG_DDRB 0x37
#define REG_PORTC 0x35
#define REG_PORTE 0x23
#define REG_PORTD 0x32
#define REG_DDRD 0x31
#define REG_SPCR 0x2D
#define REG_SPSR 0x2E
#define REG_SPDR 0x2F

/* SPCR and SPSR bits. */
#define SPCR_SPIE 0x80
#define SPCR_SPE 0x40
#define SPCR_DORD 0x20
#define SPCR_MSTR 0x10
#define SPCR_CPOL 0x08
#define SPCR_CPHA 0x04
#define SPCR_SPR 0x03
#define SPSR_SPIF 0x80
#define SPSR_WCOL 0x40
#define SPSR_SPI2X 0x01

/* The example's wiring: DATA0 PB0, DCLK PB1; nCONFIG PD4 (pulled up on the board), nSTATUS
 * PD5, CONF_DONE PD6 (open-drain outputs of the FPGA); the STATUS pin PD7. */
#define DATA0_BIT 0x01
#define DCLK_BIT 0x02
#define MOSI_BIT 0x04
#define NCONFIG_BIT 0x10
#define NSTATUS_PIN 5
#define CONF_DONE_PIN 6
#define STATUS_BIT 0x80

enum fpga_phase { FPGA_RESET, FPGA_WAIT_STATUS, FPGA_RECEIVE, FPGA_INIT, FPGA_USER };

typedef struct {
    avr_int_vector_t *vector;    /* simavr's SPI vector: SPIF and the interrupt */
    uint8_t busy;                /* a byte is being shifted */
    uint8_t shifting;            /* that byte */
    uint8_t mosi;                /* the level MOSI was left at */
    uint8_t armed;               /* SPIF and WCOL as SPSR was last read: an SPDR access clears
                                    them */
    avr_cycle_count_t started;   /* the write to SPDR that began the transfer */
    avr_cycle_count_t period;    /* SCK period in cycles */
} spi_t;

typedef struct {
    avr_t *avr;
    uint32_t length;             /* bytes to receive before CONF_DONE rises */
    uint8_t *received;           /* bytes of the current attempt */
    uint32_t count;
    uint8_t shift, bits;         /* the byte being received, LSB first */
    uint32_t init_clocks;        /* DCLK edges since CONF_DONE rose, in this attempt */
    enum fpga_phase phase;
    avr_cycle_count_t since;     /* nCONFIG fell (RESET); nSTATUS is due (WAIT_STATUS); or it
                                    rose (RECEIVE) */
    uint8_t ncfg, dclk, data0;   /* levels the FPGA sees */
    uint8_t status_high;         /* the firmware's STATUS pin */
    uint32_t attempts;           /* nCONFIG pulses begun by the firmware */
    const char *fault;           /* the first broken rule, if any */
    FILE *probe_out;             /* --probe: bytes written to PORTC */
    uint16_t stop_after;         /* --probe: SPI bytes still to go before the stop input PD6
                                    rises; 0 for none */
    uint8_t stop_last;           /* --probe: the last byte written to PORTE */
    spi_t spi;
} board_t;

/* Remembers the first rule the firmware broke. */
void board_broken(board_t *board, const char *rule);

#endif
