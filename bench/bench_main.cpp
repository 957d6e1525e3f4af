// The benchmark binary's main: Google Benchmark's own, after the allocator's settings are
// fixed as the node fixes them (platform/allocator.h), so that what the benchmarks time is
// the node's work as the node runs it, whatever benchmarks ran before in the process.
#include <benchmark/benchmark.h>

#include "platform/allocator.h"

int main(int argc, char** argv) {
  qmar::fix_allocator_settings();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
