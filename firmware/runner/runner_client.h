// Host-side use of zarvik-target-runner, for the tests and the benchmark: places the probe
// firmware and its commands into a flash image, runs the image and collects what came out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t target_flash_size = 131072;
// Where the probe firmware (firmware/tests/probe.c) reads its commands; each takes 12 bytes.
constexpr std::uint32_t probe_commands_address = 0x3000;

enum class probe_op : std::uint8_t {
    end,
    read_bytes,   // length (4 bytes), the bytes through zdata_read_byte, one more behind the end
    read_bulk,    // length, the bytes through zdata_read in chunks, one more count behind the end
    find,         // zdata_find(address, id), 4 bytes
    main,         // zdata_main(address), 4 bytes
    time_bytes,   // two marks around reading the block byte by byte; the bytes' xor
    time_bulk,    // two marks around reading the block in chunks; the buffer's first byte
    time_copy,    // two marks around copying the block's length in bytes with the plainest
                  // far-read loop, in chunks; the buffer's first byte
    time_copy_unrolled,   // the same, the loop unrolled eight times
    spi,          // chunk: SPCR, address: SPSR; two marks around a transfer; five SPSR values
    spi_interrupt,   // the same with SPIE and interrupts on: the handler's count and SPSR
    read_varied,  // as read_bulk, the chunk going up by one for every read (255, then 1)
    send_spi,     // length; `chunk` bytes through zdata_read; the rest through zdata_send_spi
                  // (the stop input rising after `stop` SPI bytes), its count (4 bytes); what
                  // is left through zdata_read, then one more count
};

struct probe_command_t {
    probe_op op;
    std::uint32_t address;
    std::uint8_t chunk = 0;
    std::array<char, 4> id{};
    std::uint16_t stop = 0;   // send_spi: SPI bytes before the stop input rises, 0 never
};

struct runner_result_t {
    int status = -1;                   // the runner's exit status; -1 when it did not exit
    std::vector<std::uint8_t> out;     // the file OUT
    std::string stdout_text;
    std::string stderr_text;
    std::uint64_t cycles = 0;          // the last line on stdout
    std::uint32_t clocks_after_done = 0;   // DCLK edges behind CONF_DONE, last attempt
    std::vector<std::uint64_t> marks;  // --probe: the cycle of every mark, in order
    std::vector<std::uint8_t> spi;     // --probe: every byte the SPI shifted out, in order
};

// A flash image of 0xFF bytes with the firmware binary at `firmware_path` from address 0.
std::vector<std::uint8_t> image_with_firmware(const std::string &firmware_path);

// Writes `commands` and the end command into `image` at probe_commands_address.
void put_probe_commands(std::vector<std::uint8_t> &image,
                        const std::vector<probe_command_t> &commands);

// Runs `runner_path` with `args` in front of IMAGE and OUT (and, when length is not 0, LENGTH)
// on a copy of `image` in a scratch directory of its own.
runner_result_t run_image(const std::string &runner_path, const std::vector<std::string> &args,
                          const std::vector<std::uint8_t> &image, std::uint32_t length = 0);
