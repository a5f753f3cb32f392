// SPDX-License-Identifier: MIT
// The end of a benchmark program's main that has its own modes: hands the rest of the command
// line to Google Benchmark and runs what was registered.
#ifndef KVXRT_BENCH_MAIN_H
#define KVXRT_BENCH_MAIN_H

#include <benchmark/benchmark.h>

inline int runRegisteredBenchmarks(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#endif // KVXRT_BENCH_MAIN_H
