// The target benchmark: the library's code size and RAM, its cycles per byte for every form,
// byte by byte and in bulk, against the floor of a far-read copy loop on the same core, and
// the whole configuration by both example firmwares (bit-banged and SPI) in cycles per byte
// and milliseconds at 16 MHz, on the three bundled TTF files (medians) and on the dense
// bitstream of bench/dense_bitstream.ttf, whose SPI load carries the goals. Each figure comes
// from the simulated ATmega128 (zarvik-target-runner); the blocks are made by zarvik's own
// writers.
//
//   bench_target    prints every figure with its goal and PASS or MISS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/ttf.h"
#include "pack/huffman.h"
#include "pack/zeros.h"
#include "report.h"
#include "runner_client.h"

namespace {

constexpr double clock_hz = 16e6;
constexpr std::uint32_t region = 0x14000;
constexpr std::uint8_t bulk_chunk = 64;   // as the example firmware reads

struct form_t {
    const char *name;
    bool plain;
    std::uint32_t (*write)(std::span<const std::uint8_t>, std::span<std::uint8_t>);
    double bulk_goal;   // cycles a byte through zdata_read, on the bundled files
    double spi_goal;    // cycles a byte of the SPI example's whole load of the dense bitstream
};

const form_t forms[] = {
    {"zero-run", false, pack_zeros, 12, 30},
    {"Huffman", false, pack_huffman, 40, 50},
    {"plain", true, store_unpacked, 12, 30},
};

constexpr unsigned code_goal = 1024;   // bytes of library code, in each build

struct example_t {
    const char *name;
    const char *binary, *plain_binary;
};

const example_t examples[] = {
    {"bit-banged", EXAMPLE_BIN, EXAMPLE_PLAIN_BIN},
    {"SPI", EXAMPLE_SPI_BIN, EXAMPLE_SPI_PLAIN_BIN},
};

const char *const example_files[] = {"main.ttf", "fpga2.ttf", "dspcfg.ttf"};

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "bench_target: %s\n", what.c_str());
    std::exit(exit_bench_broken);
}

std::string command_output(const std::string &command)
{
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        broken("cannot run " + command);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        text += buffer;
    if (pclose(pipe) != 0)
        broken(command + " failed");
    return text;
}

// text + data and bss of the objects of one build, from avr-size's Berkeley format (a line
// per object).
struct size_t_ {
    unsigned code = 0, bss = 0;
};

size_t_ library_size(const std::string &objects)
{
    const std::string text = command_output(std::string(AVR_SIZE) + " " + objects);
    size_t_ size;
    std::size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
        unsigned code = 0, data = 0, bss = 0;
        if (std::sscanf(text.c_str() + line + 1, "%u %u %u", &code, &data, &bss) != 3)
            broken("unexpected avr-size output: " + text);
        size.code += code + data;
        size.bss += bss;
        line = text.find('\n', line + 1);
    }
    return size;
}

// The most stack any function of the library takes, from avr-gcc's -fstack-usage.
unsigned deepest_frame(const std::string &stack_usage)
{
    std::FILE *file = std::fopen(stack_usage.c_str(), "r");
    if (!file)
        broken("cannot read " + stack_usage);
    unsigned deepest = 0;
    char name[256];
    unsigned bytes = 0;
    while (std::fscanf(file, "%255s %u %*s", name, &bytes) == 2)
        deepest = std::max(deepest, bytes);
    std::fclose(file);
    return deepest;
}

std::vector<std::uint8_t> ttf_bytes(const std::string &relative)
{
    std::vector<std::uint8_t> buffer(131072);
    const std::string path = std::string(ZARVIK_SOURCE_DIR) + "/" + relative;
    buffer.resize(static_cast<std::size_t>(read_ttf(path.c_str(), buffer)));
    return buffer;
}

std::vector<std::uint8_t> block_of(const form_t &form, const std::vector<std::uint8_t> &source)
{
    std::vector<std::uint8_t> room(target_flash_size - region);
    room.resize(form.write(source, room));
    return room;
}

