#include "link/probe.h"

#include <array>
#include <cstdio>

#include "debug.h"
#include "fail.h"
#include "link/avr.h"
#include "link/command.h"
#include "link/exchange.h"
#include "link/identify.h"
#include "link/operations.h"
#include "link/stk500.h"

namespace {

// CMD_SIGN_ON, STATUS_CMD_OK, the length of the name, the name.
constexpr std::array<std::uint8_t, 11> stk500_sign_on{
    CMD_SIGN_ON, STATUS_CMD_OK, 8, 'S', 'T', 'K', '5', '0', '0', '_', '2'};
constexpr std::array<std::uint8_t, 11> avrisp_sign_on{
    CMD_SIGN_ON, STATUS_CMD_OK, 8, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'};

struct topcard_t {
    std::uint8_t code;
    const char *name;
};

constexpr auto topcards = std::to_array<topcard_t>({
    {0x55, "STK502"},
    {0xAA, "STK501"},
    {0xDD, "STK520"},
    {0xE4, "STK505"},
    {0xEE, "STK504"},
    {0xFA, "STK503"},
    {0xFF, "Not installed"},
});

// Indexed by PARAM_OSC_PSCALE; 0 is the oscillator switched off, codes past the table divide
// by 1.
constexpr std::array<std::uint16_t, 8> osc_prescaler_divisors{0, 1, 8, 32, 64, 128, 256, 1024};

constexpr std::uint32_t osc_base_hz = 3686400;

const char *topcard_name(std::uint8_t code)
{
    for (const topcard_t &card : topcards)
        if (card.code == code)
            return card.name;
    return "Unknown";
}

// True for an answer naming one of the two programmers; sets avr->stk500 accordingly.
bool signed_on(avr_t *avr)
{
    const std::array<std::uint8_t, 1> body{CMD_SIGN_ON};
    std::array<std::uint8_t, 11> reply{};
    if (!avr_exchange(avr, body, reply))
        return false;
    if (reply == stk500_sign_on) {
        avr->stk500 = 1;
        return true;
    }
    if (reply == avrisp_sign_on) {
        avr->stk500 = 0;
        return true;
    }
    return false;
}

void sign_on(avr_t *avr)
{
    int good = 0;
    int errors = 0;
    while (good < 3) {
        if (signed_on(avr)) {
            ++good;
            if (debug >= 2)
                std::printf("avr-probe: ok %d\n", good);
            continue;
        }
        ++errors;
        if (debug >= 2)
            std::printf("avr-probe: error %d, ok %d\n", errors, good);
        // Once the programmer has answered, a failure means the line is not to be trusted.
        if (good != 0) {
            errors = 32;
            good = 0;
        }
        if (errors > 6)
            die(exit_link, stderr, "No response from device.\n");
    }
}

}  // namespace

void avr_probe(avr_t *avr)
{
    sign_on(avr);
    avr_set_param(avr, PARAM_SCK_DURATION, 2);
    avr->hw_version = avr_get_param(avr, PARAM_HW_VER);
    avr->sw_major = avr_get_param(avr, PARAM_SW_MAJOR);
    avr->sw_minor = avr_get_param(avr, PARAM_SW_MINOR);
    avr->versions_read = true;
    avr->sck_duration = avr_get_param(avr, PARAM_SCK_DURATION);
    if (avr->stk500) {
        avr->topcard = avr_get_param(avr, PARAM_TOPCARD_DETECT);
        avr->vtarget = avr_get_param(avr, PARAM_VTARGET);
        avr->vadjust = avr_get_param(avr, PARAM_VADJUST);
        avr->osc_pscale = avr_get_param(avr, PARAM_OSC_PSCALE);
        avr->osc_cmatch = avr_get_param(avr, PARAM_OSC_CMATCH);
    }
    avr_prog_enable(avr);
    avr->last_load_addr = no_load_addr;
    avr->vendor = avr_read_signature(avr, 0);
    avr->part_family = avr_read_signature(avr, 1);
    avr->part_number = avr_read_signature(avr, 2);
    avr->signature_read = true;
    if (debug >= 1)
        avr_board_report(avr);
    // All ones is what an open MISO line reads, all zeros one held low: no chip answers there,
    // and taking it for one of some family would erase and write into nothing.
    const bool all_ones =
        avr->vendor == 0xFF && avr->part_family == 0xFF && avr->part_number == 0xFF;
    const bool all_zeros = avr->vendor == 0 && avr->part_family == 0 && avr->part_number == 0;
    if (all_ones || all_zeros)
        die(exit_link, stderr,
            "No target: the signature reads %02x %02x %02x; check the ISP cable and the target's "
            "power.\n",
            avr->vendor, avr->part_family, avr->part_number);
    avr_identify(avr->part_family, avr->vendor, avr->part_number, avr);
}

bool avr_erased(const avr_t *avr)
{
    return avr->erased;
}

void avr_board_report(const avr_t *avr)
{
    std::printf("Hardware Version: %d\n", avr->hw_version);
    std::printf("Firmware Version: %d.%d\n", avr->sw_major, avr->sw_minor);
    std::printf("      SCK Period: %.1f usec\n", avr->sck_duration * 8000000.0 / 7372800.0 + 0.05);
    if (avr->stk500) {
        std::printf("        Top Card: %s\n", topcard_name(avr->topcard));
        std::printf("  Target Voltage: %.1f V\n", avr->vtarget / 10.0);
        std::printf("    AREF Voltage: %.1f V\n", avr->vadjust / 10.0);
        std::printf("      Oscillator: ");
        if (avr->osc_pscale == 0) {
            std::printf("Off\n");
        } else {
            const std::uint16_t divisor = avr->osc_pscale < osc_prescaler_divisors.size()
                                              ? osc_prescaler_divisors[avr->osc_pscale]
                                              : 1;
            const double hz = static_cast<double>(osc_base_hz / (avr->osc_cmatch + 1u)) / divisor;
            if (hz > 1000000)
                std::printf("%.3f MHz\n", hz / 1000000);
            else if (hz > 1000)
                std::printf("%.3f kHz\n", hz / 1000);
            else
                std::printf("%.3f Hz\n", hz);
        }
    }
    std::printf("Vendor Code = %x, Part Family = %x, Part Number = %x\n", avr->vendor,
                avr->part_family, avr->part_number);
}

void avr_erase(avr_t *avr)
{
    if (debug >= 1)
        std::printf("Erasing...\n");
    const std::array<std::uint8_t, 7> body{
        CMD_CHIP_ERASE_ISP,
        static_cast<std::uint8_t>(30 * avr->device.write_delay),  // erase delay, ms
        0x00,  // poll method: wait the delay
        0xAC,  // Chip Erase instruction
        0x80,
        0x00,
        0x00,
    };
    std::array<std::uint8_t, 2> reply{};
    lateness_expect_polling(avr->lateness);
    avr_command(avr, body, reply, {1}, "Chip erase failed.\n");
    avr->erased = true;
    // An erase also clears the lock bits, and a protected part shows its real signature only
    // afterwards.
    avr_probe(avr);
}
