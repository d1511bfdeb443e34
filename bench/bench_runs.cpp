// The whole-run benchmarks: zarvik against zarvik-sim, one fresh stand-in per run.
//
//   bench_runs [--repetitions N] [--assembly-json FILE] [--boards-only] [--most-boards N]
//              WORK_DIR
//
// Writes the inputs into WORK_DIR (which must exist) and one directory per run beside them,
// prints each run as it ends, then every figure with its goal and PASS or MISS. FILE is the
// JSON output of bench_assembly, for the share of the image assembly in a run.
// --boards-only: only the many-boards runs and the stand-in's CPU; --most-boards N: no round
// of more than N boards (a smoke run). Exit status: see report.h.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc_report.h"
#include "bench_files.h"
#include "benchmark_json.h"
#include "devices/device_table.h"
#include "fail.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "report.h"
#include "stand_in.h"
#include "wire_model.h"

namespace {

// Boards at once in the many-boards rounds, each with the 32 KiB image; 1 is the lone run.
constexpr std::array<int, 4> board_counts{1, 16, 64, 256};
constexpr std::uint32_t boards_image_bytes = 32768;
constexpr unsigned long line_baud = 115200;
constexpr double run_limit_s = 600;
constexpr double sim_limit_s = 900;
constexpr std::uint32_t small_image_bytes = 16384;
// The stand-in paces every answer with a sleep to a deadline. With the default timer slack
// (50 us) each of them ends late by about that much, which a real board does not do and the
// model does not count: the stand-in would be measured, not zarvik.
constexpr unsigned long pacing_timer_slack_ns = 1;

struct run_case_t {
    const char *label;
    const char *name;   // of the run directories
    const bench_inputs_t *inputs;
    bool verify_only;   // -v, against a chip that holds the image already
};

struct run_t {
    child_end_t process;
    wire_model_t model;
    std::string directory;
};

// One board of a many-boards round: zarvik's run and what its stand-in cost.
struct board_run_t {
    run_t run;
    child_end_t sim;
};

struct settings_t {
    int repetitions = 3;
    std::string assembly_json;
    std::string work;
    bool boards_only = false;
    bool bridge_only = false;
    int most_boards = board_counts.back();
};

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char *format, ...)
{
    char buffer[200];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

std::chrono::milliseconds limit_of(double seconds)
{
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Starts argv with its standard output and error into the files named (created or truncated).
child_t start_with_output(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env, const std::string &out_path,
                          const std::string &err_path)
{
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        die(exit_bench_broken, stderr, "cannot open the output files of %s\n", argv[0].c_str());
    child_t child = child_start(argv, out_fd, err_fd, extra_env);
    close(out_fd);
    close(err_fd);
    return child;
}

// Waits for whichever of `children` ends first; a run that does not end is broken.
std::size_t wait_any(std::span<child_t> children, double limit_s, child_end_t &end)
{
    const std::size_t which = child_wait_any(children, limit_of(limit_s), end);
    if (which == children.size()) {
        for (child_t &child : children)
            child_kill(child);
        die(exit_bench_broken, stderr, "%s did not end within %.0f s; killed\n",
            children.size() == 1 ? "the process" : "a process", limit_s);
    }
    return which;
}

// One zarvik-sim for one measured run: an STK500 with an ATmega128, its files in `directory`
// (created if missing). `baud`: the pace of its line, 0 for none (answers go out whole; the
// chip keeps its write times either way). `flash_in` (may be empty): a raw file the chip's
// flash starts with. The stand-in stops by itself after `time_limit_s`, so that none outlives
// a broken benchmark.
stand_in_t start_board(const std::string &directory, unsigned long baud,
                       const std::string &flash_in, double time_limit_s,
                       const std::vector<std::string> &more_arguments = {})
{
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        die(exit_bench_broken, stderr, "cannot make %s: %s\n", directory.c_str(),
            std::strerror(errno));
    std::vector<std::string> arguments = stand_in_files_in(directory);
    arguments.insert(arguments.end(), {"--baud", std::to_string(baud), "--time-limit",
                                       std::to_string(time_limit_s)});
    if (!flash_in.empty())
        arguments.insert(arguments.end(), {"--flash-in", flash_in});
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    return stand_in_start(directory, arguments, pacing_timer_slack_ns);
}

// Stops the stand-in and returns what it cost; its log is complete afterwards. One that had
// ended already, or fails, breaks the run.
child_end_t stop_board(stand_in_t &sim)
{
    if (sim.child.pid < 0 || kill(sim.child.pid, 0) != 0)
        die(exit_bench_broken, stderr, "zarvik-sim in %s was gone before the end\n",
            sim.dir.c_str());
    std::string out;
    const child_end_t ended = stand_in_stop(sim, out);
    if (ended.status != 0)
        die(exit_bench_broken, stderr, "zarvik-sim in %s ended with status %d\n",
            sim.dir.c_str(), ended.status);
    return ended;
}

wire_line_t line_of_target()
{
    // The stand-in's default chip; the write delay zarvik waits is its own, from its table.
    const device_t chip = find_device({0x1E, 0x97, 0x02}).device;
    return wire_line_t{static_cast<double>(line_baud), static_cast<double>(chip.write_delay)};
}

std::vector<std::string> zarvik_argv(const run_case_t &run_case, const std::string &pty)
{
    std::vector<std::string> argv{ZARVIK_BINARY, "-f", pty};
    if (run_case.verify_only)
        argv.push_back("-v");
    argv.push_back(run_case.inputs->srec_file);
    for (const std::string &name : run_case.inputs->ttf_files)
        argv.push_back(name);
    return argv;
}

std::string run_directory(const char *name, int repetition)
{
    return std::string(name) + "-" + std::to_string(repetition);
}

// The first write run leaves the chip that the verify-only runs start from.
std::string flash_in_for(const run_case_t &run_case)
{
    return run_case.verify_only ? run_directory("write-128k", 1) + "/flash.bin" : std::string();
}

// A run that failed, or that programmed another image than the inputs make, measures nothing.
void check_run(const run_case_t &run_case, const run_t &run)
{
    if (run.process.status != 0)
        die(exit_bench_broken, stderr, "zarvik ended with status %d; see %s/zarvik.out and .err\n",
            run.process.status, run.directory.c_str());
    const std::string out = read_file_or_throw(run.directory + "/zarvik.out");
    const std::size_t using_at = out.find(", using ", out.find("Device: "));
    long bytes = -1;
    if (using_at == std::string::npos ||
        std::sscanf(out.c_str() + using_at, ", using %ld bytes", &bytes) != 1 ||
        bytes != static_cast<long>(run_case.inputs->image_bytes))
        die(exit_bench_broken, stderr, "%s: zarvik did not program the %lu bytes expected\n",
            run.directory.c_str(), static_cast<unsigned long>(run_case.inputs->image_bytes));
}

void finish_run(const run_case_t &run_case, run_t &run, const wire_line_t &line)
{
    check_run(run_case, run);
    run.model = wire_model_of_log(read_file_or_throw(run.directory + "/" + stand_in_log_name), line);
}

run_t run_once(const run_case_t &run_case, const std::string &directory, unsigned long baud,
               const std::vector<std::string> &extra_env, const wire_line_t &line)
{
    run_t run;
    run.directory = directory;
    stand_in_t sim = start_board(directory, baud, flash_in_for(run_case), sim_limit_s);
    child_t zarvik = start_with_output(zarvik_argv(run_case, sim.pty), extra_env,
                                       directory + "/zarvik.out", directory + "/zarvik.err");
    wait_any(std::span(&zarvik, 1), run_limit_s, run.process);
    stop_board(sim);
    finish_run(run_case, run, line);
    return run;
}

// The ways through a USB serial adapter of section 7, each against a direct line.
enum class bridge_way { latency_16ms, low_latency_granted };

// One 16 KiB write through the stand-in's bridge with a 16 ms latency timer; with the driver
// stand-in preloaded into zarvik, which grants low latency and has the bridge follow it.
run_t run_bridged_once(const run_case_t &run_case, const std::string &directory, bridge_way way,
                       const wire_line_t &line)
{
    run_t run;
    run.directory = directory;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        die(exit_bench_broken, stderr, "cannot make %s: %s\n", directory.c_str(),
            std::strerror(errno));
    const std::string flags = directory + "/driver_flags";
    std::vector<std::string> bridge{"--usb-latency", "16"};
    if (way == bridge_way::low_latency_granted) {
        write_file(flags, "0\n");
        bridge.insert(bridge.end(), {"--usb-driver-flags", flags});
    }
    stand_in_t sim = start_board(directory, line_baud, "", sim_limit_s, bridge);
    std::vector<std::string> env;
    if (way == bridge_way::low_latency_granted)
        env = fake_driver_env(sim.pty, flags, directory + "/driver_calls");
    child_t zarvik = start_with_output(zarvik_argv(run_case, sim.pty), env,
                                       directory + "/zarvik.out", directory + "/zarvik.err");
    wait_any(std::span(&zarvik, 1), run_limit_s, run.process);
    stop_board(sim);
    finish_run(run_case, run, line);
    return run;
}

double cpu_s(const child_end_t &process)
{
    return process.user_s + process.system_s;
}

double ratio(const run_t &run)
{
    return run.process.wall_s / wire_model_seconds(run.model);
}

void print_run(const std::string &label, int repetition, const run_t &run)
{
    std::printf("  %s, run %d: wall %.3f s, model %.3f s (line %.3f + stand-in %.3f + zarvik "
                "%.3f), ratio %.4f; CPU %.3f s (user %.3f), %ld wake-ups for %llu answer bytes, "
                "peak RSS %ld KiB (starter %ld)\n",
                label.c_str(), repetition, run.process.wall_s, wire_model_seconds(run.model),
                run.model.line_s, run.model.sim_wait_s, run.model.host_wait_s, ratio(run),
                cpu_s(run.process), run.process.user_s, run.process.voluntary_switches,
                static_cast<unsigned long long>(run.model.answer_bytes), run.process.max_rss_kib,
                run.process.starter_anon_kib);
    std::fflush(stdout);
}

// Without pacing there is no line time to compare with.
void print_unpaced_run(int repetition, const run_t &run)
{
    std::printf("  write 128 KiB unpaced, run %d: wall %.3f s; CPU %.3f s (user %.3f), %ld "
                "wake-ups, peak RSS %ld KiB\n",
                repetition, run.process.wall_s, cpu_s(run.process), run.process.user_s,
                run.process.voluntary_switches, run.process.max_rss_kib);
    std::fflush(stdout);
}

settings_t parse_arguments(int argc, char **argv)
{
    settings_t settings;
    bool wrong = false;
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--repetitions" && k + 1 < argc)
            settings.repetitions = std::atoi(argv[++k]);
        else if (argument == "--assembly-json" && k + 1 < argc)
            settings.assembly_json = argv[++k];
        else if (argument == "--boards-only")
            settings.boards_only = true;
        else if (argument == "--bridge-only")
            settings.bridge_only = true;
        else if (argument == "--most-boards" && k + 1 < argc)
            settings.most_boards = std::atoi(argv[++k]);
        else if (settings.work.empty() && !argument.empty() && argument[0] != '-')
            settings.work = argument;
        else
            wrong = true;
    }
    if (wrong || settings.work.empty() || settings.repetitions < 1 || settings.most_boards < 1)
        die(exit_bench_broken, stderr,
            "usage: bench_runs [--repetitions N] [--assembly-json FILE] [--boards-only | "
            "--bridge-only] [--most-boards N] WORK_DIR\n");
    return settings;
}

std::vector<double> walls_of(const std::vector<run_t> &runs)
{
    std::vector<double> walls;
    for (const run_t &run : runs)
        walls.push_back(run.process.wall_s);
    return walls;
}

// `count` runs of `run_case` at once, each against a paced stand-in of its own. The stand-ins
// are all up before the first zarvik starts.
std::vector<board_run_t> run_boards(const run_case_t &run_case, int count, int round,
                                    const wire_line_t &line)
{
    std::vector<stand_in_t> sims;
    std::vector<child_t> zarviks;
    std::vector<board_run_t> boards(static_cast<std::size_t>(count));
    for (int b = 0; b < count; ++b) {
        boards[b].run.directory = formatted("boards%d-%d-%d", count, round, b + 1);
        sims.push_back(start_board(boards[b].run.directory, line_baud, "", sim_limit_s));
    }
    for (int b = 0; b < count; ++b)
        zarviks.push_back(start_with_output(zarvik_argv(run_case, sims[b].pty), {},
                                            boards[b].run.directory + "/zarvik.out",
                                            boards[b].run.directory + "/zarvik.err"));
    for (int b = 0; b < count; ++b) {
        child_end_t ended;
        const std::size_t which = wait_any(zarviks, run_limit_s, ended);
        boards[which].run.process = ended;
    }
    for (int b = 0; b < count; ++b) {
        boards[b].sim = stop_board(sims[b]);
        finish_run(run_case, boards[b].run, line);
    }
    return boards;
}

void report_wire(const std::vector<run_case_t> &cases, const std::vector<std::vector<run_t>> &runs)
{
    std::printf("Wire efficiency: wall time of zarvik / model time (the frames at 115200 baud, "
                "10 bits a byte, and the waits)\n");
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::vector<double> models, ratios;
        for (const run_t &run : runs[c]) {
            models.push_back(wire_model_seconds(run.model));
            ratios.push_back(ratio(run));
        }
        const double value = median(ratios);
        const std::string label =
            formatted("%s (%lu bytes)", cases[c].label,
                      static_cast<unsigned long>(cases[c].inputs->image_bytes));
        report_figure(label.c_str(),
                      formatted("model %.2f s, wall %.2f s: %.4f", median(models),
                                median(walls_of(runs[c])), value)
                          .c_str(),
                      "<= 1.03", value <= 1.03);
    }
}

