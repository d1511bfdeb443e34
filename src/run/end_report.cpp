#include "run/end_report.h"

#include <array>
#include <cstdio>

#include "fail.h"

namespace {

// The line that says what the chip holds, or an empty text when there is none to say.
std::array<char, 128> chip_line(const run_state_t &run)
{
    std::array<char, 128> line{};
    if (run.finished)
        return line;
    if (!run.write_mode) {
        if (run.target_found)
            std::snprintf(line.data(), line.size(), "The chip was not changed.\n");
        return line;
    }
    if (!run.erased)
        return line;
    const pass_record_t &pass = run.pass;
    if (!pass.writing) {
        std::snprintf(line.data(), line.size(), "The chip is erased and not programmed.\n");
        return line;
    }
    // The Memory line's forms: the code range with its end, a data range with its last byte.
    std::array<char, 64> data{};
    if (pass.data_verified_end > pass.data_start)
        std::snprintf(data.data(), data.size(), ", %#lx-%#lx",
                      static_cast<unsigned long>(pass.data_start),
                      static_cast<unsigned long>(pass.data_verified_end - 1));
    std::snprintf(line.data(), line.size(), "The chip is erased; verified so far: 0-%#lx%s.\n",
                  static_cast<unsigned long>(pass.code_verified_end), data.data());
    return line;
}

}  // namespace

void report_early_end(const run_state_t &run, const char *stop_name)
{
    const std::array<char, 128> chip = chip_line(run);
    if (stop_name == nullptr && chip[0] == '\0')
        return;
    end_open_line();
    std::fflush(stdout);
    if (stop_name != nullptr)
        std::fprintf(stderr, "Stopped by %s.\n", stop_name);
    std::fputs(chip.data(), stderr);
}

void report_late_stop(const char *stop_name)
{
    if (stop_name == nullptr)
        return;
    end_open_line();
    std::fflush(stdout);
    std::fprintf(stderr, "Stopped by %s.\n", stop_name);
}
