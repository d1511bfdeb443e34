/*
 * Models the FPGA's side of passive-serial configuration as a state machine held in the board's
 * phase field. Writes to the watched ports recompute the line levels, and changes of level drive
 * the reset and clock handling. The passage from waiting to receiving depends on time instead, so
 * fpga_step must be called regularly or nSTATUS stays low. Broken timing rules are recorded
 * through board_broken while the simulation runs on.
 */
#include "fpga.h"

#include <simavr/avr_ioport.h>
#include <simavr/sim_io.h>

#include "spi.h"

/* Timing of the FPGA, in cycles at 16 MHz: the shortest nCONFIG pulse that resets it (2 us),
 * nCONFIG high to nSTATUS high (40 us, the slowest of the families), nSTATUS high to the
 * first DCLK edge it accepts (2 us). */
#define T_CONFIG_MIN 32u
#define T_STATUS 640u
#define T_STATUS_TO_CLOCK 32u

static void set_input(board_t *board, int pin, int level)
{
    avr_raise_irq(avr_io_getirq(board->avr, AVR_IOCTL_IOPORT_GETIRQ('D'), pin), level);
}

void fpga_dclk_rising(board_t *board, int data0_changed, avr_cycle_count_t now)
{
    switch (board->phase) {
    case FPGA_RESET:
    case FPGA_WAIT_STATUS:
        board_broken(board, "DCLK ran before nSTATUS was high");
        return;
    case FPGA_RECEIVE:
        if (now - board->since < T_STATUS_TO_CLOCK)
            board_broken(board, "DCLK ran too soon after nSTATUS rose");
        if (data0_changed)
            board_broken(board, "DATA0 changed with the rising edge of DCLK");
        /* Bits fill from the bottom: levels 1, 0, 1 followed by five zeros give 0x05. */
        board->shift |= (uint8_t)(board->data0 << board->bits);
        if (++board->bits < 8)
            return;
        /* The index stays below length because the phase leaves FPGA_RECEIVE as soon as the last
           byte is stored. */
        board->received[board->count++] = board->shift;
        board->shift = 0;
        board->bits = 0;
        if (board->count == board->length) {
            board->phase = FPGA_INIT;
            set_input(board, CONF_DONE_PIN, 1);
        }
        return;
    case FPGA_INIT:
        if (++board->init_clocks >= INIT_CLOCKS_NEEDED)
            board->phase = FPGA_USER;
        return;
    case FPGA_USER:
        /* Counting goes on in user mode, so the total can exceed INIT_CLOCKS_NEEDED. */
        ++board->init_clocks;
        return;
    }
}

static void on_ncfg(board_t *board)
{
    avr_cycle_count_t now = board->avr->cycle;
    if (!board->ncfg) {
        ++board->attempts;
        board->phase = FPGA_RESET;
        board->since = now;
        board->count = 0;
        board->shift = 0;
        board->bits = 0;
        board->init_clocks = 0;
        set_input(board, NSTATUS_PIN, 0);
        set_input(board, CONF_DONE_PIN, 0);
    } else if (board->phase == FPGA_RESET) {
        /* After too short a pulse the phase stays FPGA_RESET, so nSTATUS stays low until a new,
           long enough pulse. */
        if (now - board->since < T_CONFIG_MIN) {
            board_broken(board, "nCONFIG pulse shorter than 2 us");
            return;
        }
        board->phase = FPGA_WAIT_STATUS;
        /* From here since is a deadline, no longer a start time: a rise at cycle 1000 makes
           nSTATUS due at 1640. */
        board->since = now + T_STATUS;
    }
}

/* While the SPI is master, SCK and MOSI are its own: SCK idles at CPOL, MOSI keeps its last
 * bit. */
void fpga_update_lines(board_t *board)
{
    const avr_t *avr = board->avr;
    const uint8_t portb = avr->data[REG_PORTB], ddrb = avr->data[REG_DDRB];
    const uint8_t portd = avr->data[REG_PORTD], ddrd = avr->data[REG_DDRD];

    const uint8_t ncfg = (ddrd & NCONFIG_BIT) ? (portd & NCONFIG_BIT) != 0 : 1;
    uint8_t dclk = (ddrb & DCLK_BIT) && (portb & DCLK_BIT);
    uint8_t data0 = (ddrb & DATA0_BIT) && (portb & DATA0_BIT);
    if (spi_master(avr)) {
        dclk = (ddrb & DCLK_BIT) && (avr->data[REG_SPCR] & SPCR_CPOL);
        data0 = (ddrb & MOSI_BIT) && board->spi.mosi;
    }
    board->status_high = (ddrd & STATUS_BIT) && (portd & STATUS_BIT);

    /* Compared before data0 is overwritten: a PORTB write from 0x00 to 0x03, both pins being
       outputs, moves data and clock together and is reported. */
    const int data0_changed = data0 != board->data0;
    board->data0 = data0;
    if (ncfg != board->ncfg) {
        board->ncfg = ncfg;
        on_ncfg(board);
    }
    if (dclk != board->dclk) {
        board->dclk = dclk;
        if (dclk)
            fpga_dclk_rising(board, data0_changed, avr->cycle);
    }
}

static void on_port_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    /* The store comes first because fpga_update_lines reads the levels back from avr->data. */
    avr->data[addr] = v;
    fpga_update_lines(param);
}

void fpga_attach(board_t *board)
{
    avr_t *avr = board->avr;
    /* Matches the pull-up; starting from 0 would hide a fall made by the first watched write. */
    board->ncfg = 1;
    avr_register_io_write(avr, REG_PORTB, on_port_write, board);
    avr_register_io_write(avr, REG_DDRB, on_port_write, board);
    /* simavr shares a register between at most a few watchers; DDRD is read as it is. */
    avr_register_io_write(avr, REG_PORTD, on_port_write, board);
    board->phase = FPGA_WAIT_STATUS;
    board->since = T_STATUS;
    set_input(board, NSTATUS_PIN, 0);
    set_input(board, CONF_DONE_PIN, 0);
}

void fpga_step(board_t *board)
{
    if (board->phase == FPGA_WAIT_STATUS && board->avr->cycle >= board->since) {
        board->phase = FPGA_RECEIVE;
        /* Restamped with the actual cycle, since a step may overshoot the deadline; the 32-cycle
           wait before DCLK counts from here. */
        board->since = board->avr->cycle;
        set_input(board, NSTATUS_PIN, 1);
    }
}
