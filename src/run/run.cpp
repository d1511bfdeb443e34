#include "run/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fail.h"
#include "image/flash.h"
#include "image/layout.h"
#include "image/srec.h"
#include "link/operations.h"
#include "link/platform/clock.h"
#include "link/platform/record_file.h"
#include "link/platform/stop.h"
#include "link/port.h"
#include "link/probe.h"
#include "run/command_line.h"
#include "run/end_report.h"
#include "run/fuses.h"
#include "run/pass.h"
#include "run/record.h"
#include "run/run_state.h"

// The one run of the process. end_run closes current_avr whatever ends the run: success, a
// failure anywhere, or a stop request.
static run_state_t run;
static flash_image_t flash_image{};
static avr_t *current_avr = nullptr;
static bool fine_timer_period = false;
static record_file_t *record_file = nullptr;

// The run's record, once its file is open: the last thing a run does before it ends as a stop
// asks, after the port has its settings back. A record that cannot be written fails a run
// that went well.
static void write_record()
{
    record_file_t *file = std::exchange(record_file, nullptr);
    if (file == nullptr)
        return;
    // A failed run whose message went out as a warning on its way out (the leave) counts by
    // it; a stopped run ends by the stop, not by a warning it printed on its way.
    const char *stop_name = stop_request_name();
    const char *message = first_error_line();
    if (message[0] == '\0' && process_status() != exit_ok && stop_name == nullptr)
        message = last_warning_line();
    const std::string text =
        record_text(run, {clock_now(), process_status(), message, stop_name});
    const bool written = record_file_append(file, text);
    record_file_close(file);
    if (written)
        return;
    warn("%s: cannot write the record: %s\n", run.record_path, record_file_failure());
    if (process_status() == exit_ok && stop_name == nullptr)
        end_process(exit_input);
}

// The end of every run and the one place where a run ends, registered once at its start, in
// the order things happen: a run that ends early says why and what the chip holds, the target
// leaves programming mode if it was entered and the line still works, the port gets its
// settings back and is closed, the timer period is given back, and a run that a stop ended
// ends as the stop asks. A leave that failed ends the run with status -1 (or by the stop's
// signal), after all that.
static void end_run()
{
    stop_begin_exit();
    // A failure from here on ends the process at once: exit() cannot be called again.
    die_inside_exit_handler();
    if (current_avr != nullptr)
        run.erased = avr_erased(current_avr);
    const char *stop_before_exit = stop_request_name();
    report_early_end(run, stop_before_exit);
    avr_leave_t leave = avr_leave_t::not_due;
    if (avr_t *avr = std::exchange(current_avr, nullptr)) {
        leave = avr_close(avr);
        run.link = avr_facts(avr);
        avr_release(avr);
    }
    if (fine_timer_period)
        clock_end_fine_period();
    if (leave == avr_leave_t::not_left)
        warn("Cannot leave programming mode.\n");
    if (stop_before_exit == nullptr)
        report_late_stop(stop_request_name());
    const bool leave_failed =
        leave == avr_leave_t::not_left || leave == avr_leave_t::line_failed;
    if (leave_failed)
        note_status(exit_link);
    write_record();
    stop_end_as_requested();
    if (leave_failed)
        end_process(exit_link);
}

static pack_form chosen_form()
{
    if (run.no_pack)
        return pack_form::plain;
    return run.use_huffman ? pack_form::huffman : pack_form::zero_run;
}

// The image's end: the code alone, or the data region behind it.
static std::uint32_t image_end()
{
    if (run.ttf_files.empty())
        return run.code_end;
    return static_cast<std::uint32_t>(run.data_end);
}

// The flash the chip has, as the address space it decodes: the table gives the usable size
// (0x1FC00 on an ATmega128, whose top is the boot section), the chip wraps at the power of two
// above it, where an image beyond its end would land on flash already written.
static std::uint32_t flash_address_space(const avr_t *avr)
{
    std::uint32_t space = 1;
    while (space < avr_flash_size(avr) && space < 0x80000000u)
        space <<= 1;
    return space;
}