// Section 7: the same 16 KiB write through a 16 ms bridge, and with low latency granted, as
// ratios to the direct line's wall time.
void report_bridge(const std::vector<run_t> &direct, const std::vector<run_t> &slow,
                   const std::vector<run_t> &granted)
{
    std::printf("Through a USB serial adapter: a 16 KiB write, wall time / the direct line's\n");
    const double direct_s = median(walls_of(direct));
    const double slow_s = median(walls_of(slow));
    const double granted_s = median(walls_of(granted));
    report_figure("direct line", formatted("%.2f s", direct_s).c_str(), nullptr, true);
    report_figure("bridge, 16 ms latency timer",
                  formatted("%.2f s: %.3f", slow_s, slow_s / direct_s).c_str(), nullptr, true);
    report_figure("bridge, 16 ms, low latency granted",
                  formatted("%.2f s: %.3f", granted_s, granted_s / direct_s).c_str(), "<= 1.1",
                  granted_s / direct_s <= 1.1);
}

void report_cpu(const std::vector<run_case_t> &cases, const std::vector<std::vector<run_t>> &runs,
                const std::vector<run_t> &unpaced)
{
    std::printf("CPU and memory of zarvik in the 128 KiB runs\n");
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<double> shares, rss, wakes;
        for (const run_t &run : runs[c]) {
            shares.push_back(100 * cpu_s(run.process) / run.process.wall_s);
            rss.push_back(static_cast<double>(run.process.max_rss_kib) / 1024);
            wakes.push_back(static_cast<double>(run.process.voluntary_switches) /
                            static_cast<double>(run.model.answer_bytes));
        }
        const std::string label = cases[c].label;
        report_figure((label + ": CPU, user + system").c_str(),
                      formatted("%.2f %% of the wall time", median(shares)).c_str(), "<= 1 %",
                      median(shares) <= 1);
        report_figure((label + ": wake-ups per answer byte").c_str(),
                      formatted("%.2f", median(wakes)).c_str(), nullptr, true);
        report_figure((label + ": peak resident memory").c_str(),
                      formatted("%.2f MiB", median(rss)).c_str(), "<= 8 MiB", median(rss) <= 8);
    }
    std::vector<double> cpu, shares;
    for (const run_t &run : unpaced)
        cpu.push_back(cpu_s(run.process));
    report_figure("write 128 KiB, unpaced stand-in: CPU",
                  formatted("%.3f s, %.2f %% of the paced wall time", median(cpu),
                            100 * median(cpu) / median(walls_of(runs[0])))
                      .c_str(),
                  nullptr, true);
}

