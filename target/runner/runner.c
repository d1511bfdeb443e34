/* zarvik-target-runner: runs a whole 131072-byte flash image on a simulated ATmega128 at
 * 16 MHz (libsimavr), with an Altera FPGA in passive-serial mode wired to it as the example
 * firmware expects.
 *
 *   zarvik-target-runner [--cycles N] IMAGE OUT LENGTH
 *       The FPGA raises CONF_DONE once it has received LENGTH bytes and enters user mode after
 *       INIT_CLOCKS_NEEDED more DCLK edges. The run ends when the firmware stops (interrupts
 *       off, sleep), when it raises its STATUS pin, or after N cycles (default 400 million).
 *       OUT receives the bytes of the last configuration attempt; stdout the cycles run.
 *       Exit status 0 when the firmware stopped with the FPGA in user mode and no timing rule
 *       broken; 1 otherwise, with the reason on stderr; 2 for a wrong command line or file.
 *       A raised STATUS pin is reported with the cycle it was seen at, and, when the firmware
 *       raised it without a single nCONFIG pulse, as a failure before any attempt, naming the
 *       example's data region when that reads as erased flash (eight bytes FF).
 *
 *   zarvik-target-runner --probe [--cycles N] IMAGE OUT
 *       For test firmware: every write to PORTC is a byte for OUT; every write to PORTA prints
 *       "mark VALUE CYCLE" on stdout. The run ends when the firmware stops (status 0) or after
 *       N cycles (status 1); the last line on stdout is the cycles run.
 *
 * The image is loaded as raw bytes at address 0, not as an ELF: Debian's simavr 1.6 trips on
 * some ELF sections and drops others.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <simavr/avr_ioport.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_io.h>

#define FLASH_SIZE 131072u
#define CLOCK_HZ 16000000u
/* Where the example firmware looks for its data. */
#define DATA_REGION 0x14000u

/* ATmega128 registers, data-space addresses. */
#define REG_PORTA 0x3B
#define REG_PORTB 0x38
#define REG_DDRB 0x37
#define REG_PORTC 0x35
#define REG_PORTD 0x32
#define REG_DDRD 0x31

/* The example's wiring: DATA0 PB0, DCLK PB1; nCONFIG PD4 (pulled up on the board), nSTATUS
 * PD5, CONF_DONE PD6 (open-drain outputs of the FPGA); the STATUS pin PD7. */
#define DATA0_BIT 0x01
#define DCLK_BIT 0x02
#define NCONFIG_BIT 0x10
#define NSTATUS_PIN 5
#define CONF_DONE_PIN 6
#define STATUS_BIT 0x80

/* Timing of the FPGA, in cycles at 16 MHz: the shortest nCONFIG pulse that resets it (2 us),
 * nCONFIG high to nSTATUS high (40 us, the slowest of the families), nSTATUS high to the
 * first DCLK edge it accepts (2 us); and the DCLK edges behind CONF_DONE it needs. */
#define T_CONFIG_MIN 32u
#define T_STATUS 640u
#define T_STATUS_TO_CLOCK 32u
#define INIT_CLOCKS_NEEDED 299u

enum fpga_phase { FPGA_RESET, FPGA_WAIT_STATUS, FPGA_RECEIVE, FPGA_INIT, FPGA_USER };

typedef struct {
    avr_t *avr;
    uint32_t length;             /* bytes to receive before CONF_DONE rises */
    uint8_t *received;           /* bytes of the current attempt */
    uint32_t count;
    uint8_t shift, bits;         /* the byte being received, LSB first */
    uint32_t init_clocks;
    enum fpga_phase phase;
    avr_cycle_count_t since;     /* nCONFIG fell (RESET); nSTATUS is due (WAIT_STATUS); or it
                                    rose (RECEIVE) */
    uint8_t ncfg, dclk, data0;   /* levels the FPGA sees */
    uint8_t status_high;         /* the firmware's STATUS pin */
    uint32_t attempts;           /* nCONFIG pulses begun by the firmware */
    const char *fault;           /* the first broken rule, if any */
    FILE *probe_out;             /* --probe: bytes written to PORTC */
} board_t;

static void usage(void)
{
    fprintf(stderr, "usage: zarvik-target-runner [--cycles N] IMAGE OUT LENGTH\n"
                    "       zarvik-target-runner --probe [--cycles N] IMAGE OUT\n");
    exit(2);
}

static void set_input(board_t *board, int pin, int level)
{
    avr_raise_irq(avr_io_getirq(board->avr, AVR_IOCTL_IOPORT_GETIRQ('D'), pin), level);
}

static void broken(board_t *board, const char *rule)
{
    if (!board->fault)
        board->fault = rule;
}

static void on_dclk_rising(board_t *board, int data0_changed)
{
    avr_cycle_count_t now = board->avr->cycle;
    switch (board->phase) {
    case FPGA_RESET:
    case FPGA_WAIT_STATUS:
        broken(board, "DCLK ran before nSTATUS was high");
        return;
    case FPGA_RECEIVE:
        if (now - board->since < T_STATUS_TO_CLOCK)
            broken(board, "DCLK ran too soon after nSTATUS rose");
        if (data0_changed)
            broken(board, "DATA0 changed with the rising edge of DCLK");
        board->shift |= (uint8_t)(board->data0 << board->bits);
        if (++board->bits < 8)
            return;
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
        if (now - board->since < T_CONFIG_MIN) {
            broken(board, "nCONFIG pulse shorter than 2 us");
            return;
        }
        board->phase = FPGA_WAIT_STATUS;
        board->since = now + T_STATUS;
    }
}

