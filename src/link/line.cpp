#include "link/line.h"

#include <cstdio>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/platform/stop.h"

namespace {

constexpr std::size_t drain_limit = 300;
constexpr std::uint32_t drain_quiet_ms = 5000;
constexpr std::uint32_t settle_quiet_ms = 100;

// A read or write that failed: inside the exit's leave the message only, so that the exit
// goes on to close the port.
void line_failure(avr_t *avr, const char *message)
{
    avr_line_failed(avr);
    if (avr->closing)
        warn("%s", message);
    else
        die(exit_link, stderr, "%s", message);
}

std::size_t checked_read(avr_t *avr, std::ptrdiff_t got)
{
    if (got == serial_interrupted) {
        // The answer in flight did not come within the stop's bound: the rest of it must not
        // be taken for the answer to the exit's exchanges.
        avr->line_unsettled = true;
        avr_stop_run();
    }
    if (got < 0) {
        line_failure(avr, "avr-send: read error\n");
        return 0;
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

std::size_t avr_read_until(avr_t *avr, std::span<std::uint8_t> buffer, std::int64_t deadline)
{
    return checked_read(avr, serial_read_until(avr->port, buffer, deadline));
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
    if (!avr->line_gone && !serial_write(avr->port, bytes))
        line_failure(avr, "avr-send: write error\n");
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
    end_process(exit_link);
}