std::vector<std::uint8_t> image_with(const std::string &firmware,
                                     const std::vector<std::uint8_t> &block)
{
    std::vector<std::uint8_t> image = image_with_firmware(firmware);
    std::copy(block.begin(), block.end(), image.begin() + region);
    return image;
}

struct read_cost_t {
    double per_byte, bulk;
};

// Runs a probe image holding two timed commands over `length` bytes each; their cycles a byte.
read_cost_t timed_pair(const std::vector<std::uint8_t> &image, std::size_t length)
{
    const runner_result_t run = run_image(RUNNER_BINARY, {"--probe"}, image);
    if (run.status != 0 || run.marks.size() != 4)
        broken("probe run failed: " + run.stderr_text);
    const auto bytes = static_cast<double>(length);
    return {static_cast<double>(run.marks[1] - run.marks[0]) / bytes,
            static_cast<double>(run.marks[3] - run.marks[2]) / bytes};
}

read_cost_t read_cost(const form_t &form, const std::vector<std::uint8_t> &source)
{
    std::vector<std::uint8_t> image =
        image_with(form.plain ? PROBE_PLAIN_BIN : PROBE_BIN, block_of(form, source));
    put_probe_commands(image, {{probe_op::time_bytes, region},
                               {probe_op::time_bulk, region, bulk_chunk}});
    return timed_pair(image, source.size());
}

// The cycles of a far-read copy of the plain block's bytes into the buffer, per byte: rolled
// and unrolled.
read_cost_t copy_floor(const std::vector<std::uint8_t> &source)
{
    std::vector<std::uint8_t> image =
        image_with(PROBE_PLAIN_BIN, block_of(forms[2], source));
    put_probe_commands(image, {{probe_op::time_copy, region, bulk_chunk},
                               {probe_op::time_copy_unrolled, region, bulk_chunk}});
    return timed_pair(image, source.size());
}

// The cycles of the example's whole run: reset, configuration, initialisation clocks.
double configuration_cycles(const example_t &example, const form_t &form,
                            const std::vector<std::uint8_t> &source)
{
    const std::vector<std::uint8_t> image =
        image_with(form.plain ? example.plain_binary : example.binary, block_of(form, source));
    const runner_result_t run =
        run_image(RUNNER_BINARY, {}, image, static_cast<std::uint32_t>(source.size()));
    if (run.status != 0 || run.out != source)
        broken(std::string(example.name) + " example run failed: " + run.stderr_text);
    return static_cast<double>(run.cycles);
}

std::string each_of(const std::vector<double> &values, const char *format)
{
    std::string text;
    for (const double value : values) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, format, value);
        if (!text.empty())
            text += ' ';
        text += buffer;
    }
    return text;
}

std::string text(const char *format, double a, double b = 0, double c = 0, double d = 0)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
    return buffer;
}

}  // namespace

