// The command line of zarvik-sim (see --help and README.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "target.h"

struct sim_options_t {
    std::string pty_file;     // empty: none
    std::string log_file;
    std::string state_dir;
    std::string flash_in;
    std::string eeprom_in;
    unsigned long baud = 115200;   // 0: unpaced line (the chip keeps its write times)
    unsigned usb_latency_ms = 0;   // the USB bridge's latency timer; 0: a direct line
    std::string usb_driver_flags;  // where the host driver's stand-in leaves its flags
    double time_limit_s = 0;       // 0: until SIGTERM or SIGINT
    bool avrisp = false;
    chip_config_t chip;
    std::array<std::uint8_t, 256> parameters{};   // values given by --param, by id
    std::array<bool, 256> parameter_set{};
    std::vector<fault_t> faults;
};

// Parses the command line into `options`. --help prints the usage text on stdout and ends the
// process with status 0; an invalid command line ends it with exit_usage.
void options_parse(int argc, char **argv, sim_options_t &options);
