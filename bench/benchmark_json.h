// Reading figures back from Google Benchmark's JSON output (--benchmark_out_format=json).
#pragma once

#include <string_view>
#include <vector>

// The real times, in seconds, of every repetition ("run_type": "iteration") of the benchmark
// whose "run_name" is `name`, in file order; aggregates are skipped. Empty when there is none.
std::vector<double> benchmark_real_times(std::string_view json, std::string_view name);
