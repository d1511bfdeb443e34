/*
 * Builds the one-line JSON record of a run from the run state and the way the run ended.
 * record_text opens the object and passes the output string and one `first` flag through the
 * helpers for link, image, fuses and end, which add what the run came to know, so an early end
 * leaves fields out. image_crc32 covers the same ranges that add_image lists, and record_time
 * turns the start time into UTC text.
 */
#include "run/record.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "image/layout.h"
#include "link/platform/clock.h"
#include "run/crc32.h"

namespace {

void add_string(std::string &out, std::string_view text)
{
    out += '"';
    for (const char ch : text) {
        // Where char is signed, 0xE9 would otherwise be negative, pass the test for control
        // characters and print as ffffffe9.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Not every name is UTF-8: a byte above 0x7E stands for itself, as in Latin-1, so
            // that the line always parses.
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", byte);
            out += escape.data();
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Writes the comma between members, then the name; the caller must append the value next. `first`
// belongs to one object: a nested object needs a fresh flag, or it would begin with a comma.
void add_name(std::string &out, bool &first, std::string_view name)
{
    if (!first)
        out += ", ";
    first = false;
    add_string(out, name);
    out += ": ";
}

void add_number(std::string &out, unsigned long value)
{
    out += std::to_string(value);
}

// Writes both numbers as given. Whether the second is exclusive or the last byte is the caller's
// choice: code ranges pass their end, data ranges their last byte.
void add_pair(std::string &out, unsigned long first, unsigned long end)
{
    out += '[';
    add_number(out, first);
    out += ", ";
    add_number(out, end);
    out += ']';
}

// Lower case without a prefix, padded with zeros to at least `digits`: hex(0x0A, 2) gives "0a".
std::string hex(unsigned value, int digits)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%0*x", digits, value);
    return text.data();
}

std::string_view form_name(pack_form form)
{
    switch (form) {
    case pack_form::huffman: return "huffman";
    case pack_form::plain: return "plain";
    default: return "zero-run";
    }
}

std::string block_id(const run_state_t &run, std::size_t k)
{
    const identifier_t id = entry_identifier(run.ttf_files, k);
    // The search is bounded by the array, so an identifier that fills it without a zero byte is
    // taken whole.
    return std::string(id.data(), std::find(id.begin(), id.end(), '\0'));
}

// The three facts are tested separately, so a run that ended between learning one and the next
// still records what it had.
void add_link(std::string &out, bool &first, const avr_facts_t &link)
{
    if (link.versions_known) {
        add_name(out, first, "programmer");
        bool inner = true;
        out += '{';
        add_name(out, inner, "kind");
        add_string(out, link.stk500 ? "stk500" : "avrisp");
        add_name(out, inner, "hardware");
        add_number(out, link.hardware);
        add_name(out, inner, "firmware");
        // A string, since as a JSON number version 2.10 would be the same as 2.1.
        add_string(out, std::to_string(link.sw_major) + "." + std::to_string(link.sw_minor));
        out += '}';
    }
    if (link.signature_known) {
        add_name(out, first, "signature");
        // The bytes run together in order: 0x1E, 0x97, 0x02 give "1e9702".
        add_string(out, hex(link.signature[0], 2) + hex(link.signature[1], 2) +
                            hex(link.signature[2], 2));
    }
    if (link.device != nullptr) {
        add_name(out, first, "device");
        add_string(out, link.device);
    }
}

void add_image(std::string &out, bool &first, const run_state_t &run)
{
    if (!run.code_read)
        return;
    add_name(out, first, "code_end");
    add_number(out, run.code_end);
    if (!run.blocks.empty()) {
        add_name(out, first, "data");
        out += '[';
        for (std::size_t k = 0; k < run.blocks.size(); k++) {
            const ttf_block_t &block = run.blocks[k];
            out += k == 0 ? "{" : ", {";
            bool inner = true;
            add_name(out, inner, "file");
            // Block k belongs to file k, so `blocks` must not be longer than `ttf_files` and both
            // must keep the same order.
            add_string(out, run.ttf_files[k]);
            add_name(out, inner, "id");
            add_string(out, block_id(run, k));
            add_name(out, inner, "form");
            add_string(out, form_name(run.form));
            add_name(out, inner, "address");
            add_number(out, block.address);
            add_name(out, inner, "bytes");
            add_number(out, block.bytes);
            add_name(out, inner, "packed");
            // The block's size counts two bytes more than the packed figure: a size of 1002 is
            // recorded as 1000.
            add_number(out, block.size - 2);
            out += '}';
        }
        out += ']';
    }
    // The Memory line's ranges: the code with its end, each block with its last byte.
    add_name(out, first, "ranges");
    out += '[';
    add_pair(out, 0, run.code_end);
    for (const ttf_block_t &block : run.blocks) {
        out += ", ";
        // The last byte is inclusive: address 65536 with size 1002 gives [65536, 66537].
        add_pair(out, block.address, block.address + block.size - 1);
    }
    out += ']';
    // Left out until the image is assembled. Eight digits keep the leading zeros of the checksum.
    if (run.image_assembled) {
        add_name(out, first, "image_crc32");
        add_string(out, hex(run.image_crc, 8));
    }
}

// `known` is indexed by fuse_byte, so `names` and `values` below must keep the order extended,
// high, low. A byte not read is left out, and with none read there is no "fuses" member.
void add_fuses(std::string &out, bool &first, const fuse_read_t &fuses)
{
    if (!fuses.known[0] && !fuses.known[1] && !fuses.known[2])
        return;
    add_name(out, first, "fuses");
    out += '{';
    bool inner = true;
    constexpr std::array<std::string_view, 3> names{"extended", "high", "low"};
    const std::array<std::uint8_t, 3> values{fuses.bytes.extended, fuses.bytes.high,
                                             fuses.bytes.low};
    for (std::size_t k = 0; k < names.size(); k++) {
        if (!fuses.known[k])
            continue;
        add_name(out, inner, names[k]);
        add_string(out, hex(values[k], 2));
    }
    out += '}';
}

void add_end(std::string &out, bool &first, const run_state_t &run, const record_end_t &end)
{
    // A run ended by a stop request has "stopped" in place of "status".
    if (end.stopped == nullptr) {
        add_name(out, first, "status");
        // The low byte is what a POSIX parent process sees as the exit status: -1 is recorded as
        // 255.
        add_number(out, static_cast<unsigned long>(end.status & 0xFF));
    }
    if (end.message[0] != '\0') {
        add_name(out, first, "message");
        add_string(out, end.message);
    }
    if (end.stopped != nullptr) {
        add_name(out, first, "stopped");
        add_string(out, end.stopped);
    }
    // A finished run needs no "verified", and a run that ended before its pass has nothing to put
    // there.
    if (!run.finished && run.pass_begun) {
        add_name(out, first, "verified");
        out += '[';
        add_pair(out, 0, run.pass.code_verified_end);
        // Without this test an empty data range would be written with its last byte before its
        // start. With data from 65536 verified up to 65792, the pair is [65536, 65791].
        if (run.pass.data_verified_end > run.pass.data_start) {
            out += ", ";
            add_pair(out, run.pass.data_start, run.pass.data_verified_end - 1);
        }
        out += ']';
    }
    if (run.link.late_known) {
        add_name(out, first, "late_ms");
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%.1f", run.link.late_ms);
        out += text.data();
    }
}

}  // namespace

std::string record_time(std::int64_t unix_ms)
{
    // Days since 1970 to the civil date (the proleptic Gregorian calendar).
    std::int64_t days = unix_ms / 86400000;
    std::int64_t ms_of_day = unix_ms % 86400000;
    // Division truncates toward zero, so times before 1970 need a step down: -1 ms becomes day -1
    // with 86399999 ms, which is 1969-12-31T23:59:59.999Z.
    if (ms_of_day < 0) {
        ms_of_day += 86400000;
        days -= 1;
    }
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its counted year
    // and shifts no other month.
    const std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
    // for negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes the leap days out before dividing by 365. For 2000-02-29, day 11016 since 1970, z is
    // 730484, the era 4, day_of_era 146096 and the year of the era 399.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, and 153 is the length of five months from March on. In the
    // same example day_of_year is 365, so mp is 11, the day 29 and the month 2.
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, hence the 1:
    // 399 + 1600 + 1 is 2000.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(ms_of_day / 3600000),
                  static_cast<long long>(ms_of_day / 60000 % 60),
                  static_cast<long long>(ms_of_day / 1000 % 60),
                  static_cast<long long>(ms_of_day % 1000));
    return text.data();
}

