#include "probe.h"

#include <simavr/avr_ioport.h>
#include <simavr/sim_io.h>

static void on_probe_byte(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    board_t *board = param;
    avr->data[addr] = v;
    fputc(v, board->probe_out);
}

static void on_probe_mark(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    (void)param;
    avr->data[addr] = v;
    printf("mark %u %llu\n", v, (unsigned long long)avr->cycle);
}

/* The last two bytes written to PORTE, high byte first: the SPI bytes after which the stop
 * input rises; each write arms it anew, and takes the input low. (simavr takes a watcher of
 * its own on few registers.) */
static void on_probe_stop(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    board_t *board = param;
    board->stop_after = (uint16_t)(board->stop_last << 8 | v);
    board->stop_last = v;
    avr->data[addr] = v;
    avr_raise_irq(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), STOP_PIN), 0);
}

void probe_spi_byte(board_t *board, uint8_t value)
{
    printf("spi %u\n", value);
    if (board->stop_after != 0 && --board->stop_after == 0)
        avr_raise_irq(avr_io_getirq(board->avr, AVR_IOCTL_IOPORT_GETIRQ('D'), STOP_PIN), 1);
}

void probe_attach(board_t *board, FILE *out)
{
    board->probe_out = out;
    avr_register_io_write(board->avr, REG_PORTC, on_probe_byte, board);
    avr_register_io_write(board->avr, REG_PORTA, on_probe_mark, board);
    avr_register_io_write(board->avr, REG_PORTE, on_probe_stop, board);
    avr_raise_irq(avr_io_getirq(board->avr, AVR_IOCTL_IOPORT_GETIRQ('D'), STOP_PIN), 0);
}