/* The levels on the lines after a write to PORTB, DDRB or PORTD. */
static void on_port_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    board_t *board = param;
    avr->data[addr] = v;
    const uint8_t portb = avr->data[REG_PORTB], ddrb = avr->data[REG_DDRB];
    const uint8_t portd = avr->data[REG_PORTD], ddrd = avr->data[REG_DDRD];

    const uint8_t ncfg = (ddrd & NCONFIG_BIT) ? (portd & NCONFIG_BIT) != 0 : 1;
    const uint8_t dclk = (ddrb & DCLK_BIT) && (portb & DCLK_BIT);
    const uint8_t data0 = (ddrb & DATA0_BIT) && (portb & DATA0_BIT);
    board->status_high = (ddrd & STATUS_BIT) && (portd & STATUS_BIT);

    const int data0_changed = data0 != board->data0;
    board->data0 = data0;
    if (ncfg != board->ncfg) {
        board->ncfg = ncfg;
        on_ncfg(board);
    }
    if (dclk != board->dclk) {
        board->dclk = dclk;
        if (dclk)
            on_dclk_rising(board, data0_changed);
    }
}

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

static uint64_t number(const char *text)
{
    char *end = NULL;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        usage();
    return value;
}

static uint8_t *load_image(const char *path)
{
    static uint8_t image[FLASH_SIZE + 1];
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        exit(2);
    }
    size_t got = fread(image, 1, sizeof image, file);
    fclose(file);
    if (got != FLASH_SIZE) {
        fprintf(stderr, "%s: %zu bytes, not a flash image of %u\n", path, got, FLASH_SIZE);
        exit(2);
    }
    return image;
}

int main(int argc, char **argv)
{
    int probe = 0;
    uint64_t limit = 400000000u;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
        if (strcmp(argv[arg], "--probe") == 0)
            probe = 1;
        else if (strcmp(argv[arg], "--cycles") == 0 && arg + 1 < argc)
            limit = number(argv[++arg]);
        else
            usage();
    }
    if (argc - arg != (probe ? 2 : 3))
        usage();
    const char *image_path = argv[arg], *out_path = argv[arg + 1];

    /* Static, so that the simulator and the buffer stay reachable up to the exit. */
    static board_t board;
    board.ncfg = 1;
    if (!probe) {
        uint64_t length = number(argv[arg + 2]);
        if (length == 0 || length > FLASH_SIZE)
            usage();
        board.length = (uint32_t)length;
        board.received = calloc(board.length, 1);
    }
    uint8_t *image = load_image(image_path);
    FILE *out = fopen(out_path, "wb");
    if (!out) {
        perror(out_path);
        return 2;
    }

    avr_t *avr = avr_make_mcu_by_name("atmega128");
    if (!avr || avr_init(avr) != 0) {
        fprintf(stderr, "simavr has no ATmega128\n");
        return 2;
    }
    avr->frequency = CLOCK_HZ;
    avr_loadcode(avr, image, FLASH_SIZE, 0);
    board.avr = avr;
    if (probe) {
        board.probe_out = out;
        avr_register_io_write(avr, REG_PORTC, on_probe_byte, &board);
        avr_register_io_write(avr, REG_PORTA, on_probe_mark, &board);
    } else {
        avr_register_io_write(avr, REG_PORTB, on_port_write, &board);
        avr_register_io_write(avr, REG_DDRB, on_port_write, &board);
        /* simavr shares a register between at most a few watchers; DDRD is read as it is. */
        avr_register_io_write(avr, REG_PORTD, on_port_write, &board);
        /* Power-up: the FPGA comes out of reset as if nCONFIG had just risen. */
        board.phase = FPGA_WAIT_STATUS;
        board.since = T_STATUS;
        set_input(&board, NSTATUS_PIN, 0);
        set_input(&board, CONF_DONE_PIN, 0);
    }

    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed && avr->cycle < limit &&
           !board.status_high) {
        state = avr_run(avr);
        if (board.phase == FPGA_WAIT_STATUS && avr->cycle >= board.since) {
            board.phase = FPGA_RECEIVE;
            board.since = avr->cycle;
            set_input(&board, NSTATUS_PIN, 1);
        }
    }
    printf("%llu\n", (unsigned long long)avr->cycle);

    if (!probe)
        fwrite(board.received, 1, board.count, out);
    if (fclose(out) != 0) {
        perror(out_path);
        return 2;
    }
    if (state == cpu_Crashed) {
        fprintf(stderr, "the firmware crashed\n");
        return 1;
    }
    if (state != cpu_Done && !board.status_high) {
        fprintf(stderr, "the firmware did not stop within %llu cycles\n",
                (unsigned long long)limit);
        return 1;
    }
    if (probe)
        return 0;
    if (board.status_high) {
        fprintf(stderr, "the firmware signalled failure on its STATUS pin after %llu cycles",
                (unsigned long long)avr->cycle);
        if (board.attempts == 0) {
            uint8_t erased = 0xFF;
            for (unsigned k = 0; k < 8; ++k)
                erased &= image[DATA_REGION + k];
            fprintf(stderr, ", before any configuration attempt%s",
                    erased == 0xFF ? ": the data region at 0x14000 reads as erased flash" : "");
        }
        fputc('\n', stderr);
        return 1;
    }
    if (board.fault) {
        fprintf(stderr, "%s\n", board.fault);
        return 1;
    }
    if (board.phase != FPGA_USER) {
        fprintf(stderr, "the FPGA is not in user mode: %u of %u bytes, %u init clocks\n",
                board.count, board.length, board.init_clocks);
        return 1;
    }
    return 0;
}
