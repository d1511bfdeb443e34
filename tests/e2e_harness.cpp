/*
 * Starts real programs as child processes and gathers what they print, how they end and the state
 * they leave behind. In run_against_sim, start_sim spawns the simulator and learns its pty,
 * run_zarvik runs the program on that port through run_process, and stop_sim ends the simulator
 * and reads its state files. The sim_t handed along owns the child, its output pipe and, under
 * wine, a locked port number, so a started simulator has to be stopped. The expect_ functions then
 * judge the collected records.
 */
#include "e2e_harness.h"

#include <gtest/gtest.h>

#include "image/layout.h"
#include "image/srec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until the spawn
// is done. posix_spawn wants non-const pointers but does not write through them.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> result;
    for (const std::string &a : argv)
        result.push_back(const_cast<char *>(a.c_str()));
    result.push_back(nullptr);
    return result;
}

// Takes argv[0] as a path, without a PATH search, and returns at once. The caller still owns both
// descriptors and has to wait for the pid, or the ended child stays a zombie.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made as 1 and 2 do not inherit close-on-exec, so they reach the program while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    std::vector<char *> args = c_argv(argv);
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// The sign tells the kind of end: exit(3) gives 3, death by SIGKILL gives -9. -1000 lies outside
// both ranges and equals the initial status of the result records.
int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return -WTERMSIG(raw);
    return -1000;
}

}  // namespace

