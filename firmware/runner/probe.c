#include "probe.h"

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

void probe_attach(board_t *board, FILE *out)
{
    board->probe_out = out;
    avr_register_io_write(board->avr, REG_PORTC, on_probe_byte, board);
    avr_register_io_write(board->avr, REG_PORTA, on_probe_mark, board);
}
