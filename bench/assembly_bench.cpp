// Image assembly with Google Benchmark: the S-record and TTF readers, the three block writers
// and the packed-data reader over 64 KiB of configuration-like data, and a whole 128 KiB
// assembly with its self-check, each in bytes per second. The inputs are those the wire
// benchmarks program (bench_files.h), written into a scratch directory for the run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "fail.h"
#include "image/flash.h"
#include "image/layout.h"
#include "image/srec.h"
#include "image/ttf.h"
#include "pack/huffman.h"
#include "pack/unpack.h"
#include "pack/zeros.h"
#include "report.h"
#include "run/run_state.h"

namespace {

struct assembly_inputs_t {
    bench_inputs_t files;
    std::vector<std::uint8_t> source;   // the bytes of the first TTF file, 65534
};

assembly_inputs_t inputs;
flash_image_t image;
std::array<std::uint8_t, ttf_data_size> ttf_buffer;

// Sends stdout to /dev/null while it lives: the layout writes its part of the "Memory:" line
// there, which is part of the work but not of the benchmark's own report.
struct quiet_stdout_t {
    int saved = -1;

    quiet_stdout_t()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout_t()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

std::span<const std::uint8_t> source()
{
    return inputs.source;
}

void set_bytes(benchmark::State &state, std::size_t bytes_per_iteration)
{
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_iteration));
}

void BM_read_srec(benchmark::State &state)
{
    for (auto _ : state) {
        const std::uint32_t code_end = read_srec(inputs.files.srec_file.c_str(), image);
        benchmark::DoNotOptimize(code_end);
    }
    set_bytes(state, inputs.files.code_end);
}

void BM_read_ttf(benchmark::State &state)
{
    for (auto _ : state) {
        const std::int32_t count = read_ttf(inputs.files.ttf_files[0].c_str(), ttf_buffer);
        benchmark::DoNotOptimize(count);
    }
    set_bytes(state, source().size());
}

void BM_pack_zeros(benchmark::State &state)
{
    for (auto _ : state) {
        const std::uint32_t size = pack_zeros(source(), image);
        benchmark::DoNotOptimize(size);
    }
    set_bytes(state, source().size());
}

void BM_store_unpacked(benchmark::State &state)
{
    for (auto _ : state) {
        const std::uint32_t size = store_unpacked(source(), image);
        benchmark::DoNotOptimize(size);
    }
    set_bytes(state, source().size());
}

void BM_pack_huffman(benchmark::State &state)
{
    for (auto _ : state) {
        const std::uint32_t size = pack_huffman(source(), image);
        benchmark::DoNotOptimize(size);
    }
    set_bytes(state, source().size());
}

// The block is written once, outside the timing; state.range(0) is a pack_form.
void BM_unpack(benchmark::State &state)
{
    const auto form = static_cast<pack_form>(state.range(0));
    std::uint32_t size = 0;
    switch (form) {
    case pack_form::zero_run: size = pack_zeros(source(), image); break;
    case pack_form::plain: size = store_unpacked(source(), image); break;
    case pack_form::huffman: size = pack_huffman(source(), image); break;
    }
    const auto block = std::span<const std::uint8_t>(image).first(size);
    for (auto _ : state) {
        unpack_t reader{};
        const std::uint32_t length = form == pack_form::plain ? unpack_init_plain(reader, block)
                                                              : unpack_init(reader, block);
        std::uint8_t last = 0;
        for (std::uint32_t k = 0; k < length; ++k)
            last = unpack_byte(reader);
        benchmark::DoNotOptimize(last);
    }
    set_bytes(state, source().size());
}

// What a run does before it opens the programmer: the code, then every TTF file packed,
// read back and compared, and the directory.
void BM_whole_assembly(benchmark::State &state)
{
    std::vector<const char *> ttf_files;
    for (const std::string &name : inputs.files.ttf_files)
        ttf_files.push_back(name.c_str());
    const quiet_stdout_t quiet;
    for (auto _ : state) {
        image.fill(0);
        const std::uint32_t code_end = read_srec(inputs.files.srec_file.c_str(), image);
        const std::int32_t data_end =
            place_ttf_data(image, static_cast<std::int32_t>(code_end), default_ttf_address,
                           ttf_files, pack_form::zero_run);
        benchmark::DoNotOptimize(data_end);
    }
    set_bytes(state, inputs.files.image_bytes);
}

BENCHMARK(BM_read_srec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_ttf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pack_zeros)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_store_unpacked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pack_huffman)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unpack)
    ->ArgName("form")
    ->Arg(static_cast<int>(pack_form::zero_run))
    ->Arg(static_cast<int>(pack_form::plain))
    ->Arg(static_cast<int>(pack_form::huffman))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_whole_assembly)->Unit(benchmark::kMicrosecond);

// The packers must print nothing at debug 0, or the figures would time the console.
void check_packers_quiet()
{
    std::FILE *capture = std::tmpfile();
    if (capture == nullptr)
        die(exit_bench_broken, stderr, "cannot make a scratch file\n");
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    pack_zeros(source(), image);
    store_unpacked(source(), image);
    pack_huffman(source(), image);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    const off_t printed = lseek(fileno(capture), 0, SEEK_END);
    std::fclose(capture);
    if (printed != 0)
        die(exit_bench_broken, stderr, "the packers printed %ld bytes at debug 0\n",
            static_cast<long>(printed));
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return exit_bench_broken;

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zarvik-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0)
        die(exit_bench_broken, stderr, "cannot make a scratch directory in %s\n", pattern.c_str());
    inputs.files = write_full_image(".");
    const std::int32_t count = read_ttf(inputs.files.ttf_files[0].c_str(), ttf_buffer);
    inputs.source.assign(ttf_buffer.begin(), ttf_buffer.begin() + count);
    check_packers_quiet();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    unlink(inputs.files.srec_file.c_str());
    for (const std::string &name : inputs.files.ttf_files)
        unlink(name.c_str());
    if (chdir("/") != 0 || rmdir(pattern.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", pattern.c_str());
    return exit_bench_pass;
}
