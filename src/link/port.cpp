#include "link/port.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/line.h"
#include "link/operations.h"
#include "link/probe.h"
#include "link/serial.h"

namespace {

// The record avr_open is still working on. A failure ends the process before the run's exit
// handler knows of the record, so this one puts the line back (and lifts its exclusive use,
// which on a pseudo-terminal would outlive the process).
avr_t *unfinished_open = nullptr;

void close_unfinished_open()
{
    if (unfinished_open != nullptr && unfinished_open->port != nullptr) {
        serial_close(unfinished_open->port);
        unfinished_open->port = nullptr;
    }
}

}  // namespace

avr_t *avr_open(const char *device)
{
    auto *avr = new (std::nothrow) avr_t{};
    if (avr == nullptr)
        die(exit_link, stderr, "Out of memory\n");
    avr->port = serial_open(device);
    if (avr->port == nullptr) {
        // Nothing else knows of the record yet.
        delete avr;
        // Missing, not permitted and in use look alike without the system's reason.
        die(exit_link, stderr, "%s: Cannot open\n%s\n", device, serial_open_failure());
    }
    // Idle once the record has been handed over, so its place among the exit handlers does
    // not matter.
    static const bool registered = std::atexit(close_unfinished_open) == 0;
    static_cast<void>(registered);
    unfinished_open = avr;
    if (!serial_save_state(avr->port))
        die(exit_link, stderr, "%s: Cannot get state\n", device);
    if (!serial_set_state(avr->port))
        die(exit_link, stderr, "%s: Cannot set state\n", device);
    if (!serial_set_timeouts(avr->port, avr_line_timeouts))
        die(exit_link, stderr, "%s: Cannot set timeouts\n", device);
    avr_probe(avr);
    unfinished_open = nullptr;
    return avr;
}

int avr_close(avr_t *avr)
{
    // Already closed by an avr_prog_disable that gave up and ended the process.
    if (avr->port == nullptr)
        return 0;
    if (avr->name != nullptr) {
        avr->name = nullptr;
        avr_prog_disable(avr);
    }
    const bool closed = serial_close(avr->port);
    avr->port = nullptr;
    return closed ? 1 : 0;
}

void avr_release(avr_t *avr)
{
    delete avr;
}

const char *avr_name(const avr_t *avr)
{
    return avr->name != nullptr ? avr->name : "Unknown";
}

std::uint32_t avr_flash_size(const avr_t *avr)
{
    return avr->flash_size;
}

int avr_have_fuses(const avr_t *avr)
{
    return avr->have_fuses;
}
