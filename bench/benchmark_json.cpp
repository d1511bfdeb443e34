/*
 * Pulls one benchmark's times out of Google Benchmark JSON by plain text search, without building
 * a JSON tree. benchmark_real_times cuts the list into brace-to-brace entries, and field looks up
 * keys inside one entry at a time, so a value can't come from a neighbour. unit_seconds then gives
 * the factor that turns the entry's own time unit into seconds.
 */
#include "benchmark_json.h"

#include <array>
#include <cstdlib>
#include <string>

namespace {

// The text of `"key": value` inside `entry`, without quotes; empty when missing.
std::string_view field(std::string_view entry, std::string_view key)
{
    // The opening quote and the colon are part of the search text, so a lookup of name does not
    // stop at run_name.
    std::string quoted(1, '"');
    quoted.append(key);
    quoted.append("\":");
    std::size_t at = entry.find(quoted);
    if (at == std::string_view::npos)
        return {};
    at += quoted.size();
    while (at < entry.size() && entry[at] == ' ')
        ++at;
    std::size_t end = at;
    if (at < entry.size() && entry[at] == '"') {
        ++at;
        end = entry.find('"', at);
    } else {
        end = entry.find_first_of(",\n}", at);
    }
    if (end == std::string_view::npos)
        return {};
    return entry.substr(at, end - at);
}

double unit_seconds(std::string_view unit)
{
    struct unit_t {
        std::string_view name;
        double seconds;
    };
    constexpr std::array<unit_t, 4> units{{{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}}};
    for (const unit_t &known : units)
        if (known.name == unit)
            return known.seconds;
    // Zero stands for an unknown or missing unit; the caller drops such an entry.
    return 0;
}

}  // namespace

std::vector<double> benchmark_real_times(std::string_view json, std::string_view name)
{
    std::vector<double> times;
    const std::size_t list = json.find("\"benchmarks\":");
    if (list == std::string_view::npos)
        return times;
    // Starting at the list keeps the braces of the context block before it from being taken for
    // entries.
    std::size_t at = list;
    // The entries are flat objects: no braces inside one.
    for (;;) {
        const std::size_t open = json.find('{', at);
        if (open == std::string_view::npos)
            break;
        const std::size_t close = json.find('}', open);
        if (close == std::string_view::npos)
            break;
        const std::string_view entry = json.substr(open, close - open + 1);
        at = close + 1;
        if (field(entry, "run_name") != name || field(entry, "run_type") != "iteration")
            continue;
        const std::string value(field(entry, "real_time"));
        const double unit = unit_seconds(field(entry, "time_unit"));
        if (!value.empty() && unit > 0)
            times.push_back(std::strtod(value.c_str(), nullptr) * unit);
    }
    return times;
}