void report_allocations(const std::vector<run_case_t> &cases,
                        const std::vector<alloc_report_t> &allocations)
{
    std::printf("Allocations from the first to the last flash frame (LD_PRELOAD counter, one "
                "run each)\n");
    for (std::size_t c = 0; c < allocations.size(); ++c) {
        const alloc_report_t &report = allocations[c];
        report_figure(cases[c].label,
                      formatted("%llu (before %llu, after %llu; %llu frames)",
                                static_cast<unsigned long long>(report.during),
                                static_cast<unsigned long long>(report.before),
                                static_cast<unsigned long long>(report.after),
                                static_cast<unsigned long long>(report.flash_frames))
                          .c_str(),
                      "0", report.during == 0);
    }
}

void report_assembly(const std::string &assembly_json, double lone_wall_s)
{
    std::printf("Image assembly\n");
    const std::vector<double> assembly = benchmark_real_times(assembly_json, "BM_whole_assembly");
    if (assembly.empty()) {
        report_figure("whole 128 KiB assembly", "not measured: no bench_assembly JSON", nullptr,
                      true);
        return;
    }
    const double share = 100 * median(assembly) / lone_wall_s;
    report_figure("whole 128 KiB assembly and self-check",
                  formatted("%.3f ms, %.4f %% of the write run", median(assembly) * 1000, share)
                      .c_str(),
                  "< 1 %", share < 1);
}

