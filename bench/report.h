// How the benchmark programs print their figures and end.
#pragma once

#include <vector>

// Exit statuses of the benchmark programs.
constexpr int exit_bench_pass = 0;     // every goal met
constexpr int exit_bench_miss = 1;     // every figure measured, at least one goal missed
constexpr int exit_bench_broken = 2;   // a measurement could not be made (see its message)

// The median of `values` (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> values);

// Prints one figure on stdout: what it is, its value, its goal, then PASS or MISS; a miss is
// remembered for report_status. `goal` null: a figure without a goal, printed without verdict.
void report_figure(const char *label, const char *value, const char *goal, bool pass);

// exit_bench_miss once any figure has missed its goal, else exit_bench_pass.
int report_status();
