#include "run_records.h"

#include <sstream>
#include <stdexcept>

#include "files.h"
#include "process.h"

namespace {

constexpr const char *read_script = R"(import json, sys
data = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')
lines = data.split('\n')
if lines and lines[-1] == '':
    lines.pop()
else:
    lines[-1] = '\x00' + lines[-1]
for n, line in enumerate(lines):
    try:
        if line.startswith('\x00'):
            raise ValueError('no newline')
        record = json.loads(line)
        if not isinstance(record, dict):
            raise ValueError('not an object')
        for key, value in record.items():
            print(n, json.dumps(key), json.dumps(value, sort_keys=True), sep='\t')
    except ValueError:
        print(n, '"!invalid"', json.dumps(line), sep='\t')
)";

constexpr const char *crc_script = R"(import sys, zlib
data = open(sys.argv[1], 'rb').read()
crc = 0
for pair in sys.argv[2:]:
    begin, end = (int(x) for x in pair.split(':'))
    crc = zlib.crc32(data[begin:end], crc)
print('%08x' % crc)
)";

std::string python(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv{ZARVIK_PYTHON3, "-c"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const process_result_t result = run_process(argv, std::chrono::seconds(30));
    if (result.status != 0)
        throw std::runtime_error("python3 failed: " + result.err);
    return result.out;
}

// The JSON text of a name as json.dumps writes it, back to the name (the record's names are
// plain).
std::string unquoted(const std::string &text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::vector<run_record_t> read_run_records(const std::string &path)
{
    std::vector<run_record_t> records;
    std::istringstream lines(python({read_script, path}));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first_tab = line.find('\t');
        const std::size_t second_tab = line.find('\t', first_tab + 1);
        if (first_tab == std::string::npos || second_tab == std::string::npos)
            throw std::runtime_error("unreadable line from python3: " + line);
        const std::size_t n = std::stoul(line.substr(0, first_tab));
        if (records.size() <= n)
            records.resize(n + 1);
        records[n][unquoted(line.substr(first_tab + 1, second_tab - first_tab - 1))] =
            line.substr(second_tab + 1);
    }
    return records;
}

std::vector<std::string> field_names(const run_record_t &record)
{
    std::vector<std::string> names;
    for (const auto &[name, value] : record)
        names.push_back(name);
    return names;
}

std::string zlib_crc32(const std::vector<std::uint8_t> &image,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>> &ranges)
{
    const std::string dir = make_temp_dir("crc");
    write_file(dir + "/image.bin", image);
    std::vector<std::string> arguments{crc_script, dir + "/image.bin"};
    for (const auto &[begin, end] : ranges)
        arguments.push_back(std::to_string(begin) + ":" + std::to_string(end));
    std::string out = python(arguments);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