// Both pipes are read in one poll loop, since a child blocked on a full stderr pipe would hang if
// only stdout were read. The loop ends when both streams have closed, the child has ended or the
// limit has passed; wait4 then collects the child.
process_result_t run_process(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                             interrupt_t interrupt)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto start = clock_type::now();
    pid_t pid = spawn(argv, out_pipe[1], err_pipe[1]);
    // While this process held the write ends itself, the reads below would never see an end of
    // file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    process_result_t result;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    // The process's end ends the collection too: a process it left behind (wine's own
    // background processes) may hold the pipes open long after. It is looked for every few
    // milliseconds, and left for wait4 to collect.
    const auto has_ended = [pid] {
        // With WNOHANG, waitid also returns 0 for a child that still runs, but leaves si_pid at 0;
        // hence the zeroed record and the comparison with the pid.
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    auto deadline = start + limit;
    auto interrupt_at = start + interrupt.after;
    // Signal 0 counts as already sent, which also keeps interrupt_at out of the wake time.
    bool interrupted = interrupt.signal == 0;
    while (open_streams > 0) {
        auto now = clock_type::now();
        if (!interrupted && now >= interrupt_at) {
            kill(pid, interrupt.signal);
            interrupted = true;
        }
        auto wake = interrupted ? deadline : std::min(deadline, interrupt_at);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // The cast rounds down, so a wake time 0.4 ms away would become 0 and poll would spin; the
        // added millisecond makes it wait 1 ms. The cap of 20 ms lets has_ended be asked regularly
        // while the streams are quiet.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1);
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(wait.count(), 20)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && has_ended()) {
            // All the process wrote is in the pipes now: take it without waiting for their end.
            for (std::size_t i = 0; i < fds.size(); i++) {
                if (fds[i].fd < 0)
                    continue;
                // A leftover process holding a write end would make a plain read block. Now the
                // loop stops at 0 for end of file or at -1 for an empty pipe.
                fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
                char buffer[4096];
                ssize_t got;
                while ((got = read(fds[i].fd, buffer, sizeof buffer)) > 0)
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, and the final clean-up does not
                // close this one twice.
                fds[i].fd = -1;
                open_streams--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int raw = 0;
    rusage usage{};
    // An interrupted wait has to be repeated: raw would still be 0, which decodes as a successful
    // exit.
    while (wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    // Seconds and microseconds are summed apart, so no carry is needed: 0.7 s user and 0.6 s
    // system give 0 + 1300000 / 1e6 = 1.3.
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return result;
}

bool zarvik_under_wine()
{
#ifdef ZARVIK_WINE_PREFIX
    return true;
#else
    return false;
#endif
}

namespace {

#ifdef ZARVIK_WINE_PREFIX
// Under wine, zarvik.exe reaches the stand-in's pty through a COM port of the wine prefix, a
// link dosdevices/comN to the pty. A test process holds each number it uses under a lock file,
// so that tests running in parallel never share one; they start at 40, since wine points the
// low numbers at the machine's own serial ports whenever it starts.
constexpr int first_com_port = 40;
constexpr int last_com_port = 255;

void ensure_wine_prefix()
{
    // The static initialiser runs once per process; if it throws, the next call tries again.
    static const bool made = [] {
        process_result_t run = run_process({ZARVIK_WINE_RUN, ZARVIK_WINE_PREFIX}, std::chrono::minutes(3));
        if (run.status != 0)
            throw std::runtime_error("cannot make the wine prefix: " + run.err);
        return true;
    }();
    static_cast<void>(made);
}

// Claims the first number whose lock file nobody holds: with com40 and com41 taken, the simulator
// gets COM42. The open descriptor is the claim, so it stays in sim.port_lock until
// unlink_com_port.
void link_com_port(sim_t &sim)
{
    ensure_wine_prefix();
    const std::string prefix = ZARVIK_WINE_PREFIX;
    const std::string locks = prefix + ".ports";
    mkdir(locks.c_str(), 0777);
    for (int number = first_com_port; number <= last_com_port; number++) {
        const std::string name = "com" + std::to_string(number);
        // A flock lock lives as long as any copy of its descriptor, so a child that inherited it
        // would keep the number taken; O_CLOEXEC prevents that.
        const int lock = open((locks + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            throw std::runtime_error("cannot make a lock file in " + locks);
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        const std::string link = prefix + "/dosdevices/" + name;
        // With the lock held, a link found here is a leftover of an earlier run, and symlink would
        // fail on it.
        unlink(link.c_str());
        if (symlink(sim.pty.c_str(), link.c_str()) != 0) {
            close(lock);
            throw std::runtime_error("cannot link " + link);
        }
        sim.port = "COM" + std::to_string(number);
        sim.port_lock = lock;
        return;
    }
    throw std::runtime_error("no free COM port number in the wine prefix");
}

void unlink_com_port(sim_t &sim)
{
    if (sim.port_lock < 0)
        return;
    std::string name = sim.port;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    // The link goes before the lock: once the number is free, another test may put its own link
    // there, and this would delete it.
    unlink((std::string(ZARVIK_WINE_PREFIX) + "/dosdevices/" + name).c_str());
    close(sim.port_lock);
    sim.port_lock = -1;
}
#else
void link_com_port(sim_t &sim)
{
    sim.port = sim.pty;
}

void unlink_com_port(sim_t &)
{
}
#endif

}  // namespace

const std::string &zarvik_binary()
{
    static const std::string path = ZARVIK_BINARY;
    return path;
}

const std::string &sim_binary()
{
    static const std::string path = ZARVIK_SIM_BINARY;
    return path;
}

process_result_t run_zarvik(const std::vector<std::string> &args, std::chrono::milliseconds limit,
                            interrupt_t interrupt)
{
#ifdef ZARVIK_WINE_PREFIX
    // The runner becomes argv[0], so the status and times that run_process reports are those of
    // the runner.
    std::vector<std::string> argv{ZARVIK_WINE_RUN, ZARVIK_WINE_PREFIX, zarvik_binary()};
#else
    std::vector<std::string> argv{zarvik_binary()};
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, limit, interrupt);
}

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarvik-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream file(path, std::ios::binary);
    file << contents;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, which stop_sim turns into a state without
// values.
std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An absent key gives a visible marker instead of an exception, so a comparison fails with a
// readable message. The marker is static because a reference to it is returned.
const std::string &sim_state_t::get(const std::string &key) const
{
    static const std::string missing = "<missing>";
    auto found = values.find(key);
    return found == values.end() ? missing : found->second;
}

sim_t start_sim(const std::vector<std::string> &options)
{
    sim_t sim;
    sim.state_dir = make_temp_dir();
    std::vector<std::string> argv{sim_binary(), "--state-dir", sim.state_dir};
    argv.insert(argv.end(), options.begin(), options.end());

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    sim.pid = spawn(argv, out_pipe[1], err_fd < 0 ? 2 : err_fd);
    close(out_pipe[1]);
    if (err_fd >= 0)
        close(err_fd);
    sim.out_fd = out_pipe[0];

    // The first line is the pty path; allow a slow machine some seconds to get there.
    std::string line;
    pollfd p{sim.out_fd, POLLIN, 0};
    // One deadline covers the whole line; the time left is worked out anew for each byte.
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("zarvik-sim printed no pty path");
        char c;
        // Reading single bytes leaves whatever follows the newline in the pipe, where stop_sim
        // picks it up as stdout_text.
        if (read(sim.out_fd, &c, 1) != 1)
            throw std::runtime_error("zarvik-sim ended before printing its pty path");
        line += c;
    }
    line.pop_back();
    sim.pty = line;
    try {
        link_com_port(sim);
    } catch (...) {
        // No sim_t reaches the caller on this path, so the running simulator has to be ended here.
        stop_sim(sim);
        throw;
    }
    return sim;
}

// Waits for the exit before reading, so that the state files are final and the pipe has its end of
// file. The fields reset to -1 make a second call skip the kill, the port and the pipe.
sim_state_t stop_sim(sim_t &sim)
{
    sim_state_t state;
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        int raw = 0;
        while (waitpid(sim.pid, &raw, 0) < 0 && errno == EINTR) {
        }
        state.status = decode_status(raw);
        sim.pid = -1;
    }
    unlink_com_port(sim);
    if (sim.out_fd >= 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(sim.out_fd, buffer, sizeof buffer)) > 0)
            state.stdout_text.append(buffer, static_cast<std::size_t>(got));
        close(sim.out_fd);
        sim.out_fd = -1;
    }
    std::istringstream lines(read_file(sim.state_dir + "/state.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first `=` splits, since values contain more: `line_initial=115200 8N1
        // crtscts=0` gives the key line_initial and the value `115200 8N1 crtscts=0`.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            state.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string flash = read_file(sim.state_dir + "/flash.bin");
    state.flash.assign(flash.begin(), flash.end());
    return state;
}

// 40 bytes become records of 32 and 8; no bytes leave just header and end. S2 addresses have 24
// bits, so higher ones are dropped.
std::string make_srec(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    auto hex_byte = [](std::string &out, unsigned value) {
        static const char digits[] = "0123456789ABCDEF";
        out += digits[(value >> 4) & 0xF];
        out += digits[value & 0xF];
    };
    std::string text = "S00600004844521B\n";
    for (std::size_t offset = 0; offset < bytes.size(); offset += 32) {
        std::size_t n = std::min<std::size_t>(32, bytes.size() - offset);
        std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        std::string record = "S2";
        // The count covers three address bytes, the data and the checksum. One byte 0xFF at
        // 0x14000 gives count 5 and sum 05+01+40+00+FF = 0x145; the inverted low byte is 0xBA, so
        // the record reads S205014000FFBA.
        unsigned count = static_cast<unsigned>(n + 4);
        unsigned sum = count + (at >> 16 & 0xFF) + (at >> 8 & 0xFF) + (at & 0xFF);
        hex_byte(record, count);
        hex_byte(record, at >> 16);
        hex_byte(record, at >> 8);
        hex_byte(record, at);
        for (std::size_t k = 0; k < n; k++) {
            hex_byte(record, bytes[offset + k]);
            sum += bytes[offset + k];
        }
        hex_byte(record, ~sum & 0xFF);
        text += record + "\n";
    }
    return text + "S9030000FC\n";
}

expected_image_t expected_image(const std::string &srec, const std::vector<std::string> &ttf_files,
                                pack_form form, std::int32_t ttf_address)
{
    // The buffer is shared by all calls and zeroed each time, or bytes of an earlier image would
    // show in the gaps.
    static flash_image_t image;
    image.fill(0);
    expected_image_t result;
    result.ttf_address = ttf_address;
    testing::internal::CaptureStdout();
    result.code_end = read_srec(srec.c_str(), image);
    std::vector<const char *> names;
    for (const std::string &name : ttf_files)
        names.push_back(name.c_str());
    // Needs the code_end that read_srec has just returned, so the code is loaded first.
    result.data_end = place_ttf_data(image, static_cast<std::int32_t>(result.code_end), ttf_address,
                                     names, form);
    testing::internal::GetCapturedStdout();
    result.image.assign(image.begin(), image.end());
    return result;
}

std::string example(const std::string &name)
{
    return std::string(ZARVIK_SOURCE_DIR) + "/examples/" + name;
}

sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options, std::chrono::milliseconds limit)
{
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), sim_options.begin(), sim_options.end());
    sim_t sim = start_sim(options);
    std::vector<std::string> args{"-f", sim.port};
    args.insert(args.end(), zarvik_args.begin(), zarvik_args.end());
    sim_run_t run;
    run.result = run_zarvik(args, limit);
    // Stopping the simulator only after the run lets its state include the closing of the port.
    run.sim = stop_sim(sim);
    return run;
}

