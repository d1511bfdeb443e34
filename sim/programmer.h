// The STK500v2 programmer: carries out one command body (AVR068) and builds its answer body,
// driving the target through its ISP lines (target.h).
//
// Its own address counter, set by CMD_LOAD_ADDRESS, counts flash words or EEPROM bytes and
// advances over the data read or programmed. With bit 31 of the loaded address set, the
// programmer sends Load Extended Address (0x4D) before the first flash access and again each
// time the counter crosses a 64 Ki-word boundary.
//
// Answers: command id, status, data, and a second status where the command has one. A body too
// short for its command, a byte count over 256, or a refused parameter give STATUS_CMD_FAILED;
// an unknown id gives STATUS_CMD_UNKNOWN.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "target.h"
#include "wire.h"

// An answer body, at most max_body_size bytes.
struct message_t {
    std::array<std::uint8_t, max_body_size> bytes{};
    std::size_t size = 0;
};

// Appends a byte; a byte beyond the capacity is dropped (no answer built here comes near it).
void message_put(message_t &message, std::uint8_t byte);

// One programmer parameter (CMD_SET_PARAMETER / CMD_GET_PARAMETER).
struct parameter_info_t {
    std::uint8_t id;
    const char *name;            // for --param, e.g. "vtarget"
    std::uint8_t initial;        // value at power-up unless --param gives another
    bool writable;               // read-only ones refuse CMD_SET_PARAMETER
    bool stk500_only;            // refused altogether by an AVRISP
};

constexpr std::array<parameter_info_t, 15> parameter_table{{
    {PARAM_BUILD_NUMBER_LOW, "build_number_low", 0x00, false, false},
    {PARAM_BUILD_NUMBER_HIGH, "build_number_high", 0x00, false, false},
    {PARAM_HW_VER, "hw_ver", 0x02, false, false},
    {PARAM_SW_MAJOR, "sw_major", 0x02, false, false},
    {PARAM_SW_MINOR, "sw_minor", 0x0A, false, false},
    {PARAM_VTARGET, "vtarget", 50, true, false},         // tenths of a volt
    {PARAM_VADJUST, "vadjust", 50, true, true},          // tenths of a volt
    {PARAM_OSC_PSCALE, "osc_pscale", 0x02, true, true},
    {PARAM_OSC_CMATCH, "osc_cmatch", 0x01, true, true},
    {PARAM_SCK_DURATION, "sck_duration", 0x01, true, false},
    {PARAM_TOPCARD_DETECT, "topcard_detect", 0xFF, false, true},   // 0xFF: none
    {PARAM_STATUS, "status", 0x00, false, false},
    {PARAM_DATA, "data", 0x00, true, false},
    {PARAM_RESET_POLARITY, "reset_polarity", 0x01, true, false},
    {PARAM_CONTROLLER_INIT, "controller_init", 0x00, true, false},
}};

// The table entry of a parameter id, or null.
const parameter_info_t *parameter_find(std::uint8_t id);

struct programmer_t {
    bool avrisp = false;   // signs on as "AVRISP_2" and refuses the STK500-only parameters
    std::array<std::uint8_t, 256> parameters{};   // current values, indexed by parameter id
    std::uint32_t address = 0;                    // word (flash) or byte (EEPROM) address
    bool extended = false;                        // bit 31 of the last CMD_LOAD_ADDRESS
    bool extended_pending = false;                // Load Extended Address still to be sent
    bool in_progmode = false;
    std::uint64_t signons = 0;
    // The programmer's own clock (CLOCK_MONOTONIC ns): where its last command ended. Commands
    // are carried out one after the other, so it never goes back.
    std::int64_t now_ns = 0;
    target_t target;
};

// Value and RDY/BSY polling give up after this long and answer with a time-out status.
constexpr std::int64_t poll_timeout_ns = 100'000'000;

// Puts the programmer in its power-up state, with the parameter values from the table
// overridden by `parameters` where `parameter_set` says so.
void programmer_init(programmer_t &programmer, bool avrisp,
                     const std::array<std::uint8_t, 256> &parameters,
                     const std::array<bool, 256> &parameter_set);

// Carries out `body` (at least one byte: the command id), which begins at `start_ns` or where
// the command before it ended, whichever is later, and writes the answer body into `answer`.
// Takes no real time: the delays the command asks for and, when it polls, the chip's write
// times move `now_ns` on, and the answer is ready at `now_ns` afterwards. The caller sends it
// no earlier than that, paced line or not.
void programmer_handle(programmer_t &programmer, std::span<const std::uint8_t> body,
                       message_t &answer, std::int64_t start_ns);
