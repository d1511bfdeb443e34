// The programs under test and the bundled examples, as this build knows them.
//
// A build given a Windows build's zarvik.exe (ZARVIK_WINDOWS_EXE) has a second variant of this
// library in which zarvik is that .exe, started under wine in a prefix of the build tree, and
// reaches each stand-in's pty through a COM port of that prefix.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

const std::string &zarvik_binary();
const std::string &stand_in_binary();   // zarvik-sim
// The Linux build's zarvik: zarvik_binary() itself, except under wine, where runs of the .exe
// are compared with it.
const std::string &linux_zarvik_binary();
// True when zarvik_binary() is a Windows build's zarvik.exe that runs under wine.
bool zarvik_under_wine();

// The exit status of a zarvik run that `signal` stopped: -signal natively. Under wine SIGINT
// arrives as Ctrl-C, after which zarvik.exe ends with STATUS_CONTROL_C_EXIT (0xC000013A), and
// wine hands its parent the low 8 bits of that: 58.
int zarvik_stopped_status(int signal);

// The path of a file of the bundled examples (examples/ of the source tree), and of that
// folder: runs that pass several TTF files name them from there, as the README's examples do,
// so that their identifiers in the data directory are their names' first characters.
std::string example(const std::string &name);
std::string examples_dir();

// The argv that starts zarvik with `args` (without the program name), for child_start or
// run_process: the one place that decides which zarvik binary runs and how it is started.
std::vector<std::string> zarvik_command(const std::vector<std::string> &args);

// Runs zarvik_command(args), its environment with `extra_env` as for child_start.
process_result_t run_zarvik_process(const std::vector<std::string> &args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                                    interrupt_t interrupt = {}, streams_t streams = {},
                                    const std::vector<std::string> &extra_env = {});

// The environment that preloads the stand-in for a USB serial adapter's driver
// (fake_serial_driver.cpp) into zarvik for the line at `pty`: the driver's flags in
// `flags_file` (read and written by it; give them to the stand-in's --usb-driver-flags too),
// every call appended to `log_file`, and `mode` "grant" (the flags taken as given), "refuse"
// (TIOCSSERIAL fails) or "ignore" (it drops low latency). The sanitizers' runtime is told to
// accept a library preloaded ahead of it.
std::vector<std::string> fake_driver_env(const std::string &pty, const std::string &flags_file,
                                         const std::string &log_file,
                                         const std::string &mode = "grant");

// The name zarvik is given (-f) for the line at the pty `pty`.
struct zarvik_port_t {
    std::string name;   // the pty itself, or under wine COMn
    int lock_fd = -1;   // under wine: holds the number n for this process until released
};

// Natively the pty as it is. Under wine a link dosdevices/comN -> `pty` in the prefix, with N
// from 40 on: wine points the low numbers at the machine's own serial ports whenever it
// starts, and a lock file per number keeps tests that run in parallel off each other's
// ports. Throws std::runtime_error when no number is free or the link cannot be made.
zarvik_port_t zarvik_port_for(const std::string &pty);
// Removes the link and gives the number back; a native port needs nothing.
void zarvik_port_release(zarvik_port_t &port);
