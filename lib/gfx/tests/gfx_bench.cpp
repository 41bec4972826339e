// Benchmarks of the graphics toolkit (filled in below).
#include <benchmark/benchmark.h>
BENCHMARK_MAIN();
