#include "link/port.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/lateness.h"
#include "link/line.h"
#include "link/operations.h"
#include "link/platform/serial.h"
#include "link/platform/stop.h"
#include "link/probe.h"

namespace {

// Only where the driver has the setting, so that a line without it (a pty, a UART that refuses
// it) reads as before.
void report_low_latency(const serial_t *port)
{
    if (debug < 1)
        return;
    switch (serial_low_latency(port)) {
    case serial_low_latency_t::granted:
        std::printf("Serial driver: low latency asked for and granted\n");
        break;
    case serial_low_latency_t::ignored:
        std::printf("Serial driver: low latency asked for and not granted\n");
        break;
    case serial_low_latency_t::already_set:
        std::printf("Serial driver: low latency already set\n");
        break;
    case serial_low_latency_t::refused:
    case serial_low_latency_t::not_available:
        break;
    }
}

// How a user gives the adapter a short latency timer once and for all, where the driver did
// not take the request for it (or was never asked: Windows, a line without the setting).
void print_latency_hint([[maybe_unused]] const char *device)
{
#if defined(_WIN32)
    std::fprintf(stderr, "Set it to 1 ms in the Device Manager: the port's Properties, Port "
                         "Settings, Advanced..., Latency Timer (msec).\n");
#else
    // The adapter's own file where this line is one; the pattern of it otherwise.
    std::array<char, PATH_MAX> resolved{};
    const char *name = "<port>";
    std::array<char, PATH_MAX + 64> timer{};
    if (realpath(device, resolved.data()) != nullptr) {
        const char *slash = std::strrchr(resolved.data(), '/');
        std::snprintf(timer.data(), timer.size(), "/sys/bus/usb-serial/devices/%s/latency_timer",
                      slash != nullptr ? slash + 1 : resolved.data());
        if (access(timer.data(), F_OK) == 0)
            name = slash != nullptr ? slash + 1 : resolved.data();
    }
    std::fprintf(stderr,
                 "Set it to 1 ms: echo 1 > /sys/bus/usb-serial/devices/%s/latency_timer (as "
                 "root), or for every run with a udev rule such as\n"
                 "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
                 "ATTR{latency_timer}=\"1\"\n",
                 name);
#endif
}

// Once, at the end of the run, on stderr only: the run's output and status stay as they are.
void note_slow_answers(const avr_t *avr)
{
    double median_ms = 0;
    if (!lateness_median_ms(avr->lateness, median_ms) || median_ms < lateness_note_ms)
        return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Answers came %.1f ms late (median): a USB serial adapter's latency timer may be "
                 "slowing this run.\n",
                 median_ms);
    const serial_low_latency_t low_latency = serial_low_latency(avr->port);
    if (low_latency != serial_low_latency_t::granted &&
        low_latency != serial_low_latency_t::already_set)
        print_latency_hint(avr->device_name);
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
    avr->device_name = device;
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
    note_slow_answers(avr);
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

avr_facts_t avr_facts(const avr_t *avr)
{
    avr_facts_t facts;
    facts.versions_known = avr->versions_read;
    facts.stk500 = avr->stk500 != 0;
    facts.hardware = avr->hw_version;
    facts.sw_major = avr->sw_major;
    facts.sw_minor = avr->sw_minor;
    facts.signature_known = avr->signature_read;
    facts.signature = {avr->vendor, avr->part_family, avr->part_number};
    facts.device = avr->device.name;
    facts.late_known = lateness_median_ms(avr->lateness, facts.late_ms);
    return facts;
}
