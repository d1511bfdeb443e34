#include "sim_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "files.h"
#include "frames.h"
#include "process.h"
#include "programs.h"

namespace {

using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string substitute(std::string argument, const std::string &dir)
{
    const std::string marker = "{dir}";
    for (std::size_t at = argument.find(marker); at != std::string::npos;
         at = argument.find(marker))
        argument.replace(at, marker.size(), dir);
    return argument;
}

std::vector<std::string> substituted(const std::vector<std::string> &arguments,
                                     const std::string &dir)
{
    std::vector<std::string> words;
    for (const std::string &argument : arguments)
        words.push_back(substitute(argument, dir));
    return words;
}

// An exit status, or -1 for an end by a signal.
int exit_status(const child_end_t &end)
{
    return end.status >= 0 ? end.status : -1;
}

}  // namespace

sim_process::~sim_process()
{
    stand_in_kill(stand_in);
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

std::string sim_write_file(sim_process &sim, const std::string &name, const bytes &data)
{
    if (sim.dir.empty())
        sim.dir = make_temp_dir("sim");
    std::string path = sim.dir + "/" + name;
    write_file(path, data);
    return path;
}

void sim_start(sim_process &sim, const std::vector<std::string> &arguments)
{
    if (sim.dir.empty())
        sim.dir = make_temp_dir("sim");
    try {
        sim.stand_in = stand_in_start(sim.dir, substituted(arguments, sim.dir));
    } catch (const std::exception &failure) {
        FAIL() << failure.what();
    }
    sim.pty_path = sim.stand_in.pty;
    ASSERT_EQ(sim.pty_path.rfind("/dev/", 0), 0u) << "first line: " << sim.pty_path;
}

int sim_wait(sim_process &sim, int timeout_ms)
{
    if (sim.stand_in.child.pid <= 0)
        return -1;
    child_end_t end;
    std::string out;
    if (!stand_in_wait(sim.stand_in, std::chrono::milliseconds(timeout_ms), end, out))
        return -2;
    return exit_status(end);
}

int sim_stop(sim_process &sim)
{
    if (sim.stand_in.child.pid <= 0)
        return -1;
    std::string out;
    return exit_status(stand_in_stop(sim.stand_in, out));
}

int sim_run(const std::vector<std::string> &arguments, std::string &output)
{
    std::vector<std::string> argv{stand_in_binary()};
    for (const std::string &word : substituted(arguments, {}))
        argv.push_back(word);
    process_result_t run = run_process(argv);
    output = run.out;
    return run.status >= 0 ? run.status : -1;
}

std::map<std::string, std::string> sim_state(const sim_process &sim)
{
    std::map<std::string, std::string> state;
    for (key_value_t &pair : read_key_values(sim.dir + "/state.txt"))
        state[pair.key] = std::move(pair.value);
    return state;
}

bytes sim_file(const sim_process &sim, const std::string &name)
{
    return read_bytes(sim.dir + "/" + name);
}

std::string sim_log_text(const sim_process &sim)
{
    return read_file(sim.dir + "/log");
}

sim_port::~sim_port()
{
    port_close(*this);
}

bool port_open(sim_port &port, const std::string &path)
{
    port.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port.fd < 0)
        return false;
    // A host that closed just now may not have been seen off yet; its settings would be put
    // back over ours. Wait (boundedly) until the sim has restored the found settings.
    termios settings{};
    auto deadline = steady::now() + std::chrono::seconds(2);
    for (;;) {
        if (tcgetattr(port.fd, &settings) != 0)
            return false;
        if ((settings.c_lflag & ICANON) != 0 || steady::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port.found = settings;
    cfmakeraw(&settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    return tcsetattr(port.fd, TCSANOW, &settings) == 0;
}

void port_close(sim_port &port)
{
    if (port.fd >= 0)
        close(port.fd);
    port.fd = -1;
}

bool port_restore_found(sim_port &port)
{
    return tcsetattr(port.fd, TCSANOW, &port.found) == 0;
}

bool port_reopen(sim_port &port, const std::string &path)
{
    port_close(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return port_open(port, path);
}

void port_write(sim_port &port, std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        ssize_t count = write(port.fd, data.data(), data.size());
        if (count > 0) {
            data = data.subspan(static_cast<std::size_t>(count));
            continue;
        }
        pollfd out{port.fd, POLLOUT, 0};
        if (poll(&out, 1, 5000) <= 0)
            return;
    }
}

void port_write_burst(sim_port &port, const std::vector<bytes> &bodies)
{
    bytes all;
    for (const bytes &body : bodies) {
        bytes frame = frame_encode(++port.sequence, body);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    port_write(port, all);
}

void wait_write_time()
{
    std::this_thread::sleep_for(std::chrono::microseconds(4500));
}

bytes port_read(sim_port &port, std::size_t count, int timeout_ms)
{
    bytes data;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (data.size() < count) {
        pollfd in{port.fd, POLLIN, 0};
        if (poll(&in, 1, remaining_ms(deadline)) <= 0)
            break;
        std::uint8_t buffer[512];
        std::size_t want = std::min(count - data.size(), sizeof buffer);
        ssize_t got = read(port.fd, buffer, want);
        if (got <= 0)
            break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

answer_t read_answer(sim_port &port, int timeout_ms)
{
    answer_t answer;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    answer.raw = port_read(port, 5, remaining_ms(deadline));
    if (answer.raw.size() < 5 || answer.raw[0] != frame_message_start || answer.raw[4] != frame_token)
        return answer;
    std::size_t size = (static_cast<std::size_t>(answer.raw[2]) << 8) | answer.raw[3];
    bytes rest = port_read(port, size + 1, remaining_ms(deadline));
    answer.raw.insert(answer.raw.end(), rest.begin(), rest.end());
    const std::optional<decoded_frame_t> frame = frame_decode(answer.raw);
    if (!frame || frame->size != answer.raw.size())
        return answer;
    answer.ok = frame->checksum_ok;
    answer.sequence = frame->sequence;
    answer.body = frame->body;
    return answer;
}

bytes port_exchange(sim_port &port, const bytes &body)
{
    port.sequence++;
    port_write(port, frame_encode(port.sequence, body));
    answer_t answer = read_answer(port);
    if (!answer.ok || answer.sequence != port.sequence)
        return {};
    return answer.body;
}

bytes enter_progmode(sim_port &port)
{
    return port_exchange(
        port, {0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, 0x53, 0x03, 0xAC, 0x53, 0x00, 0x00});
}

bytes isp(sim_port &port, std::uint8_t id, std::uint8_t position, std::uint8_t b1,
          std::uint8_t b2, std::uint8_t b3, std::uint8_t b4)
{
    return port_exchange(port, {id, position, b1, b2, b3, b4});
}

bytes load_address(sim_port &port, std::uint32_t address)
{
    return port_exchange(port, {0x06, static_cast<std::uint8_t>(address >> 24),
                           static_cast<std::uint8_t>(address >> 16),
                           static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>(address)});
}

bytes read_flash(sim_port &port, std::size_t count)
{
    bytes answer = port_exchange(port, {0x14, static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count), 0x20});
    if (answer.size() != count + 3 || answer[0] != 0x14 || answer[1] != 0x00 ||
        answer.back() != 0x00)
        return {};
    return bytes(answer.begin() + 2, answer.end() - 1);
}

bytes program_flash(sim_port &port, std::uint8_t mode, const bytes &data)
{
    bool page_mode = (mode & 0x01) != 0;
    bytes body{0x13,
               static_cast<std::uint8_t>(data.size() >> 8),
               static_cast<std::uint8_t>(data.size()),
               mode,
               10,
               0x40,
               0x4C,
               0x20,
               static_cast<std::uint8_t>(page_mode ? 0xFF : 0x7F),
               0x00};
    body.insert(body.end(), data.begin(), data.end());
    return port_exchange(port, body);
}

void start_running(running &r, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"--baud", "0"});
    sim_start(r.sim, arguments);
    ASSERT_TRUE(port_open(r.port, r.sim.pty_path));
}