// One round of boards: its slowest board, and the CPU of all its zarviks and of all its
// stand-ins.
struct round_totals_t {
    double slowest_s = 0;
    double zarvik_cpu_s = 0;
    double sim_cpu_s = 0;
};

round_totals_t totals_of(const std::vector<board_run_t> &round)
{
    round_totals_t totals;
    for (const board_run_t &board : round) {
        totals.slowest_s = std::max(totals.slowest_s, board.run.process.wall_s);
        totals.zarvik_cpu_s += cpu_s(board.run.process);
        totals.sim_cpu_s += cpu_s(board.sim);
    }
    return totals;
}

// Exchanges of a run: one frame out, one answer back.
double exchanges_of(const run_t &run)
{
    return static_cast<double>(run.model.frames) / 2;
}

// The load averages over 1, 5 and 15 minutes: the machine is shared.
std::string load_average()
{
    double one = 0, five = 0, fifteen = 0;
    std::sscanf(read_file_or_throw("/proc/loadavg").c_str(), "%lf %lf %lf", &one, &five,
                &fifteen);
    return formatted("%.2f %.2f %.2f", one, five, fifteen);
}

// The lone rounds: what the stand-in costs against what zarvik costs in the same run.
void report_stand_in(const std::vector<std::vector<board_run_t>> &lone)
{
    std::printf("The stand-in's CPU, paced write of %lu KiB (the lone rounds)\n",
                static_cast<unsigned long>(boards_image_bytes / 1024));
    std::vector<double> sim_cpu, zarvik_cpu, ratios, per_exchange, walls;
    for (const std::vector<board_run_t> &round : lone) {
        const board_run_t &board = round.front();
        sim_cpu.push_back(cpu_s(board.sim));
        zarvik_cpu.push_back(cpu_s(board.run.process));
        ratios.push_back(cpu_s(board.sim) / cpu_s(board.run.process));
        per_exchange.push_back(1e6 * cpu_s(board.sim) / exchanges_of(board.run));
        walls.push_back(ratio(board.run));
    }
    report_figure("stand-in CPU per simulated run", formatted("%.3f s", median(sim_cpu)).c_str(),
                  "<= 0.25 s", median(sim_cpu) <= 0.25);
    report_figure("stand-in CPU / zarvik's CPU",
                  formatted("%.2f (zarvik %.3f s)", median(ratios), median(zarvik_cpu)).c_str(),
                  nullptr, true);
    report_figure("stand-in CPU per paced exchange",
                  formatted("%.0f us", median(per_exchange)).c_str(), "<= 300 us",
                  median(per_exchange) <= 300);
    report_figure("wall / line floor", formatted("%.4f", median(walls)).c_str(), "1.0-1.2",
                  median(walls) >= 1.0 && median(walls) <= 1.2);
}

