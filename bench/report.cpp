#include "report.h"

#include <algorithm>
#include <cstdio>

namespace {

bool missed = false;

}  // namespace

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

void report_figure(const char *label, const char *value, const char *goal, bool pass)
{
    if (goal == nullptr) {
        std::printf("  %-42s %s\n", label, value);
    } else {
        std::printf("  %-42s %-46s goal %-9s %s\n", label, value, goal, pass ? "PASS" : "MISS");
        missed = missed || !pass;
    }
    std::fflush(stdout);
}

int report_status()
{
    return missed ? exit_bench_miss : exit_bench_pass;
}
