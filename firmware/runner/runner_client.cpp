/*
 * Builds a flash image in memory and has an external runner program execute it. A caller starts
 * with image_with_firmware, may add commands with put_probe_commands, then hands the image to
 * run_image, which passes it on as a file and gathers the results from the output file, stdout,
 * stderr and exit status. The functions share no state: the image vector carries everything
 * between them.
 */
#include "runner_client.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "files.h"
#include "process.h"

namespace {

// Low byte first: 0x00014000 is stored as 00 40 01 00. A position past the image's end throws
// std::out_of_range.
void put_u32(std::vector<std::uint8_t> &image, std::size_t at, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        image.at(at + k) = static_cast<std::uint8_t>(value >> (8 * k));
}

}  // namespace

std::vector<std::uint8_t> image_with_firmware(const std::string &firmware_path)
{
    std::vector<std::uint8_t> firmware = read_bytes(firmware_path);
    // At most 12287 bytes pass, which keeps the firmware below the commands at 0x3000.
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
        // One, one, two, four and four bytes fill the 12 of a command, so the second starts at
        // 0x300C.
        image.at(at) = static_cast<std::uint8_t>(command.op);
        image.at(at + 1) = command.chunk;
        image.at(at + 2) = static_cast<std::uint8_t>(command.stop);
        image.at(at + 3) = static_cast<std::uint8_t>(command.stop >> 8);
        put_u32(image, at + 4, command.address);
        for (int k = 0; k < 4; ++k)
            image.at(at + 8 + k) = static_cast<std::uint8_t>(command.id[k]);
        at += 12;
    }
    // Needed even for an empty list: the 0xFF filling behind the commands is not the end command,
    // which is 0.
    image.at(at) = static_cast<std::uint8_t>(probe_op::end);
}

runner_result_t run_image(const std::string &runner_path, const std::vector<std::string> &args,
                          const std::vector<std::uint8_t> &image, std::uint32_t length)
{
    const std::string dir = make_temp_dir("target");
    const std::string image_path = dir + "/image.bin", out_path = dir + "/out.bin";
    write_file(image_path, image);

    std::vector<std::string> argv{runner_path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(image_path);
    argv.push_back(out_path);
    if (length != 0)
        argv.push_back(std::to_string(length));
    // A simulated run of the longest probe takes some seconds; a hang is cut off.
    const process_result_t run = run_process(argv, std::chrono::minutes(10));
    if (run.status == 127)
        throw std::runtime_error("cannot start " + runner_path);

    runner_result_t result;
    // A run cut off by the time limit also gives -1, whatever status came with it.
    result.status = run.status >= 0 && !run.timed_out ? run.status : -1;
    result.out = read_bytes(out_path);
    result.stdout_text = run.out;
    result.stderr_text = run.err;
    std::istringstream lines(result.stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned value = 0;
        unsigned long long cycle = 0;
        // "mark 3 1200" appends 1200 and drops the 3. A line that fits none of the patterns falls
        // through to cycles, so the last such line wins.
        if (std::sscanf(line.c_str(), "mark %u %llu", &value, &cycle) == 2)
            result.marks.push_back(cycle);
        else if (std::sscanf(line.c_str(), "spi %u", &value) == 1)
            result.spi.push_back(static_cast<std::uint8_t>(value));
        else if (std::sscanf(line.c_str(), "clocks after CONF_DONE %u", &value) == 1)
            result.clocks_after_done = value;
        else
            result.cycles = std::strtoull(line.c_str(), nullptr, 10);
    }
    for (const std::string &path : {image_path, out_path})
        std::remove(path.c_str());
    // rmdir removes only an empty directory, hence after the files.
    rmdir(dir.c_str());
    return result;
}
