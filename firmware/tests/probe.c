/* Test firmware for the library: runs the commands that a test placed in flash at
 * PROBE_COMMANDS and reports through the runner's probe ports (zarvik-target-runner --probe):
 * every result byte is written to PORTC, and PORTA gets a write just before and just after a
 * timed read, so that the runner prints the cycle of each.
 *
 * A command is 12 bytes: the operation, a chunk size, a stop count (16-bit little-endian), an
 * address (32-bit little-endian) and a four-character id. Numbers are reported little-endian.
 *   PROBE_END          stop
 *   PROBE_READ_BYTES   open the block at address, report its length, then every byte through
 *                      zdata_read_byte, then one more zdata_read_byte (behind the end)
 *   PROBE_READ_BULK    the same through zdata_read with the chunk size, then one more
 *                      zdata_read's count (behind the end)
 *   PROBE_READ_VARIED  the same with the chunk size going up by one for every read, from
 *                      the command's chunk size, through 255 and on from 1
 *   PROBE_FIND         report zdata_find(address, id)
 *   PROBE_MAIN         report zdata_main(address)
 *   PROBE_TIME_BYTES   open the block, mark, read it all through zdata_read_byte, mark, report
 *                      the xor of its bytes
 *   PROBE_TIME_BULK    open the block, mark, read it all through zdata_read with the chunk
 *                      size, mark, report the buffer's first byte
 *   PROBE_TIME_COPY    open the block for its length, mark, copy that many bytes from behind
 *                      its 2-byte length into the buffer, a chunk at a time, with the plainest
 *                      far-read loop (ELPM Z+, ST X+), mark, report the buffer's first byte:
 *                      the floor a reader of plain data is measured against
 *   PROBE_TIME_COPY_UNROLLED  the same with the loop unrolled eight times
 *   PROBE_SPI          SPCR = the chunk byte, SPSR = the address's low byte; mark, write SPDR,
 *                      read SPSR, write SPDR again (during the transfer), read SPSR, wait for
 *                      SPIF, mark, read SPSR, read SPDR, read SPSR, wait 20 us, read SPSR:
 *                      reports the five SPSR values
 *   PROBE_SPI_INTERRUPT  the same SPCR and SPSR with SPIE: write SPDR with interrupts on,
 *                      wait for the handler (at most 100 us), report the handler's count and
 *                      SPSR
 *   PROBE_SEND_SPI     open the block, report its length and the first `chunk` bytes through
 *                      zdata_read; the SPI as master, mode 0, LSB first, f/2; the runner's stop
 *                      input PD6 armed to rise after the stop count of SPI bytes (PORTE);
 *                      zdata_send_spi with PD6 as the stop input, its count (32 bits); the
 *                      rest of the block through zdata_read in chunks of 64, then one more
 *                      count (behind the end)
 */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <util/delay.h>

#include "zarvik_data.h"

#define PROBE_COMMANDS 0x3000UL
#define PROBE_COMMAND_SIZE 12

enum {
    PROBE_END,
    PROBE_READ_BYTES,
    PROBE_READ_BULK,
    PROBE_FIND,
    PROBE_MAIN,
    PROBE_TIME_BYTES,
    PROBE_TIME_BULK,
    PROBE_TIME_COPY,
    PROBE_TIME_COPY_UNROLLED,
    PROBE_SPI,
    PROBE_SPI_INTERRUPT,
    PROBE_READ_VARIED,
    PROBE_SEND_SPI
};

static volatile uint8_t spi_interrupts;

ISR(SPI_STC_vect)
{
    ++spi_interrupts;
}

static uint8_t buffer[255];

static void report_u32(uint32_t value)
{
    for (uint8_t k = 0; k < 4; ++k) {
        PORTC = (uint8_t)value;
        value >>= 8;
    }
}

static uint32_t command_u32(uint32_t at)
{
    uint32_t value = 0;
    for (uint8_t k = 4; k-- > 0;)
        value = value << 8 | pgm_read_byte_far(at + k);
    return value;
}

/* The far-read copy: `length` bytes from `at` on, `chunk` at a time (a multiple of 8 for the
 * unrolled loop, which leaves a shorter last chunk to the rolled one). */
static void copy_far(uint32_t at, uint32_t length, uint8_t chunk, uint8_t unrolled)
{
    RAMPZ = (uint8_t)(at >> 16);
    uint16_t z = (uint16_t)at;
    while (length > 0) {
        uint8_t n = length < chunk ? (uint8_t)length : chunk;
        length -= n;
        uint8_t *x = buffer;
        if (unrolled && n % 8 == 0)
            __asm__ volatile("1:  elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    elpm __tmp_reg__, Z+\n    st   X+, __tmp_reg__\n"
                             "    subi %[n], 8\n"
                             "    brne 1b\n"
                             : [n] "+d"(n), "+x"(x), "+z"(z)
                             :
                             : "memory");
        else
            __asm__ volatile("1:  elpm __tmp_reg__, Z+\n"
                             "    st   X+, __tmp_reg__\n"
                             "    dec  %[n]\n"
                             "    brne 1b\n"
                             : [n] "+r"(n), "+x"(x), "+z"(z)
                             :
                             : "memory");
    }
}

