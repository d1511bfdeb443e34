// Reading the real times of one benchmark back from Google Benchmark's JSON output.
#include <gtest/gtest.h>

#include "benchmark_json.h"

namespace {

// The shape libbenchmark 1.7 writes: repetitions, then aggregates, other benchmarks between.
constexpr const char *json = R"({
  "context": {
    "date": "2024-05-01T10:00:00+00:00",
    "caches": [
      {
        "type": "Data",
        "level": 1
      }
    ]
  },
  "benchmarks": [
    {
      "name": "BM_whole_assembly",
      "family_index": 6,
      "run_name": "BM_whole_assembly",
      "run_type": "iteration",
      "repetitions": 3,
      "real_time": 2.5000000000000000e+03,
      "cpu_time": 2.4000000000000000e+03,
      "time_unit": "us",
      "bytes_per_second": 5.2e+07
    },
    {
      "name": "BM_unpack/form:0",
      "run_name": "BM_unpack/form:0",
      "run_type": "iteration",
      "real_time": 1.0e+02,
      "time_unit": "us"
    },
    {
      "name": "BM_whole_assembly",
      "run_name": "BM_whole_assembly",
      "run_type": "iteration",
      "real_time": 3.0000000000000000e+00,
      "time_unit": "ms"
    },
    {
      "name": "BM_whole_assembly_median",
      "run_name": "BM_whole_assembly",
      "run_type": "aggregate",
      "aggregate_name": "median",
      "real_time": 2.7500000000000000e+03,
      "time_unit": "us"
    }
  ]
}
)";

// Only the first and third entries qualify: BM_unpack fails on run_name, and the median entry
// shares the run_name but fails on run_type. The braces under caches come before the list and must
// not count as entries.
TEST(BenchmarkJson, RepetitionsOfTheNamedBenchmarkInSeconds)
{
    const std::vector<double> times = benchmark_real_times(json, "BM_whole_assembly");
    ASSERT_EQ(times.size(), 2u);
    // 2500 us times 1e-6; the other repetition is 3 ms times 1e-3, so each entry has to be scaled
    // by its own unit.
    EXPECT_DOUBLE_EQ(times[0], 2.5e-3);
    EXPECT_DOUBLE_EQ(times[1], 3e-3);
}

TEST(BenchmarkJson, NothingForAnAbsentBenchmarkOrAnotherFile)
{
    // A mere prefix of an existing run_name must not match, as names are compared whole.
    EXPECT_TRUE(benchmark_real_times(json, "BM_whole").empty());
    EXPECT_TRUE(benchmark_real_times("", "BM_whole_assembly").empty());
    // The name is there, but without a benchmarks list the function returns before it looks at an
    // entry.
    EXPECT_TRUE(benchmark_real_times("{\"name\": \"BM_whole_assembly\"}", "BM_whole_assembly")
                    .empty());
}

}  // namespace