std::string line_starting(const std::string &text, const std::string &prefix)
{
    auto at = text.find(prefix);
    if (at == std::string::npos)
        return "<no line starting " + prefix + ">";
    return text.substr(at, text.find('\n', at) - at + 1);
}

void expect_port_restored(const sim_state_t &sim)
{
    EXPECT_EQ(sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    expect_line_restored(sim);
    EXPECT_EQ(sim.get("in_progmode"), "0");
}

void expect_line_restored(const sim_state_t &sim)
{
    if (!zarvik_under_wine()) {
        EXPECT_EQ(sim.get("line_at_close"), sim.get("line_initial"));
        return;
    }
    // Cuts `115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1` before ` raw=`; a text without that part
    // stays whole.
    const auto carried = [](const std::string &line) { return line.substr(0, line.find(" raw=")); };
    EXPECT_EQ(carried(sim.get("line_at_close")), carried(sim.get("line_initial")));
}

void expect_run_ends_as_promised(const std::vector<std::string> &zarvik_args,
                                 const std::vector<std::string> &sim_options,
                                 const promised_end_t &end)
{
    // A hang is cut off well after the margin.
    const double allowed = end.wait + 15;
    // A wait of 2.5 s allows 17.5 s and kills at 77 s, so a run that is merely slow still ends by
    // itself and fails with its real status and output.
    sim_run_t run = run_against_sim(zarvik_args, sim_options,
                                    std::chrono::seconds(static_cast<int>(allowed) + 60));
    const process_result_t &r = run.result;

    EXPECT_FALSE(r.timed_out);
    EXPECT_GE(r.status, 0) << "ended by signal " << -r.status;
    EXPECT_EQ(r.err, end.err);
    EXPECT_EQ(r.status, end.status);
    EXPECT_LT(r.seconds, allowed);
    // Waiting is sleeping: a busy loop would burn the whole wait.
    EXPECT_LT(r.cpu_seconds, 2.0);
    if (!end.out_has.empty()) {
        EXPECT_NE(r.out.find(end.out_has), std::string::npos) << r.out;
    }
    if (end.line_stays) {
        EXPECT_EQ(run.sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
        expect_line_restored(run.sim);
        if (end.opened) {
            EXPECT_EQ(run.sim.get("in_progmode"), "0");
        }
    }
}
