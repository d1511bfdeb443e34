#include "link/port.h"

#include <cstdio>
#include <new>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/line.h"
#include "link/operations.h"
#include "link/platform/serial.h"
#include "link/platform/stop.h"
#include "link/probe.h"

namespace {

// Only where the driver has the setting, so that a line without it reads as before.
void report_low_latency(const serial_t *port)
{
    if (debug < 1)
        return;
    switch (serial_low_latency(port)) {
    case serial_low_latency_t::granted:
        std::printf("Serial driver: low latency asked for and granted\n");
        break;
    case serial_low_latency_t::refused:
        std::printf("Serial driver: low latency asked for and refused\n");
        break;
    case serial_low_latency_t::already_set:
        std::printf("Serial driver: low latency already set\n");
        break;
    case serial_low_latency_t::not_available:
        break;
    }
}

}  // namespace

void avr_open(const char *device, avr_t *&link)
{
    auto *avr = new (std::nothrow) avr_t{};
    if (avr == nullptr)
        die(exit_link, stderr, "Out of memory\n");
    avr->port = serial_open(device);
    if (avr->port == nullptr) {
        delete avr;
        // Missing, not permitted and in use look alike without the system's reason.
        die(exit_link, stderr, "%s: Cannot open\n%s\n", device, serial_failure());
    }
    // Handed over before anything can fail, so that the caller's exit closes the port (and
    // lifts its exclusive use, which on a pseudo-terminal would outlive the process).
    link = avr;
    if (!serial_save_state(avr->port))
        die(exit_link, stderr, "%s: Cannot get state\n%s\n", device, serial_failure());
    if (!serial_set_state(avr->port))
        die(exit_link, stderr, "%s: Cannot set state\n", device);
    report_low_latency(avr->port);
    if (!serial_set_timeouts(avr->port, avr_line_timeouts))
        die(exit_link, stderr, "%s: Cannot set timeouts\n", device);
    avr_probe(avr);
}

avr_leave_t avr_close(avr_t *avr)
{
    avr_leave_t leave = avr_leave_t::not_due;
    if (avr->in_progmode && !avr->line_gone) {
        avr->in_progmode = false;
        avr->closing = true;
        stop_begin_leave();
        const bool left = avr_prog_disable(avr);
        leave = avr->line_gone ? avr_leave_t::line_failed
                               : left ? avr_leave_t::left : avr_leave_t::not_left;
    }
    serial_close(avr->port);
    avr->port = nullptr;
    return leave;
}

void avr_release(avr_t *avr)
{
    delete avr;
}

const char *avr_name(const avr_t *avr)
{
    return avr->device.name != nullptr ? avr->device.name : "Unknown";
}

std::uint32_t avr_flash_size(const avr_t *avr)
{
    return avr->device.flash_size;
}

int avr_have_fuses(const avr_t *avr)
{
    return avr->device.have_fuses;
}

const device_t &avr_device(const avr_t *avr)
{
    return avr->device;
}
