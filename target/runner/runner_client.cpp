#include "runner_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::string scratch_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zarvik-target-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

std::vector<std::uint8_t> read_bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_bytes(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

void put_u32(std::vector<std::uint8_t> &image, std::size_t at, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        image.at(at + k) = static_cast<std::uint8_t>(value >> (8 * k));
}

}  // namespace

std::vector<std::uint8_t> image_with_firmware(const std::string &firmware_path)
{
    std::vector<std::uint8_t> firmware = read_bytes(firmware_path);
    if (firmware.empty() || firmware.size() >= probe_commands_address)
        throw std::runtime_error("no firmware binary at " + firmware_path);
    std::vector<std::uint8_t> image(target_flash_size, 0xFF);
    std::copy(firmware.begin(), firmware.end(), image.begin());
    return image;
}

void put_probe_commands(std::vector<std::uint8_t> &image,
                        const std::vector<probe_command_t> &commands)
{
    std::size_t at = probe_commands_address;
    for (const probe_command_t &command : commands) {
        image.at(at) = static_cast<std::uint8_t>(command.op);
        image.at(at + 1) = command.chunk;
        image.at(at + 2) = 0;
        image.at(at + 3) = 0;
        put_u32(image, at + 4, command.address);
        for (int k = 0; k < 4; ++k)
            image.at(at + 8 + k) = static_cast<std::uint8_t>(command.id[k]);
        at += 12;
    }
    image.at(at) = static_cast<std::uint8_t>(probe_op::end);
}

runner_result_t run_image(const std::string &runner_path, const std::vector<std::string> &args,
                          const std::vector<std::uint8_t> &image, std::uint32_t length)
{
    const std::string dir = scratch_dir();
    const std::string image_path = dir + "/image.bin", out_path = dir + "/out.bin";
    const std::string stdout_path = dir + "/stdout", stderr_path = dir + "/stderr";
    write_bytes(image_path, image);

    std::vector<std::string> argv{runner_path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(image_path);
    argv.push_back(out_path);
    if (length != 0)
        argv.push_back(std::to_string(length));
    std::vector<char *> c_argv;
    for (std::string &arg : argv)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + runner_path);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }

    runner_result_t result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_bytes(out_path);
    result.stdout_text = read_text(stdout_path);
    result.stderr_text = read_text(stderr_path);
    std::istringstream lines(result.stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned value = 0;
        unsigned long long cycle = 0;
        if (std::sscanf(line.c_str(), "mark %u %llu", &value, &cycle) == 2)
            result.marks.push_back(cycle);
        else
            result.cycles = std::strtoull(line.c_str(), nullptr, 10);
    }
    for (const std::string &path : {image_path, out_path, stdout_path, stderr_path})
        std::remove(path.c_str());
    rmdir(dir.c_str());
    return result;
}