// Per count of boards: the slowest board of each round, its median over the rounds against
// the median lone run, and the CPU of all zarviks and of all stand-ins of a round.
void report_boards(const std::vector<std::vector<std::vector<board_run_t>>> &rounds)
{
    std::printf("Many boards at once, write %lu KiB each (medians of the rounds)\n",
                static_cast<unsigned long>(boards_image_bytes / 1024));
    std::vector<double> lone;
    for (const std::vector<board_run_t> &round : rounds.front())
        lone.push_back(round.front().run.process.wall_s);
    const double lone_wall_s = median(lone);
    for (std::size_t n = 0; n < rounds.size(); ++n) {
        std::vector<double> slowest, zarvik_cpu, sim_cpu;
        for (const std::vector<board_run_t> &round : rounds[n]) {
            const round_totals_t totals = totals_of(round);
            slowest.push_back(totals.slowest_s);
            zarvik_cpu.push_back(totals.zarvik_cpu_s);
            sim_cpu.push_back(totals.sim_cpu_s);
        }
        const std::string label = formatted("%d boards: slowest / lone", board_counts[n]);
        const double value = median(slowest) / lone_wall_s;
        report_figure(label.c_str(),
                      formatted("%.2f s / %.2f s: %.4f; CPU zarvik %.2f s, stand-ins %.2f s",
                                median(slowest), lone_wall_s, value, median(zarvik_cpu),
                                median(sim_cpu))
                          .c_str(),
                      board_counts[n] == 1 ? nullptr : "<= 1.05",
                      board_counts[n] == 1 || value <= 1.05);
    }
}

