/* Configures an Altera FPGA in passive-serial mode from the TTF block "main" that zarvik
 * programmed into this ATmega128's flash, shifting the data out through the SPI: DCLK is SCK,
 * DATA0 is MOSI.
 *
 * The sequence is that of fpga_passive_serial.c, which drives the same FPGA from any two port
 * pins: pull nCONFIG low for T_CONFIG_US, release it, wait for nSTATUS to rise (at most
 * T_STATUS_MAX_US), then send the bytes least significant bit first until CONF_DONE is high
 * or the block has been read (it ends at the end of flash at the latest); then DCLK keeps
 * running until CONF_DONE rises (at most DONE_WAIT_CLOCKS clocks) and for at least
 * INIT_CLOCKS more. When CONF_DONE stays low, or nSTATUS does not rise, the whole sequence is
 * tried once more; when that fails as well, the STATUS pin goes high. When there is nothing
 * to send (erased flash, an empty block) the STATUS pin goes high at once, before nCONFIG is
 * touched. Either way the firmware then stops (interrupts off, sleep).
 *
 * The SPI runs as master in mode 0 (SCK idles low, MOSI set up before each rising edge, as
 * passive serial takes DATA0), least significant bit first (DORD) and at f/2 (SPI2X): a byte
 * takes 16 cycles, 1 us at 16 MHz. The library's zdata_send_spi writes each byte to SPDR
 * once SPIF says the one before has gone out and reads the next while one shifts, so that
 * reading and shifting overlap; it looks at CONF_DONE just behind each write, with every byte
 * before it gone out, and so stops one byte after the one CONF_DONE rose with at most: 8
 * clocks the device takes as the first of its initialisation. The clocks behind the data are
 * bytes of zeros, 8 DCLK edges each, CONF_DONE being looked at between them.
 *
 * Build with -DZDATA_PLAIN for data programmed with zarvik -n. The SPI pins are fixed by the
 * chip; SS must be an output, or a low level on it would take the SPI out of master mode.
 */
#include <avr/io.h>
#include <avr/interrupt.h>
#include <avr/sleep.h>
#include <util/delay.h>

#include "zarvik_data.h"

/* The SPI's pins on the ATmega128: SCK is DCLK, MOSI is DATA0. */
#define SPI_PORT PORTB
#define SPI_DDR DDRB
#define SS_PIN PB0
#define DCLK_PIN PB1       /* SCK */
#define DATA0_PIN PB2      /* MOSI */
#define CONTROL_PORT PORTD
#define CONTROL_DDR DDRD
#define CONTROL_IN PIND
#define NCONFIG_PIN PD4
/* Inputs from the FPGA, open-drain with pull-ups on the board. */
#define NSTATUS_PIN PD5
#define CONF_DONE_PIN PD6
/* High once configuration has failed twice, or at once when there is nothing to send. */
#define STATUS_PORT PORTD
#define STATUS_PIN PD7

#define T_CONFIG_US 40        /* nCONFIG low pulse; longer than any family's minimum */
#define T_STATUS_MAX_US 1000  /* nCONFIG high to nSTATUS high, with margin */
#define T_STATUS_TO_CLOCK_US 5
#define DONE_WAIT_CLOCKS 1000
#define INIT_CLOCKS 300
#define ATTEMPTS 2
/* Master, mode 0 (CPOL 0, CPHA 0), LSB first, f/4 (SPR1:0 = 0), doubled by SPI2X below.
 * The runner's tests build the example with others, which the FPGA must not accept. */
#ifndef SPI_CONTROL
#define SPI_CONTROL (_BV(SPE) | _BV(DORD) | _BV(MSTR))
#endif

static uint8_t input_high(uint8_t pin)
{
    return (CONTROL_IN >> pin) & 1;
}

/* Reading SPSR with SPIF set, then writing SPDR, clears SPIF for the next byte. */
static void spi_wait(void)
{
    while (!(SPSR & _BV(SPIF))) {
    }
}

/* 8 clocks with DATA0 low, behind the byte still shifting, if there is one. */
static void clock_byte(uint8_t *shifting)
{
    if (*shifting)
        spi_wait();
    SPDR = 0;
    *shifting = 1;
}

/* One attempt, reading the block from `opened`, a reader fresh from zdata_open: a copy of it
 * starts the block anew, so the block is checked and opened once for every attempt. */
static uint8_t configure(const zdata_reader_t *opened)
{
    CONTROL_PORT &= (uint8_t)~_BV(NCONFIG_PIN);
    _delay_us(T_CONFIG_US);
    CONTROL_PORT |= _BV(NCONFIG_PIN);
    uint16_t waited = 0;
    while (!input_high(NSTATUS_PIN)) {
        if (++waited > T_STATUS_MAX_US)
            return 0;
        _delay_us(1);
    }
    _delay_us(T_STATUS_TO_CLOCK_US);

    zdata_reader_t reader = *opened;
    /* Nothing sent only where the block's stream lies past the end of flash. */
    uint8_t shifting = zdata_send_spi(&reader, &CONTROL_IN, _BV(CONF_DONE_PIN)) != 0;

    for (uint8_t k = 0; k < DONE_WAIT_CLOCKS / 8 && !input_high(CONF_DONE_PIN); ++k)
        clock_byte(&shifting);
    if (shifting)
        spi_wait();
    if (!input_high(CONF_DONE_PIN) || !input_high(NSTATUS_PIN))
        return 0;
    for (uint8_t k = 0; k < (INIT_CLOCKS + 7) / 8; ++k)
        clock_byte(&shifting);
    spi_wait();
    return 1;
}

int main(void)
{
    SPI_PORT = 0;
    SPI_DDR = _BV(SS_PIN) | _BV(DCLK_PIN) | _BV(DATA0_PIN);
    SPCR = SPI_CONTROL;
    SPSR = _BV(SPI2X);   /* f/2: 16 cycles a byte */
    CONTROL_PORT = _BV(NCONFIG_PIN);
    CONTROL_DDR = _BV(NCONFIG_PIN) | _BV(STATUS_PIN);

    zdata_reader_t opened;
    uint8_t done = 0;
    if (zdata_open(&opened, zdata_main(ZDATA_REGION)) != 0)
        for (uint8_t attempt = 0; attempt < ATTEMPTS && !done; ++attempt)
            done = configure(&opened);
    if (!done)
        STATUS_PORT |= _BV(STATUS_PIN);

    cli();
    sleep_enable();
    for (;;)
        sleep_cpu();
}
