/*
 * Reduces one exchange to pass or fail; under avr_command a fail ends the process.
 */
#include "link/command.h"

#include <cstdio>

#include "fail.h"
#include "link/exchange.h"
#include "link/stk500.h"

bool avr_command_ok(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
                    std::initializer_list<std::size_t> status_at)
{
    // Success means avr_exchange filled reply with at least one byte, so reply[0] belongs to this
    // answer.
    if (!avr_exchange(avr, body, reply) || reply[0] != body[0])
        return false;
    for (const std::size_t offset : status_at)
        if (offset >= reply.size() || reply[offset] != STATUS_CMD_OK)
            return false;
    return true;
}

void avr_command(avr_t *avr, std::span<const std::uint8_t> body, std::span<std::uint8_t> reply,
                 std::initializer_list<std::size_t> status_at, const char *message)
{
    // Passing message through "%s" keeps a percent sign in it literal.
    if (!avr_command_ok(avr, body, reply, status_at))
        die(exit_link, stderr, "%s", message);
}
