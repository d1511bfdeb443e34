#include "run/run.h"

#include <cstdio>
#include <cstdlib>

#include "fail.h"
#include "image/layout.h"
#include "image/srec.h"
#include "link/avr.h"
#include "run/command_line.h"
#include "run/fuses.h"
#include "run/pass.h"

// Runs at every exit once the image is assembled, so that the target leaves programming mode
// and the port gets its settings back whatever ended the run.
static void close_at_exit()
{
    avr_t *avr = run.current_avr;
    if (!avr)
        return;
    die_inside_exit_handler();
    run.current_avr = nullptr;
    avr_close(avr);
    avr_release(avr);
}

static pack_form chosen_form()
{
    if (run.no_pack)
        return pack_form::plain;
    return run.use_huffman ? pack_form::huffman : pack_form::zero_run;
}

int run_zarvik(int argc, char **argv)
{
    scan_command_line(argc, argv);

    run.code_end = read_srec(run.srec_file, flash_image);
    std::printf("Memory: 0-%#lx", static_cast<unsigned long>(run.code_end));
    if (!run.ttf_files.empty())
        run.data_end = place_ttf_data(flash_image, static_cast<std::int32_t>(run.code_end),
                                      run.ttf_address, run.ttf_files, chosen_form());
    std::putchar('\n');
    std::fflush(stdout);

    std::atexit(close_at_exit);
    run.current_avr = avr_open(run.device_name);
    avr_t *avr = run.current_avr;

    if (run.write_mode)
        avr_erase(avr);
    else if (fuse_options.given)
        die(exit_input, stderr, "Fuse options are allowed in program mode only\n");

    long image_size = static_cast<long>(run.code_end) + run.data_end - run.ttf_address;
    std::printf("Device: %s, using %ld bytes of total %ld flash memory\n", avr_name(avr),
                image_size, static_cast<long>(avr_flash_size(avr)));
    fuse_step(avr);
    program_and_verify(avr);

    if (run.write_mode && !run.leave_unprotected) {
        avr_lock(avr);
        std::puts("Memory read/write protection enabled.");
    }
    std::fflush(stdout);
    return exit_ok;
}
