#include "spi.h"

#include <stdlib.h>
#include <string.h>

#include <simavr/avr_spi.h>
#include <simavr/sim_io.h>

#include "fpga.h"
#include "probe.h"

/* Each byte reaches the FPGA as 8 DCLK edges in the order DORD gives; the FPGA takes DATA0 at
 * the rising edge with DATA0 set up before it, which is SPI mode 0 only: another mode is a
 * configuration error. */

int spi_master(const avr_t *avr)
{
    return (avr->data[REG_SPCR] & (SPCR_SPE | SPCR_MSTR)) == (SPCR_SPE | SPCR_MSTR);
}

/* An access to SPDR: clears what the last read of SPSR found set. */
static void spi_data_accessed(board_t *board)
{
    avr_t *avr = board->avr;
    if (board->spi.armed & SPSR_SPIF)
        avr_clear_interrupt(avr, board->spi.vector);
    avr->data[REG_SPSR] &= (uint8_t)~board->spi.armed;
    board->spi.armed = 0;
}

/* 1 for mode 0, the FPGA's; otherwise a configuration error. */
static int check_spi_mode(board_t *board)
{
    const uint8_t spcr = board->avr->data[REG_SPCR];
    if (!(spcr & (SPCR_CPOL | SPCR_CPHA)))
        return 1;
    static char message[160];
    snprintf(message, sizeof message,
             "SPI mode %u (CPOL %u, CPHA %u): the FPGA takes DATA0 at the rising edge of DCLK, "
             "set up before it, which is mode 0",
             (unsigned)((spcr >> 2) & 3), (unsigned)((spcr >> 3) & 1), (unsigned)((spcr >> 2) & 1));
    board_broken(board, message);
    return 0;
}

/* The end of a transfer: the byte has gone out on MOSI, one bit per SCK period, each set up
 * half a period before its rising edge (mode 0). */
static avr_cycle_count_t spi_transfer_done(struct avr_t *avr, avr_cycle_count_t when, void *param)
{
    (void)when;
    board_t *board = param;
    spi_t *spi = &board->spi;
    spi->busy = 0;
    if (board->probe_out)
        probe_spi_byte(board, spi->shifting);
    const uint8_t spcr = avr->data[REG_SPCR], ddrb = avr->data[REG_DDRB];
    if (check_spi_mode(board) && (ddrb & DCLK_BIT) && (ddrb & MOSI_BIT)) {
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned bit = (spcr & SPCR_DORD) ? k : 7 - k;
            spi->mosi = (spi->shifting >> bit) & 1;
            board->data0 = spi->mosi;
            fpga_dclk_rising(board, 0, spi->started + spi->period / 2 + k * spi->period);
        }
    }
    avr_raise_interrupt(avr, spi->vector);
    return 0;
}

static void on_spdr_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    (void)addr;
    board_t *board = param;
    spi_t *spi = &board->spi;
    spi_data_accessed(board);
    if (spi->busy) {
        avr->data[REG_SPSR] |= SPSR_WCOL;   /* the byte is lost; the transfer goes on */
        return;
    }
    /* A slave waits for a master's clock, which this board does not have. */
    if (!spi_master(avr))
        return;
    static const uint8_t dividers[4] = {4, 16, 64, 128};
    spi->period = dividers[avr->data[REG_SPCR] & SPCR_SPR];
    if (avr->data[REG_SPSR] & SPSR_SPI2X)
        spi->period /= 2;
    spi->busy = 1;
    spi->shifting = v;
    spi->started = avr->cycle;
    avr_cycle_timer_register(avr, 8 * spi->period, spi_transfer_done, board);
}

/* MISO is not connected: what comes in is the FPGA's silence. */
static uint8_t on_spdr_read(struct avr_t *avr, avr_io_addr_t addr, void *param)
{
    (void)avr;
    (void)addr;
    spi_data_accessed(param);
    return 0;
}

static uint8_t on_spsr_read(struct avr_t *avr, avr_io_addr_t addr, void *param)
{
    board_t *board = param;
    board->spi.armed = avr->data[addr] & (SPSR_SPIF | SPSR_WCOL);
    return avr->data[addr];
}

/* Only SPI2X can be written. */
static void on_spsr_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    (void)param;
    avr->data[addr] = (uint8_t)((avr->data[addr] & ~SPSR_SPI2X) | (v & SPSR_SPI2X));
}

static void on_spcr_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    board_t *board = param;
    avr->data[addr] = v;
    if (spi_master(avr))
        check_spi_mode(board);
    if (!(v & SPCR_SPE) && board->spi.busy) {
        avr_cycle_timer_cancel(avr, spi_transfer_done, board);
        board->spi.busy = 0;
    }
    /* An interrupt enabled with SPIF already set is taken at once. */
    if ((v & SPCR_SPIE) && (avr->data[REG_SPSR] & SPSR_SPIF))
        avr_raise_interrupt(avr, board->spi.vector);
    fpga_update_lines(board);
}

void spi_take_over(board_t *board)
{
    avr_t *avr = board->avr;
    for (avr_io_t *io = avr->io_port; io; io = io->next)
        if (strcmp(io->kind, "spi") == 0)
            board->spi.vector = &((avr_spi_t *)io)->spi;
    if (!board->spi.vector) {
        fprintf(stderr, "simavr has no SPI on its ATmega128\n");
        exit(2);
    }
    struct {
        avr_io_addr_t addr;
        avr_io_read_t read;
        avr_io_write_t write;
    } const registers[] = {
        {REG_SPDR, on_spdr_read, on_spdr_write},
        {REG_SPSR, on_spsr_read, on_spsr_write},
        {REG_SPCR, NULL, on_spcr_write},
    };
    for (unsigned k = 0; k < sizeof registers / sizeof registers[0]; ++k) {
        const avr_io_addr_t io = AVR_DATA_TO_IO(registers[k].addr);
        avr->io[io].r.c = registers[k].read;
        avr->io[io].r.param = registers[k].read ? board : NULL;
        avr->io[io].w.c = registers[k].write;
        avr->io[io].w.param = board;
    }
}

