// Faults by option, so that tests can reach every error path of a host.
//
// Syntax of one --fault argument (numbers in hex, with or without 0x, unless said otherwise):
//   KIND:CMD          every answer to command id CMD ("any": every command)
//   KIND:CMD:N        only the answer to the Nth such command of the run (N decimal, from 1)
//   KIND:CMD:N+       the Nth and every later one
// with KIND one of
//   checksum  the answer's checksum is wrong           sequence  it carries sequence + 1
//   start     its first byte is not MESSAGE_START     token     its TOKEN byte is wrong
//   zerolen   its size field says 0                    longlen   its size field says 300
//   truncate  only the header and half the body are sent, then nothing
//   silent    nothing is sent                          status    its status byte is 0xC0
//   status2   its last (second status) byte is 0xC0    id        its command id is wrong
//   short     its last byte is left out (the frame itself is well formed)
//   hold      it is not sent until the sim gets SIGUSR2 (serve.h), then as usual
//   flood     garbage without end instead of it and of every later answer of the run
//             (bytes that never form a frame: no MESSAGE_START among them), until the host
//             closes the port; the commands are still carried out
// or, with a time in milliseconds (decimal) before CMD,
//   late:MS:CMD[:N[+]]   the answer goes out MS later than it would
//   drip:MS:CMD[:N[+]]   its bytes go out MS apart, the first MS after the answer is ready
//   stall:MS:CMD[:N[+]]  its 5-byte header goes out, then MS of silence, then the rest
//   stallsum:MS:CMD[:N[+]]  all but its checksum goes out, then MS of silence, then the checksum
// (an answer held back, by these or by hold, holds back every answer after it: the line stays
// in order)
// and the chip and line faults
//   signon:K[:silent|other]  the first K sign-ons of each run get no answer, or a well-formed
//                            answer naming no programmer ("other")
//   stuck:ADDR:BIT           flash bit BIT (0 to 7) of byte ADDR stays 1
//   slow:ADDR:K              after byte ADDR is programmed, the next K host reads of it see 0xFF
//   noprog                   the target never echoes 0x53: programming mode cannot be entered
//   nolock                   the chip ignores every lock-bit write instruction
//   fusebits:extended|high|low:MASK
//                            the bits of MASK (two hex digits) in that fuse byte cannot be
//                            programmed: they always read 1
//   lockbits:MASK            the bits of MASK (two hex digits, where Read Lock Bits shows them)
//                            in the lock byte cannot be programmed: they always read 1
//   protect                  the signature reads 00 01 02 until a chip erase
//   hangup:N                 after N answered frames of a run, the next frame closes the line
// Commands are counted per run (from the host's open of the port). A fault changes only what
// goes on the line; the command itself is carried out as usual.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "frame.h"
#include "line.h"
#include "programmer.h"
#include "target.h"

enum class fault_kind {
    checksum,
    sequence,
    start,
    token,
    zerolen,
    longlen,
    truncate,
    silent,
    hold,
    status,
    status2,
    id,
    short_answer,
    flood,
    late,
    drip,
    stall,
    stallsum,
    signon,
    stuck,
    slow,
    noprog,
    nolock,
    fusebits,
    lockbits,
    protect,
    hangup,
};

constexpr int any_command = -1;

struct fault_t {
    fault_kind kind = fault_kind::silent;
    int command = any_command;   // command id, or any_command
    std::uint32_t nth = 0;       // 0: every one
    bool onward = false;         // the nth and all later ones
    std::uint32_t count = 0;     // signon: K; slow: K; hangup: N
    bool signon_other = false;   // signon: answer naming no programmer instead of silence
    std::uint32_t address = 0;   // stuck, slow
    std::uint8_t bit = 0;        // stuck
    std::uint32_t ms = 0;        // late, drip, stall, stallsum: milliseconds
    config_byte fuse = config_byte::fuse_low;   // fusebits
    std::uint8_t mask = 0;                      // fusebits, lockbits
};

// Parses one --fault argument; false (with `fault` unspecified) when it is not valid.
bool fault_parse(std::string_view text, fault_t &fault);

// The chip faults among `faults`, for target_init.
chip_faults_t fault_chip(const std::vector<fault_t> &faults);

// N of the line fault hangup:N, or -1 when there is none.
std::int64_t fault_hangup_after(const std::vector<fault_t> &faults);

// Commands seen in the current run, for matching faults to "the Nth such command".
struct fault_counters_t {
    std::array<std::uint32_t, 256> per_command{};
    std::uint32_t total = 0;
};

// How the answer to one command is to be put on the line.
struct answer_shape_t {
    bool checksum = false, sequence = false, start = false, token = false;
    bool zerolen = false, longlen = false, truncate = false, silent = false;
    bool status = false, status2 = false, id = false, short_answer = false;
    bool signon_other = false;
    bool flood = false;
    answer_timing_t timing;   // late, drip, stall, stallsum, hold
    bool any = false;         // some fault applies (for the log)
};

// Counts command `id` and returns the faults that apply to its answer.
answer_shape_t fault_match(const std::vector<fault_t> &faults, fault_counters_t &counters,
                           std::uint8_t id);

// Frames `answer` with `sequence` as `shape` says; `out.size` is 0 for no answer at all (silent,
// flood). When the bytes go out (late, drip, stall, stallsum, hold, flood) is the line's business
// (line.h).
void fault_frame(const answer_shape_t &shape, std::uint8_t sequence, const message_t &answer,
                 frame_bytes_t &out);
