// The answer side of avr_send on arbitrary bytes from the port, in up to four exchanges in a
// row, against a model of the frame rules: what each exchange must take from the line, what it
// must return and which bytes of the reply it may fill.
//
// Input: 7 bytes of setup, then the bytes that arrive.
//   0        reply capacity, low 8 bits
//   1        bit 0: reply capacity bit 8; bits 1-2: debug level; bit 3: avr_exchange in
//            place of avr_send; bit 4: body size bit 8
//   2        sequence number before the first exchange
//   3        body size, low 8 bits (the body's bytes are a pattern)
//   4        most bytes one read returns, 0 for no limit
//   5, 6     the read (or discard), the write that fails; 0xFF for none
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "debug.h"
#include "fail.h"
#include "frames.h"
#include "fuzz_serial.h"
#include "fuzz_support.h"
#include "link/avr.h"
#include "link/exchange.h"

namespace {

constexpr std::size_t setup_size = 7;
constexpr int exchanges = 4;
constexpr std::size_t drain_limit = 300;
constexpr std::uint8_t untouched = 0xA5;

struct setup_t {
    std::size_t reply_size;
    int debug_level;
    bool exact;
    std::uint8_t sequence;
    std::size_t body_size;
    std::size_t chunk;
    unsigned failing_read;
    unsigned failing_write;
};

setup_t parse(std::span<const std::uint8_t> head)
{
    const auto at = [head](std::size_t k) { return k < head.size() ? head[k] : std::uint8_t{0}; };
    const auto index = [](std::uint8_t b) { return b == 0xFF ? fuzz_never : unsigned{b}; };
    return setup_t{
        at(0) | (at(1) & 1u) << 8,
        (at(1) >> 1) & 3,
        (at(1) & 8) != 0,
        at(2),
        at(3) | (at(1) & 16u) << 4,
        at(4),
        index(head.size() > 5 ? at(5) : 0xFF),
        index(head.size() > 6 ? at(6) : 0xFF),
    };
}

// What one exchange must do with the bytes `line` holds when it begins.
struct expected_t {
    bool accepted;
    std::size_t length;    // answer body length when accepted
    std::size_t taken;     // bytes the exchange takes from the line, drain included
    bool drained;
    std::size_t fills;     // the most reply bytes, from the first, that may change
};

expected_t model(std::span<const std::uint8_t> line, std::uint8_t sequence,
                 std::size_t reply_size)
{
    const auto drain_after = [line](std::size_t read, std::size_t fills) {
        return expected_t{false, 0, read + std::min(drain_limit, line.size() - read), true, fills};
    };
    if (line.size() < 5)
        return {false, 0, line.size(), false, 0};
    if (line[0] != 0x1B || line[1] != sequence || line[4] != 0x0E)
        return drain_after(5, 0);
    const std::size_t length = line[2] * 256u + line[3];
    if (length == 0 || length > reply_size)
        return drain_after(5, 0);
    if (line.size() < length + 6)
        return {false, 0, line.size(), false, length};
    std::uint8_t sum = 0;
    for (const std::uint8_t b : line.first(length + 6))
        sum ^= b;
    if (sum != 0)
        return drain_after(length + 6, length);
    return {true, length, length + 6, false, length};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The exchange's reports and traces: only their arguments matter here, not the text.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        finding("cannot send stdout to /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);
    const setup_t s = parse(input.first(std::min(setup_size, size)));
    fuzz_line_t &line = fuzz_line();
    line = fuzz_line_t{input.subspan(std::min(setup_size, size)), s.chunk, s.failing_read,
                       s.failing_write, 0, 0, 0, false, {}};
    debug = s.debug_level;

    avr_t avr{};
    avr.in_progmode = true;
    avr.port = serial_open("fuzz");
    avr.sequence = s.sequence;
    std::vector<std::uint8_t> body(s.body_size);
    for (std::size_t k = 0; k < body.size(); ++k)
        body[k] = static_cast<std::uint8_t>(s.sequence + 37 * k);

    for (int round = 0; round < exchanges; ++round) {
        const std::uint8_t sequence = static_cast<std::uint8_t>(avr.sequence + 1);
        const std::span<const std::uint8_t> before = line.arrivals;
        const expected_t expected = model(before, sequence, s.reply_size);
        const std::size_t written_before = line.written.size();
        const unsigned discards_before = line.discards;
        std::vector<std::uint8_t> reply(s.reply_size, untouched);
        std::size_t received = 0xDEAD;
        bool accepted = false;
        try {
            if (s.exact) {
                accepted = avr_exchange(&avr, body, reply);
            } else {
                const int result = avr_send(&avr, body, reply, received);
                require(result == 0 || result == 1, "avr_send returned neither 0 nor 1");
                accepted = result == 1;
            }
        } catch (const fuzz_exit &exit) {
            const std::string_view message(exit.message.data());
            require(line.failed, "the exchange failed on a line that did not");
            require(exit.status == exit_link &&
                        (message == "avr-send: read error\n" ||
                         message == "avr-send: write error\n"),
                    "the exchange failed with another status or message");
            require(avr.line_gone, "a failed line is still taken for one that works");
            return 0;
        }
        require(!line.failed, "a failed read or write went unnoticed");
        require(avr.sequence == sequence, "the sequence number did not advance by one");
        const std::vector<std::uint8_t> frame = frame_encode(sequence, body);
        require(std::equal(line.written.begin() + written_before, line.written.end(),
                           frame.begin(), frame.end()),
                "the frame sent is not the body's frame");

        const bool exact_length = !s.exact || expected.length == reply.size();
        require(accepted == (expected.accepted && exact_length),
                "answer accepted or refused against the frame rules");
        require(before.size() - line.arrivals.size() == expected.taken,
                "the exchange took another number of bytes from the line");
        require(line.discards - discards_before == (expected.drained ? 1u : 0u),
                "drained when it must not, or not once when it must");
        if (!s.exact)
            require(received == (accepted ? expected.length : 0), "wrong received length");
        if (expected.accepted)
            require(std::equal(reply.begin(), reply.begin() + expected.length,
                               before.begin() + 5),
                    "the reply is not the answer's body");
        require(std::all_of(reply.begin() + expected.fills, reply.end(),
                            [](std::uint8_t b) { return b == untouched; }),
                "reply bytes changed behind the answer's length");
        if (line.arrivals.empty())
            break;
    }
    return 0;
}
