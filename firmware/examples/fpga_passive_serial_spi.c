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
 * takes 16 cycles, 1 us at 16 MHz. The firmware writes a byte to SPDR and goes on with the
 * next while it shifts; it waits for SPIF only in front of the next write to SPDR. The library
 * decodes a chunk at a time, so the next chunk is decoded while the last byte of the one before
 * is still shifting out: a call for each byte would cost more than the 16 cycles the byte
 * takes. The clocks behind the data are bytes of zeros, 8 DCLK edges each, CONF_DONE being
 * looked at between them.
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
#define CHUNK 255
/* Master, mode 0 (CPOL 0, CPHA 0), LSB first, f/4 (SPR1:0 = 0), doubled by SPI2X below.
 * The runner's tests build the example with others, which the FPGA must not accept. */
#ifndef SPI_CONTROL
#define SPI_CONTROL (_BV(SPE) | _BV(DORD) | _BV(MSTR))
#endif

static uint8_t chunk[CHUNK];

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

/* The bytes, each written once the one before has gone out; 0 once CONF_DONE is high, with
 * the rest not sent. A byte is already shifting when this is called (the first of the data,
 * or the last of the chunk before), so CONF_DONE, looked at in front of each write, is seen
 * one byte late at most: 8 clocks the device takes as the first of its initialisation. In
 * assembly, as the C loop polls SPIF out of step with the 16 cycles a byte takes and writes
 * every byte 4 cycles late: here the loop takes 10 cycles from one write to the first look at
 * SPIF, and each look 3 more, so that a look falls on the cycle SPIF rises. */
static uint8_t send(const uint8_t *bytes, uint8_t count)
{
    if (count == 0)
        return 1;
    __asm__ volatile("1:  ld   __tmp_reg__, X+\n"
                     "    sbic %[pin], %[done]\n"
                     "    rjmp 3f\n"
                     "    nop\n"
                     "    nop\n"
                     "2:  sbis %[spsr], %[spif]\n"
                     "    rjmp 2b\n"
                     "    out  %[spdr], __tmp_reg__\n"
                     "    dec  %[count]\n"
                     "    brne 1b\n"
                     "3:\n"
                     : [count] "+r"(count), "+x"(bytes)
                     : [spsr] "I"(_SFR_IO_ADDR(SPSR)), [spif] "I"(SPIF),
                       [spdr] "I"(_SFR_IO_ADDR(SPDR)), [pin] "I"(_SFR_IO_ADDR(CONTROL_IN)),
                       [done] "I"(CONF_DONE_PIN)
                     : "memory");
    return count == 0;
}

/* 8 clocks with DATA0 low. */
static void clock_byte(void)
{
    spi_wait();
    SPDR = 0;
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
    uint8_t count = zdata_read(&reader, chunk, CHUNK);
    if (count != 0) {   /* none only where the block's stream lies past the end of flash */
        SPDR = chunk[0];
        if (send(chunk + 1, count - 1))
            while (!input_high(CONF_DONE_PIN) &&
                   (count = zdata_read(&reader, chunk, CHUNK)) != 0 && send(chunk, count)) {
            }
    }

    for (uint8_t k = 0; k < DONE_WAIT_CLOCKS / 8 && !input_high(CONF_DONE_PIN); ++k)
        clock_byte();
    spi_wait();
    if (!input_high(CONF_DONE_PIN) || !input_high(NSTATUS_PIN))
        return 0;
    for (uint8_t k = 0; k < (INIT_CLOCKS + 7) / 8; ++k)
        clock_byte();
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