// Every count of boards up to `most_boards`, `repetitions` rounds each; rounds[n][r] is round
// r of board_counts[n].
std::vector<std::vector<std::vector<board_run_t>>> measure_boards(int repetitions, int most_boards,
                                                                  const wire_line_t &line)
{
    const bench_inputs_t code = write_code_image(".", boards_image_bytes);
    const run_case_t write_code{"write 32 KiB", "boards", &code, false};
    std::string counts;
    for (int count : board_counts)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count);
    std::printf("Many boards at once: N zarvik against N paced zarvik-sim, N = %s (at most %d), "
                "%d rounds each\n",
                counts.c_str(), most_boards, repetitions);
    std::vector<std::vector<std::vector<board_run_t>>> rounds;
    for (std::size_t n = 0; n < board_counts.size() && board_counts[n] <= most_boards; ++n) {
        rounds.emplace_back();
        for (int r = 1; r <= repetitions; ++r) {
            const std::string load = load_average();
            rounds[n].push_back(run_boards(write_code, board_counts[n], r, line));
            const round_totals_t totals = totals_of(rounds[n].back());
            if (board_counts[n] == 1)
                print_run("lone board", r, rounds[n].back().front().run);
            std::printf("  %d boards, round %d (load before %s): slowest %.3f s; CPU zarvik "
                        "%.3f s, stand-ins %.3f s\n",
                        board_counts[n], r, load.c_str(), totals.slowest_s,
                        totals.zarvik_cpu_s, totals.sim_cpu_s);
            std::fflush(stdout);
        }
    }
    return rounds;
}

struct bridge_runs_t {
    std::vector<run_t> slow;      // through a 16 ms bridge
    std::vector<run_t> granted;   // the same with low latency granted
};

bridge_runs_t measure_bridge(const run_case_t &write_small, int repetitions,
                             const wire_line_t &line)
{
    std::printf("Runs of the 16 KiB write through the stand-in's USB bridge (16 ms latency timer), "
                "%d of each: as it is, and with the driver stand-in granting low latency\n",
                repetitions);
    bridge_runs_t runs;
    for (int r = 1; r <= repetitions; ++r) {
        runs.slow.push_back(run_bridged_once(write_small, run_directory("bridge16-16k", r),
                                             bridge_way::latency_16ms, line));
        print_run("write 16 KiB, 16 ms bridge", r, runs.slow.back());
        runs.granted.push_back(run_bridged_once(write_small, run_directory("bridge16-low-16k", r),
                                                bridge_way::low_latency_granted, line));
        print_run("write 16 KiB, 16 ms bridge, low latency", r, runs.granted.back());
    }
    return runs;
}

