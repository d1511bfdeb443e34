#include "run/end_report.h"

#include <array>
#include <cstdio>

#include "fail.h"

void report_late_stop(const char *stop_name)
{
    if (stop_name == nullptr)
        return;
    end_open_line();
    std::fflush(stdout);
    std::fprintf(stderr, "Stopped by %s.\n", stop_name);
}

void report_early_end(const run_state_t &run, const char *stop_name)
{
    if (stop_name == nullptr && run.finished)
        return;
    end_open_line();
    std::fflush(stdout);
    if (stop_name != nullptr)
        std::fprintf(stderr, "Stopped by %s.\n", stop_name);
    if (run.finished)
        return;
    if (!run.write_mode) {
        if (run.target_found)
            std::fputs("The chip was not changed.\n", stderr);
        return;
    }
    if (!run.erased)
        return;
    const pass_record_t &pass = run.pass;
    if (!pass.writing) {
        std::fputs("The chip is erased and not programmed.\n", stderr);
        return;
    }
    // The Memory line's forms: the code range with its end, a data range with its last byte.
    std::array<char, 64> ranges{};
    int length = std::snprintf(ranges.data(), ranges.size(), "0-%#lx",
                               static_cast<unsigned long>(pass.code_verified_end));
    if (pass.data_verified_end > pass.data_start && length > 0)
        std::snprintf(ranges.data() + length, ranges.size() - static_cast<std::size_t>(length),
                      ", %#lx-%#lx", static_cast<unsigned long>(pass.data_start),
                      static_cast<unsigned long>(pass.data_verified_end - 1));
    std::fprintf(stderr, "The chip is erased; verified so far: %s.\n", ranges.data());
}
