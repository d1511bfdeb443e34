/* zarvik-target-runner: runs a whole 131072-byte flash image on a simulated ATmega128 at
 * 16 MHz (libsimavr), with an Altera FPGA in passive-serial mode wired to it as the example
 * firmwares expect: DCLK on PB1, which is also SCK; DATA0 on PB0 for the bit-banged example,
 * and on MOSI (PB2) while the SPI is enabled as master, for the SPI example.
 *
 *   zarvik-target-runner [--cycles N] IMAGE OUT LENGTH
 *       The FPGA raises CONF_DONE once it has received LENGTH bytes and enters user mode after
 *       INIT_CLOCKS_NEEDED more DCLK edges. The run ends when the firmware stops (interrupts
 *       off, sleep), when it raises its STATUS pin, or after N cycles (default 400 million).
 *       OUT receives the bytes of the last configuration attempt; stdout the line
 *       "clocks after CONF_DONE N" (the DCLK edges of the last attempt behind CONF_DONE's
 *       rise, 0 when it did not rise), then the cycles run.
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
 *       runner's, as below, with nothing on its pins: every byte it shifts out prints
 *       "spi VALUE", and PD6 is a stop input that rises after a number of them (probe.h).
 *
 * The board (board.h), the FPGA model (fpga.c), the SPI (spi.c) and the probe ports
 * (probe.c) are files of their own; this one holds the command line and the run.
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

#include <simavr/sim_avr.h>

#include "board.h"
#include "fpga.h"
#include "probe.h"
#include "spi.h"

static void usage(void)
{
    fprintf(stderr, "usage: zarvik-target-runner [--cycles N] IMAGE OUT LENGTH\n"
                    "       zarvik-target-runner --probe [--cycles N] IMAGE OUT\n");
    exit(2);
}

void board_broken(board_t *board, const char *rule)
{
    if (!board->fault)
        board->fault = rule;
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
    if (!probe) {
        uint64_t length = number(argv[arg + 2]);
        /* More than flash holds is an FPGA that a firmware can never satisfy. */
        if (length == 0 || length > 16 * FLASH_SIZE)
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
    if (probe)
        probe_attach(&board, out);
    else
        fpga_attach(&board);
    spi_take_over(&board);

    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed && avr->cycle < limit &&
           !board.status_high) {
        state = avr_run(avr);
        if (!probe)
            fpga_step(&board);
    }
    if (!probe)
        printf("clocks after CONF_DONE %u\n",
               board.phase == FPGA_INIT || board.phase == FPGA_USER ? board.init_clocks : 0);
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