// Checked after every identification, before anything is written: a protected chip shows
// what it is only after the erase.
static void check_image_fits(const avr_t *avr)
{
    const std::uint32_t space = flash_address_space(avr);
    if (image_end() > space)
        die(exit_input, stderr, "Image needs %#lx bytes of flash; the %s has %#lx\n",
            static_cast<unsigned long>(image_end()), avr_name(avr),
            static_cast<unsigned long>(space));
}

// The lock write is checked by reading the lock bits back where the chip can say: a write that
// came while the chip was still busy with the last page is ignored. Chips without page mode
// have no lock-read instruction to trust; for them the write and its wait have to do.
static void lock_step(avr_t *avr)
{
    const std::int64_t first_write = clock_now();
    const std::int64_t give_up_usec = 10 * std::int64_t{avr_write_time_usec(avr)};
    for (;;) {
        avr_lock(avr);
        const device_t &device = avr_device(avr);
        if (device.page_size == 0)
            break;
        run.lock_byte = avr_read_lock(avr);
        run.lock = run_state_t::lock_t::read;
        if ((run.lock_byte & device.lock_bits) == 0)
            break;
        if (timer_usec(first_write) >= give_up_usec)
            die(exit_link, stderr, "Lock bits not set.\n");
    }
    std::puts("Memory read/write protection enabled.");
}

int run_zarvik(int argc, char **argv)
{
    stop_install();
    fine_timer_period = clock_begin_fine_period();
    run.start_clock = clock_now();
    run.start_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::atexit(end_run);
    scan_options(argc, argv, run);
    if (run.record_path != nullptr) {
        record_file = record_file_open(run.record_path);
        if (record_file == nullptr)
            die(exit_input, stderr, "%s: cannot write the record: %s\n", run.record_path,
                record_file_failure());
    }
    take_arguments(argc, argv, run);
    warn_shared_identifiers(run.ttf_files);

    run.code_end = read_srec(run.srec_file, flash_image);
    run.code_read = true;
    run.form = chosen_form();
    std::printf("Memory: 0-%#lx", static_cast<unsigned long>(run.code_end));
    line_opened();
    if (!run.ttf_files.empty())
        run.data_end = place_ttf_data(flash_image, static_cast<std::int32_t>(run.code_end),
                                      run.ttf_address, run.ttf_files, run.form, &run.blocks);
    run.image_crc = image_crc32(flash_image, run);
    run.image_assembled = true;
    std::putchar('\n');
    line_closed();
    std::fflush(stdout);
    // A stop while the files were read: the port is not opened at all.
    if (stop_pending())
        end_process(exit_link);

    avr_open(run.device_name, current_avr);
    run.target_found = true;
    avr_t *avr = current_avr;
    check_image_fits(avr);

    if (run.write_mode) {
        avr_erase(avr);
        check_image_fits(avr);
    } else if (run.fuse_options.given) {
        die(exit_input, stderr, "Fuse options are allowed in program mode only\n");
    }

    long image_size = static_cast<long>(run.code_end) + run.data_end - run.ttf_address;
    std::printf("Device: %s, using %ld bytes of total %ld flash memory\n", avr_name(avr),
                image_size, static_cast<long>(avr_flash_size(avr)));
    fuse_step(avr, run.fuse_options, &run.fuses);
    const pass_ranges_t ranges{run.code_end, static_cast<std::uint32_t>(run.ttf_address),
                               static_cast<std::uint32_t>(run.data_end)};
    run.pass_begun = true;
    program_and_verify(avr, flash_image, ranges, run.write_mode, run.pass);

    if (run.write_mode && !run.leave_unprotected)
        lock_step(avr);
    else if (run.write_mode)
        run.lock = run_state_t::lock_t::not_set;
    run.finished = true;
    std::fflush(stdout);
    return exit_ok;
}
