/* Configures an Altera FPGA in passive-serial mode from the TTF block "main" that zarvik
 * programmed into this ATmega128's flash.
 *
 * The sequence: pull nCONFIG low for T_CONFIG_US, release it, wait for nSTATUS to rise (at most
 * T_STATUS_MAX_US), then shift every byte out on DATA0, least significant bit first, with one
 * rising edge of DCLK per bit; DATA0 changes while DCLK is low, so it is stable before the
 * edge. The data stops as soon as CONF_DONE is high (the device has all it needs, whatever
 * the block's length says) or the block has been read (it ends at the end of flash at the
 * latest, so a corrupt length cannot make the load run on); then DCLK keeps running until
 * CONF_DONE rises (at most DONE_WAIT_CLOCKS clocks) and for INIT_CLOCKS more, which take the
 * device into user mode. When CONF_DONE stays low, or nSTATUS does not rise, the whole
 * sequence is tried once more; when that fails as well, the STATUS pin goes high. When there is nothing to send (the data region reads as
 * erased flash, or the block is empty) the STATUS pin goes high at once, before nCONFIG is
 * touched: a board whose data was never programmed must not be clocked for nothing. Either
 * way the firmware then stops (interrupts off, sleep).
 *
 * Build with -DZDATA_PLAIN for data programmed with zarvik -n. FPGA_PORT belongs to DCLK and
 * DATA0: it is written whole, so its other pins must not be in use. Shifting a byte out takes
 * about 80 cycles here; where the FPGA can be wired to the SPI pins, fpga_passive_serial_spi.c
 * does it in 16 while it goes on with the next.
 */
#include <avr/io.h>
#include <avr/interrupt.h>
#include <avr/sleep.h>
#include <util/delay.h>

#include "zarvik_data.h"

/* Outputs to the FPGA: DATA0 and DCLK, and nCONFIG. */
#define FPGA_PORT PORTB
#define FPGA_DDR DDRB
#define DATA0_PIN PB0      /* bit 0, so that a byte's lowest bit is its value on the port */
#define DCLK_PIN PB1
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
#define CHUNK 64

static uint8_t chunk[CHUNK];

static uint8_t input_high(uint8_t pin)
{
    return (CONTROL_IN >> pin) & 1;
}

static void clock_pulse(void)
{
    FPGA_PORT |= _BV(DCLK_PIN);
    FPGA_PORT &= (uint8_t)~_BV(DCLK_PIN);
}

/* 0 once CONF_DONE is high: the rest is not sent. */
static uint8_t send(const uint8_t *bytes, uint8_t count)
{
    uint8_t k = 0;
    for (; k < count && !input_high(CONF_DONE_PIN); ++k) {
        uint8_t value = bytes[k];
        for (uint8_t bit = 0; bit < 8; ++bit) {
            FPGA_PORT = value & _BV(DATA0_PIN);   /* DCLK low, DATA0 the next bit */
            FPGA_PORT = (value & _BV(DATA0_PIN)) | _BV(DCLK_PIN);
            value >>= 1;
        }
    }
    FPGA_PORT = 0;
    return k == count;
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
    uint8_t count;
    while (!input_high(CONF_DONE_PIN) && (count = zdata_read(&reader, chunk, CHUNK)) != 0 &&
           send(chunk, count)) {
    }

    for (uint16_t k = 0; k < DONE_WAIT_CLOCKS && !input_high(CONF_DONE_PIN); ++k)
        clock_pulse();
    if (!input_high(CONF_DONE_PIN) || !input_high(NSTATUS_PIN))
        return 0;
    for (uint16_t k = 0; k < INIT_CLOCKS; ++k)
        clock_pulse();
    return 1;
}

int main(void)
{
    FPGA_PORT = 0;
    FPGA_DDR = _BV(DATA0_PIN) | _BV(DCLK_PIN);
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
