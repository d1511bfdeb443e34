#include "faults.h"

#include <algorithm>
#include <charconv>

namespace {

struct kind_entry_t {
    std::string_view name;
    fault_kind kind;
    bool aimed;      // takes CMD[:N[+]]
    bool timed = false;   // takes MS before CMD
};

constexpr std::array<kind_entry_t, 27> kind_table{{
    {"checksum", fault_kind::checksum, true},
    {"sequence", fault_kind::sequence, true},
    {"start", fault_kind::start, true},
    {"token", fault_kind::token, true},
    {"zerolen", fault_kind::zerolen, true},
    {"longlen", fault_kind::longlen, true},
    {"truncate", fault_kind::truncate, true},
    {"silent", fault_kind::silent, true},
    {"hold", fault_kind::hold, true},
    {"status", fault_kind::status, true},
    {"status2", fault_kind::status2, true},
    {"id", fault_kind::id, true},
    {"short", fault_kind::short_answer, true},
    {"flood", fault_kind::flood, true},
    {"late", fault_kind::late, true, true},
    {"drip", fault_kind::drip, true, true},
    {"stall", fault_kind::stall, true, true},
    {"stallsum", fault_kind::stallsum, true, true},
    {"signon", fault_kind::signon, false},
    {"stuck", fault_kind::stuck, false},
    {"slow", fault_kind::slow, false},
    {"noprog", fault_kind::noprog, false},
    {"nolock", fault_kind::nolock, false},
    {"fusebits", fault_kind::fusebits, false},
    {"lockbits", fault_kind::lockbits, false},
    {"protect", fault_kind::protect, false},
    {"hangup", fault_kind::hangup, false},
}};

// What a faulty answer puts in place of the real bytes.
constexpr std::uint8_t bad_start = 0x1A;
constexpr std::uint8_t bad_token = 0x0D;
constexpr std::size_t long_size = 300;
constexpr std::uint8_t wrong_id_flip = 0x40;
constexpr std::array<std::uint8_t, 8> no_programmer_name{'N', 'O', 'N', 'A', 'M', 'E', '_', '2'};

std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return parts;
        text.remove_prefix(colon + 1);
    }
}

bool parse_number(std::string_view text, int base, std::uint32_t &value)
{
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

bool parse_aimed(const std::vector<std::string_view> &parts, fault_t &fault)
{
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    if (parts[1] == "any") {
        fault.command = any_command;
    } else {
        std::uint32_t id = 0;
        if (!parse_number(parts[1], 16, id) || id > 0xFF)
            return false;
        fault.command = static_cast<int>(id);
    }
    if (parts.size() == 3) {
        std::string_view nth = parts[2];
        if (!nth.empty() && nth.back() == '+') {
            fault.onward = true;
            nth.remove_suffix(1);
        }
        if (!parse_number(nth, 10, fault.nth) || fault.nth == 0)
            return false;
    }
    return true;
}

struct fuse_name_t {
    std::string_view name;
    config_byte fuse;
};

constexpr std::array<fuse_name_t, 3> fuse_names{{
    {"extended", config_byte::fuse_extended},
    {"high", config_byte::fuse_high},
    {"low", config_byte::fuse_low},
}};

// MASK of fusebits and lockbits: two hex digits.
bool parse_mask(std::string_view text, fault_t &fault)
{
    std::uint32_t mask = 0;
    if (text.size() != 2 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
        !parse_number(text, 16, mask))
        return false;
    fault.mask = static_cast<std::uint8_t>(mask);
    return true;
}

// fusebits:extended|high|low:MASK.
bool parse_fusebits(const std::vector<std::string_view> &parts, fault_t &fault)
{
    if (parts.size() != 3)
        return false;
    const fuse_name_t *entry = nullptr;
    for (const fuse_name_t &candidate : fuse_names)
        if (candidate.name == parts[1])
            entry = &candidate;
    if (entry == nullptr)
        return false;
    fault.fuse = entry->fuse;
    return parse_mask(parts[2], fault);
}

bool applies(const fault_t &fault, const fault_counters_t &counters, std::uint8_t id)
{
    if (fault.command != any_command && fault.command != id)
        return false;
    std::uint32_t n = fault.command == any_command ? counters.total : counters.per_command[id];
    if (fault.nth == 0)
        return true;
    return fault.onward ? n >= fault.nth : n == fault.nth;
}

}  // namespace

bool fault_parse(std::string_view text, fault_t &fault)
{
    std::vector<std::string_view> parts = split(text);
    const kind_entry_t *entry = nullptr;
    for (const kind_entry_t &candidate : kind_table)
        if (candidate.name == parts[0])
            entry = &candidate;
    if (entry == nullptr)
        return false;
    fault = fault_t{};
    fault.kind = entry->kind;
    if (entry->timed) {
        if (parts.size() < 3 || !parse_number(parts[1], 10, fault.ms) || fault.ms == 0)
            return false;
        parts.erase(parts.begin() + 1);
    }
    if (entry->aimed)
        return parse_aimed(parts, fault);

    std::uint32_t value = 0;
    switch (entry->kind) {
    case fault_kind::signon:
        if (parts.size() < 2 || parts.size() > 3 || !parse_number(parts[1], 10, fault.count))
            return false;
        if (parts.size() == 3) {
            if (parts[2] == "other")
                fault.signon_other = true;
            else if (parts[2] != "silent")
                return false;
        }
        return true;
    case fault_kind::stuck:
        if (parts.size() != 3 || !parse_number(parts[1], 16, fault.address) ||
            !parse_number(parts[2], 10, value) || value > 7)
            return false;
        fault.bit = static_cast<std::uint8_t>(value);
        return true;
    case fault_kind::slow:
        return parts.size() == 3 && parse_number(parts[1], 16, fault.address) &&
               parse_number(parts[2], 10, fault.count);
    case fault_kind::hangup:
        return parts.size() == 2 && parse_number(parts[1], 10, fault.count);
    case fault_kind::fusebits:
        return parse_fusebits(parts, fault);
    case fault_kind::lockbits:
        return parts.size() == 2 && parse_mask(parts[1], fault);
    default:
        return parts.size() == 1;
    }
}