static void run(uint32_t command)
{
    const uint8_t op = pgm_read_byte_far(command);
    const uint8_t chunk = pgm_read_byte_far(command + 1);
    const uint8_t stop_low = pgm_read_byte_far(command + 2);
    const uint8_t stop_high = pgm_read_byte_far(command + 3);
    const uint32_t address = command_u32(command + 4);
    char id[4];
    for (uint8_t k = 0; k < 4; ++k)
        id[k] = (char)pgm_read_byte_far(command + 8 + k);

    zdata_reader_t reader;
    uint32_t length;
    uint8_t count, sum = 0, n;
    switch (op) {
    case PROBE_READ_BYTES:
        length = zdata_open(&reader, address);
        report_u32(length);
        for (; length > 0; --length)
            PORTC = zdata_read_byte(&reader);
        PORTC = zdata_read_byte(&reader);
        break;
    case PROBE_READ_BULK:
        report_u32(zdata_open(&reader, address));
        while ((count = zdata_read(&reader, buffer, chunk)) != 0)
            for (uint8_t k = 0; k < count; ++k)
                PORTC = buffer[k];
        PORTC = zdata_read(&reader, buffer, chunk);
        break;
    case PROBE_READ_VARIED:
        report_u32(zdata_open(&reader, address));
        for (uint8_t size = chunk; (count = zdata_read(&reader, buffer, size)) != 0;) {
            for (uint8_t k = 0; k < count; ++k)
                PORTC = buffer[k];
            size = size == 255 ? 1 : size + 1;
        }
        PORTC = zdata_read(&reader, buffer, chunk);
        break;
    case PROBE_FIND:
        report_u32(zdata_find(address, id));
        break;
    case PROBE_MAIN:
        report_u32(zdata_main(address));
        break;
    case PROBE_TIME_BYTES:
        length = zdata_open(&reader, address);
        PORTA = op;
        for (; length > 0; --length)
            sum ^= zdata_read_byte(&reader);
        PORTA = op;
        PORTC = sum;
        break;
    case PROBE_TIME_BULK:
        zdata_open(&reader, address);
        PORTA = op;
        while (zdata_read(&reader, buffer, chunk) != 0) {
        }
        PORTA = op;
        PORTC = buffer[0];
        break;
    case PROBE_TIME_COPY:
    case PROBE_TIME_COPY_UNROLLED:
        length = zdata_open(&reader, address);
        PORTA = op;
        copy_far(address + 2, length, chunk, op == PROBE_TIME_COPY_UNROLLED);
        PORTA = op;
        PORTC = buffer[0];
        break;
    case PROBE_SPI:
        SPCR = chunk;
        SPSR = (uint8_t)address;
        PORTA = op;
        SPDR = 0x5A;
        PORTC = SPSR;
        SPDR = 0xA5;
        PORTC = SPSR;
        while (!(SPSR & _BV(SPIF))) {
        }
        PORTA = op;
        PORTC = SPSR;
        (void)SPDR;
        PORTC = SPSR;
        _delay_us(20);
        PORTC = SPSR;
        SPCR = 0;
        break;
    case PROBE_SEND_SPI:
        report_u32(zdata_open(&reader, address));
        for (count = zdata_read(&reader, buffer, chunk), n = 0; n < count; ++n)
            PORTC = buffer[n];
        SPCR = _BV(SPE) | _BV(DORD) | _BV(MSTR);
        SPSR = _BV(SPI2X);
        PORTE = stop_high;
        PORTE = stop_low;
        report_u32(zdata_send_spi(&reader, &PIND, _BV(PD6)));
        while ((count = zdata_read(&reader, buffer, 64)) != 0)
            for (n = 0; n < count; ++n)
                PORTC = buffer[n];
        PORTC = zdata_read(&reader, buffer, 64);
        while (!(SPSR & _BV(SPIF))) {   /* the last byte out, if one is shifting */
            if (++n == 0)
                break;
        }
        SPCR = 0;
        break;
    case PROBE_SPI_INTERRUPT:
        SPCR = chunk | _BV(SPIE);
        SPSR = (uint8_t)address;
        spi_interrupts = 0;
        sei();
        SPDR = 0x5A;
        for (uint8_t k = 0; k < 100 && spi_interrupts == 0; ++k)
            _delay_us(1);
        cli();
        PORTC = spi_interrupts;
        PORTC = SPSR;
        SPCR = 0;
        break;
    }
}

int main(void)
{
    for (uint32_t command = PROBE_COMMANDS; pgm_read_byte_far(command) != PROBE_END;
         command += PROBE_COMMAND_SIZE)
        run(command);
    cli();
    sleep_enable();
    for (;;)
        sleep_cpu();
}
