/* zarvik-target-runner: runs a whole 131072-byte flash image on a simulated ATmega128 at
 * 16 MHz (libsimavr), with an Altera FPGA in passive-serial mode wired to it as the example
 * firmwares expect: DCLK on PB1, which is also SCK; DATA0 on PB0 for the bit-banged example,
 * and on MOSI (PB2) while the SPI is enabled as master, for the SPI example.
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
 *       N cycles (status 1); the last line on stdout is the cycles run. The SPI is the
 *       runner's, as below, with nothing on its pins.
 *
 * The image is loaded as raw bytes at address 0, not as an ELF: Debian's simavr 1.6 trips on
 * some ELF sections and drops others.
 *
 * The SPI is the runner's own: simavr 1.6 ends every SPI byte after a fixed 100 us, whatever
 * the clock, so the runner takes SPDR, SPSR and SPCR over and shifts as the data sheet says:
 * 8 SCK periods a byte (the period from SPR1:0 and SPI2X), SPIF at the end and the interrupt
 * when SPIE is set, WCOL for a write to SPDR during a transfer (whose byte is then lost), SPIF
 * and WCOL cleared by reading SPSR with them set and then accessing SPDR. Each byte reaches
 * the FPGA as 8 DCLK edges in the order DORD gives; the FPGA takes DATA0 at the rising edge
 * with DATA0 set up before it, which is SPI mode 0 only: another mode is a configuration
 * error the runner reports.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <simavr/avr_ioport.h>
#include <simavr/avr_spi.h>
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

/* Timing of the FPGA, in cycles at 16 MHz: the shortest nCONFIG pulse that resets it (2 us),
 * nCONFIG high to nSTATUS high (40 us, the slowest of the families), nSTATUS high to the
 * first DCLK edge it accepts (2 us); and the DCLK edges behind CONF_DONE it needs. */
#define T_CONFIG_MIN 32u
#define T_STATUS 640u
#define T_STATUS_TO_CLOCK 32u
#define INIT_CLOCKS_NEEDED 299u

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
    uint32_t init_clocks;
    enum fpga_phase phase;
    avr_cycle_count_t since;     /* nCONFIG fell (RESET); nSTATUS is due (WAIT_STATUS); or it
                                    rose (RECEIVE) */
    uint8_t ncfg, dclk, data0;   /* levels the FPGA sees */
    uint8_t status_high;         /* the firmware's STATUS pin */
    uint32_t attempts;           /* nCONFIG pulses begun by the firmware */
    const char *fault;           /* the first broken rule, if any */
    FILE *probe_out;             /* --probe: bytes written to PORTC */
    spi_t spi;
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

/* A rising edge of DCLK at cycle `now`, with DATA0 at board->data0. */
static void on_dclk_rising(board_t *board, int data0_changed, avr_cycle_count_t now)
{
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

static int spi_master(const avr_t *avr)
{
    return (avr->data[REG_SPCR] & (SPCR_SPE | SPCR_MSTR)) == (SPCR_SPE | SPCR_MSTR);
}

/* The levels on the lines after a write to PORTB, DDRB, PORTD or SPCR. While the SPI is
 * master, SCK and MOSI are its own: SCK idles at CPOL, MOSI keeps its last bit. */
static void update_lines(board_t *board)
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

    const int data0_changed = data0 != board->data0;
    board->data0 = data0;
    if (ncfg != board->ncfg) {
        board->ncfg = ncfg;
        on_ncfg(board);
    }
    if (dclk != board->dclk) {
        board->dclk = dclk;
        if (dclk)
            on_dclk_rising(board, data0_changed, avr->cycle);
    }
}

static void on_port_write(struct avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    avr->data[addr] = v;
    update_lines(param);
}

/* --- the SPI --------------------------------------------------------------------------- */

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
    broken(board, message);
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
    const uint8_t spcr = avr->data[REG_SPCR], ddrb = avr->data[REG_DDRB];
    if (check_spi_mode(board) && (ddrb & DCLK_BIT) && (ddrb & MOSI_BIT)) {
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned bit = (spcr & SPCR_DORD) ? k : 7 - k;
            spi->mosi = (spi->shifting >> bit) & 1;
            board->data0 = spi->mosi;
            on_dclk_rising(board, 0, spi->started + spi->period / 2 + k * spi->period);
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
    update_lines(board);
}

/* Replaces simavr's handlers of the SPI registers with the runner's. */
static void take_over_spi(board_t *board)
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
        take_over_spi(&board);
    } else {
        avr_register_io_write(avr, REG_PORTB, on_port_write, &board);
        avr_register_io_write(avr, REG_DDRB, on_port_write, &board);
        /* simavr shares a register between at most a few watchers; DDRD is read as it is. */
        avr_register_io_write(avr, REG_PORTD, on_port_write, &board);
        take_over_spi(&board);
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
    if (board.fault) {
        fprintf(stderr, "%s\n", board.fault);
        return 1;
    }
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
    if (board.phase != FPGA_USER) {
        fprintf(stderr, "the FPGA is not in user mode: %u of %u bytes, %u init clocks\n",
                board.count, board.length, board.init_clocks);
        return 1;
    }
    return 0;
}