chip_faults_t fault_chip(const std::vector<fault_t> &faults)
{
    chip_faults_t chip;
    for (const fault_t &fault : faults) {
        switch (fault.kind) {
        case fault_kind::stuck:
            chip.stuck.push_back({fault.address, static_cast<std::uint8_t>(1u << fault.bit)});
            break;
        case fault_kind::slow:
            chip.slow = true;
            chip.slow_address = fault.address;
            chip.slow_reads = fault.count;
            break;
        case fault_kind::noprog:
            chip.refuses_programming = true;
            break;
        case fault_kind::protect:
            chip.protected_signature = true;
            break;
        case fault_kind::nolock:
            chip.ignores_lock_writes = true;
            break;
        case fault_kind::fusebits:
            if (fault.fuse == config_byte::fuse_low)
                chip.fixed_fuse_low |= fault.mask;
            else if (fault.fuse == config_byte::fuse_high)
                chip.fixed_fuse_high |= fault.mask;
            else
                chip.fixed_fuse_extended |= fault.mask;
            break;
        case fault_kind::lockbits:
            chip.fixed_lock |= fault.mask;
            break;
        default:
            break;
        }
    }
    return chip;
}

std::int64_t fault_hangup_after(const std::vector<fault_t> &faults)
{
    std::int64_t after = -1;
    for (const fault_t &fault : faults)
        if (fault.kind == fault_kind::hangup)
            after = fault.count;
    return after;
}

answer_shape_t fault_match(const std::vector<fault_t> &faults, fault_counters_t &counters,
                           std::uint8_t id)
{
    counters.per_command[id]++;
    counters.total++;
    answer_shape_t shape;
    answer_timing_t &timing = shape.timing;
    for (const fault_t &fault : faults) {
        if (fault.kind == fault_kind::signon) {
            if (id == CMD_SIGN_ON && counters.per_command[id] <= fault.count) {
                if (fault.signon_other)
                    shape.signon_other = true;
                else
                    shape.silent = true;
                shape.any = true;
            }
            continue;
        }
        if (!applies(fault, counters, id))
            continue;
        switch (fault.kind) {
        case fault_kind::checksum: shape.checksum = true; break;
        case fault_kind::sequence: shape.sequence = true; break;
        case fault_kind::start: shape.start = true; break;
        case fault_kind::token: shape.token = true; break;
        case fault_kind::zerolen: shape.zerolen = true; break;
        case fault_kind::longlen: shape.longlen = true; break;
        case fault_kind::truncate: shape.truncate = true; break;
        case fault_kind::silent: shape.silent = true; break;
        case fault_kind::status: shape.status = true; break;
        case fault_kind::status2: shape.status2 = true; break;
        case fault_kind::id: shape.id = true; break;
        case fault_kind::short_answer: shape.short_answer = true; break;
        case fault_kind::flood: shape.flood = true; break;
        case fault_kind::hold: timing.hold = true; break;
        case fault_kind::late: timing.late_ms = std::max(timing.late_ms, fault.ms); break;
        case fault_kind::drip: timing.drip_ms = std::max(timing.drip_ms, fault.ms); break;
        case fault_kind::stall: timing.stall_ms = std::max(timing.stall_ms, fault.ms); break;
        case fault_kind::stallsum:
            timing.stallsum_ms = std::max(timing.stallsum_ms, fault.ms);
            break;
        default: continue;
        }
        shape.any = true;
    }
    return shape;
}

void fault_frame(const answer_shape_t &shape, std::uint8_t sequence, const message_t &answer,
                 frame_bytes_t &out)
{
    out.size = 0;
    if (shape.silent || shape.flood)
        return;

    message_t body = answer;
    if (shape.signon_other) {
        body.size = 0;
        message_put(body, CMD_SIGN_ON);
        message_put(body, STATUS_CMD_OK);
        message_put(body, static_cast<std::uint8_t>(no_programmer_name.size()));
        for (std::uint8_t c : no_programmer_name)
            message_put(body, c);
    }
    if (shape.status && body.size >= 2)
        body.bytes[1] = STATUS_CMD_FAILED;
    if (shape.status2 && body.size >= 3)
        body.bytes[body.size - 1] = STATUS_CMD_FAILED;
    if (shape.id && body.size >= 1)
        body.bytes[0] ^= wrong_id_flip;
    if (shape.short_answer && body.size > 1)
        body.size--;

    frame_build(sequence, std::span(body.bytes).first(body.size), out);
    if (shape.start)
        out.bytes[0] = bad_start;
    if (shape.sequence)
        out.bytes[1] = static_cast<std::uint8_t>(sequence + 1);
    if (shape.zerolen) {
        out.bytes[2] = 0;
        out.bytes[3] = 0;
    }
    if (shape.longlen) {
        out.bytes[2] = static_cast<std::uint8_t>(long_size >> 8);
        out.bytes[3] = static_cast<std::uint8_t>(long_size);
    }
    if (shape.token)
        out.bytes[4] = bad_token;
    // The checksum covers the header as sent, so that only the intended fault shows.
    std::size_t checksum_at = out.size - 1;
    out.bytes[checksum_at] = frame_checksum(std::span(out.bytes).first(checksum_at));
    if (shape.checksum)
        out.bytes[checksum_at] ^= 0xFF;
    if (shape.truncate)
        out.size = frame_header_size + body.size / 2;
}