int main()
{
    std::vector<std::vector<std::uint8_t>> sources;
    std::printf("Inputs:");
    for (const char *name : example_files) {
        sources.push_back(ttf_bytes(std::string("examples/") + name));
        std::printf(" %s (%zu bytes)", name, sources.back().size());
    }
    const std::vector<std::uint8_t> dense = ttf_bytes("bench/dense_bitstream.ttf");
    std::printf("; dense_bitstream.ttf (%zu bytes)\n\n", dense.size());

    const size_t_ packed = library_size(LIBRARY_OBJECTS), plain = library_size(LIBRARY_PLAIN_OBJECTS);
    const std::string code_goal_text = text("at most %.0f bytes", code_goal);
    report_figure("library code, packed / plain build",
                  text("%.0f / %.0f bytes", packed.code, plain.code).c_str(),
                  code_goal_text.c_str(), packed.code <= code_goal && plain.code <= code_goal);
    const unsigned frame = deepest_frame(LIBRARY_STACK_USAGE);
    report_figure("RAM: reader / library's own / deepest C frame",
                  text("14 / %.0f / %.0f bytes (+ return addresses)", packed.bss, frame).c_str(),
                  nullptr, true);

    std::vector<double> rolled, unrolled;
    for (const std::vector<std::uint8_t> &source : sources) {
        const read_cost_t floor = copy_floor(source);
        rolled.push_back(floor.per_byte);
        unrolled.push_back(floor.bulk);
    }
    report_figure("floor: far-read copy, rolled / unrolled x8",
                  text("%.1f / %.1f cycles a byte", median(rolled), median(unrolled)).c_str(),
                  nullptr, true);

    for (const form_t &form : forms) {
        std::vector<double> per_byte, bulk;
        for (const std::vector<std::uint8_t> &source : sources) {
            const read_cost_t cost = read_cost(form, source);
            per_byte.push_back(cost.per_byte);
            bulk.push_back(cost.bulk);
        }
        const std::string label = std::string(form.name) + ": cycles a byte, zdata_read_byte";
        report_figure(label.c_str(), text("%.1f", median(per_byte)).c_str(), nullptr, true);
        const std::string bulk_label = std::string(form.name) + ": cycles a byte, zdata_read";
        const std::string goal = text("at most %.0f", form.bulk_goal);
        report_figure(bulk_label.c_str(),
                      (text("%.1f (", median(bulk)) + each_of(bulk, "%.1f") + ")").c_str(),
                      goal.c_str(), median(bulk) <= form.bulk_goal);
    }

    // Both examples on the same blocks in the same run, so that the ratio compares like with
    // like.
    for (const form_t &form : forms) {
        std::vector<double> per_byte[2], seconds[2], ratio;
        for (const std::vector<std::uint8_t> &source : sources) {
            double cycles[2];
            for (std::size_t e = 0; e < 2; ++e) {
                cycles[e] = configuration_cycles(examples[e], form, source);
                per_byte[e].push_back(cycles[e] / static_cast<double>(source.size()));
                seconds[e].push_back(cycles[e] / clock_hz);
            }
            ratio.push_back(cycles[0] / cycles[1]);
        }
        for (std::size_t e = 0; e < 2; ++e) {
            const std::string label = std::string(form.name) + ": configuration, " +
                                      examples[e].name + " example";
            const std::string value =
                text("%.1f cycles a byte, %.1f ms (", median(per_byte[e]),
                     1e3 * median(seconds[e])) +
                each_of(per_byte[e], "%.1f") + "; " + each_of(seconds[e], "%.4f") + " s)";
            report_figure(label.c_str(), value.c_str(), nullptr, true);
        }
        const std::string label = std::string(form.name) + ": bit-banged / SPI, same run";
        report_figure(label.c_str(),
                      (text("%.2f (", median(ratio)) + each_of(ratio, "%.2f") + ")").c_str(),
                      nullptr, true);
    }

    // The goal: a whole SPI load of the dense bitstream, reset to the last clock; with what
    // zdata_read takes of it.
    for (const form_t &form : forms) {
        const read_cost_t cost = read_cost(form, dense);
        const std::string read_label = std::string(form.name) + ": zdata_read, dense bitstream";
        report_figure(read_label.c_str(), text("%.1f cycles a byte", cost.bulk).c_str(), nullptr,
                      true);
        const double cycles = configuration_cycles(examples[1], form, dense);
        const double per_byte = cycles / static_cast<double>(dense.size());
        const std::string label = std::string(form.name) + ": SPI load, dense bitstream";
        const std::string goal = text("at most %.0f cycles a byte", form.spi_goal);
        report_figure(label.c_str(),
                      text("%.1f cycles a byte, %.1f ms", per_byte, 1e3 * cycles / clock_hz).c_str(),
                      goal.c_str(), per_byte <= form.spi_goal);
    }
    return report_status();
}