int measure(int argc, char **argv)
{
    const settings_t settings = parse_arguments(argc, argv);
    std::string assembly_json;
    if (!settings.assembly_json.empty())
        assembly_json = read_file_or_throw(settings.assembly_json);
    if (chdir(settings.work.c_str()) != 0)
        die(exit_bench_broken, stderr, "%s: %s\n", settings.work.c_str(), std::strerror(errno));
    const int repetitions = settings.repetitions;
    const wire_line_t line = line_of_target();

    if (settings.boards_only) {
        const auto rounds = measure_boards(repetitions, settings.most_boards, line);
        std::printf("\nFigures (medians of %d)\n", repetitions);
        report_stand_in(rounds.front());
        report_boards(rounds);
        return report_status();
    }

    if (settings.bridge_only) {
        const bench_inputs_t small = write_code_image(".", small_image_bytes);
        const run_case_t write_small{"write 16 KiB", "write-16k", &small, false};
        std::vector<run_t> direct;
        for (int r = 1; r <= repetitions; ++r) {
            direct.push_back(run_once(write_small, run_directory(write_small.name, r), line_baud,
                                      {}, line));
            print_run(write_small.label, r, direct.back());
        }
        const bridge_runs_t bridged = measure_bridge(write_small, repetitions, line);
        std::printf("\nFigures (medians of %d)\n", repetitions);
        report_bridge(direct, bridged.slow, bridged.granted);
        return report_status();
    }

    const bench_inputs_t full = write_full_image(".");
    const bench_inputs_t small = write_code_image(".", small_image_bytes);
    const std::vector<run_case_t> cases{
        {"write 128 KiB", "write-128k", &full, false},
        {"verify 128 KiB", "verify-128k", &full, true},
        {"write 16 KiB", "write-16k", &small, false},
    };
    const run_case_t &write_full = cases[0];

    std::printf("Runs against zarvik-sim at %lu baud, %d of each\n", line_baud, repetitions);
    std::vector<std::vector<run_t>> runs(cases.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (int r = 1; r <= repetitions; ++r) {
            runs[c].push_back(
                run_once(cases[c], run_directory(cases[c].name, r), line_baud, {}, line));
            print_run(cases[c].label, r, runs[c].back());
        }
    }

    std::printf("Runs against an unpaced zarvik-sim (whole answers, the chip's write times kept), for "
                "zarvik's own CPU\n");
    std::vector<run_t> unpaced;
    for (int r = 1; r <= repetitions; ++r) {
        unpaced.push_back(run_once(write_full, run_directory("unpaced-128k", r), 0, {}, line));
        print_unpaced_run(r, unpaced.back());
    }

    std::printf("Runs with the allocation counter preloaded, one of each 128 KiB case\n");
    std::vector<alloc_report_t> allocations;
    for (std::size_t c = 0; c < 2; ++c) {
        const std::string directory = std::string("alloc-") + cases[c].name;
        const std::string report_file = directory + "/alloc.txt";
        const run_t run = run_once(cases[c], directory, line_baud,
                                   {"LD_PRELOAD=" ZARVIK_ALLOC_SHIM,
                                    "ZARVIK_ALLOC_REPORT=" + report_file},
                                   line);
        alloc_report_t report;
        if (!read_alloc_report(report_file, report) || report.flash_frames == 0)
            die(exit_bench_broken, stderr, "%s: the allocation counter saw no flash frame\n",
                directory.c_str());
        allocations.push_back(report);
        print_run(cases[c].label, 1, run);
    }

    const bridge_runs_t bridged = measure_bridge(cases[2], repetitions, line);

    const auto rounds = measure_boards(repetitions, settings.most_boards, line);

    const double lone_wall_s = median(walls_of(runs[0]));
    std::printf("\nFigures (medians of %d)\n", repetitions);
    report_wire(cases, runs);
    report_cpu(cases, runs, unpaced);
    report_allocations(cases, allocations);
    report_assembly(assembly_json, lone_wall_s);
    report_stand_in(rounds.front());
    report_boards(rounds);
    report_bridge(runs[2], bridged.slow, bridged.granted);
    return report_status();
}
}  // namespace

int main(int argc, char **argv)
{
    // The test support reports what it could not do by exception: a broken benchmark.
    try {
        return measure(argc, argv);
    } catch (const std::exception &failure) {
        die(exit_bench_broken, stderr, "%s\n", failure.what());
    }
}
