#include "link/line.h"

#include <cstdio>
#include <cstdlib>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/platform/stop.h"

namespace {

constexpr std::size_t drain_limit = 300;
constexpr std::uint32_t drain_quiet_ms = 5000;
constexpr std::uint32_t settle_quiet_ms = 100;

std::size_t checked_read(avr_t *avr, std::ptrdiff_t got)
{
    if (got == serial_interrupted) {
        // The answer in flight did not come within the stop's bound: the rest of it must not
        // be taken for the answer to the exit's exchanges.
        avr->line_unsettled = true;
        avr_stop_run();
    }
    if (got < 0) {
        avr_line_failed(avr);
        die(exit_link, stderr, "avr-send: read error\n");
    }
    if (got == 0 && debug >= 2)
        std::printf("avr-send: programmer is not responding\n");
    return static_cast<std::size_t>(got);
}

}  // namespace

std::size_t avr_read(avr_t *avr, std::span<std::uint8_t> buffer)
{
    return checked_read(avr, serial_read(avr->port, buffer));
}

std::size_t avr_read_more(avr_t *avr, std::span<std::uint8_t> buffer)
{
    return checked_read(avr, serial_read_more(avr->port, buffer));
}

void avr_drain(avr_t *avr)
{
    checked_read(avr, serial_discard(avr->port, drain_limit, drain_quiet_ms));
}

void avr_settle(avr_t *avr)
{
    checked_read(avr, serial_discard(avr->port, drain_limit, settle_quiet_ms));
    avr->line_unsettled = false;
}

void avr_write(avr_t *avr, std::span<const std::uint8_t> bytes)
{
    if (!serial_write(avr->port, bytes)) {
        avr_line_failed(avr);
        die(exit_link, stderr, "avr-send: write error\n");
    }
}

void avr_line_failed(avr_t *avr)
{
    // With the line gone the programmer cannot be told to leave programming mode: closing
    // only puts the settings back, and the failure stays the one message of the run.
    avr->line_gone = true;
}

void avr_stop_run()
{
    stop_begin_exit();
    std::fflush(stdout);
    std::exit(exit_link);
}