// The code end and the blocks must lie inside the image, since the spans are cut without a bounds
// check.
std::uint32_t image_crc32(const flash_image_t &image, const run_state_t &run)
{
    // The ranges of the record in their order, so that the checksum can be computed again
    // from the record and a flash dump: the code, then each block to its last byte (an odd
    // block's pad byte and the directory lie outside them).
    const std::span<const std::uint8_t> bytes(image);
    std::uint32_t crc = crc32_update(0, bytes.first(run.code_end));
    for (const ttf_block_t &block : run.blocks)
        crc = crc32_update(crc, bytes.subspan(block.address, block.size));
    return crc;
}

std::string record_text(const run_state_t &run, const record_end_t &end)
{
    std::string out = "{";
    bool first = true;
    add_name(out, first, "zarvik");
    add_string(out, "1.4");
    add_name(out, first, "start");
    add_string(out, record_time(run.start_unix_ms));
    add_name(out, first, "seconds");
    std::array<char, 32> seconds{};
    // Both times must come from the same clock. Ticks per millisecond times 1000 are ticks per
    // second, so 2.5 seconds print as 2.500.
    std::snprintf(seconds.data(), seconds.size(), "%.3f",
                  static_cast<double>(end.now - run.start_clock) /
                      static_cast<double>(clock_ticks_per_ms * 1000));
    out += seconds.data();
    add_name(out, first, "port");
    add_string(out, run.device_name);
    add_name(out, first, "mode");
    add_string(out, run.write_mode ? "write" : "verify");
    add_link(out, first, run.link);
    add_image(out, first, run);
    add_fuses(out, first, run.fuses);
    // Three outcomes: no member when the lock step was not reached, two hex digits when the byte
    // was read, and "not set" otherwise.
    if (run.lock != run_state_t::lock_t::not_reached) {
        add_name(out, first, "lock");
        add_string(out, run.lock == run_state_t::lock_t::read ? hex(run.lock_byte, 2)
                                                               : std::string("not set"));
    }
    add_end(out, first, run, end);
    // The newline ends the record, so records appended to one file stay one to a line.
    out += "}\n";
    return out;
}
