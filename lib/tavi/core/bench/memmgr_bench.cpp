// The firmware heap (first fit, zeroed blocks, scheduler suspended around each
// call) against the C library's allocator, on two patterns: one small block
// allocated and released at once, and a working set of 256 blocks of mixed
// sizes replaced in pseudo-random order. calloc is shown beside malloc because
// the firmware heap zeroes every block it hands out.
#include "test_support/bench_ratio.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <tavi/core/memmgr.h>

namespace {

struct Allocator {
    void* (*alloc)(size_t size);
    void (*free)(void* pointer);
};

const Allocator kTavi = {tavi_malloc, tavi_free};
const Allocator kLibc = {malloc, free};
const Allocator kLibcZeroed = {[](size_t size) { return calloc(1, size); }, free};

void small_pairs(benchmark::State& state, const Allocator& allocator) {
    for(auto _ : state) {
        void* pointer = allocator.alloc(64);
        benchmark::DoNotOptimize(pointer);
        allocator.free(pointer);
    }
}

constexpr size_t kWorkingSet = 256;

void working_set(benchmark::State& state, const Allocator& allocator) {
    std::array<void*, kWorkingSet> blocks{};
    uint32_t random = 12345;
    auto next = [&random] {
        random = random * 1664525u + 1013904223u;
        return random >> 8;
    };
    for(auto& block : blocks) {
        block = allocator.alloc(16 + next() % 1009);
    }
    for(auto _ : state) {
        void*& block = blocks[next() % kWorkingSet];
        allocator.free(block);
        block = allocator.alloc(16 + next() % 1009);
        benchmark::DoNotOptimize(block);
    }
    for(void* block : blocks) {
        allocator.free(block);
    }
}

void BM_TaviSmallPairs(benchmark::State& state) {
    small_pairs(state, kTavi);
}
void BM_LibcSmallPairs(benchmark::State& state) {
    small_pairs(state, kLibc);
}
void BM_LibcZeroedSmallPairs(benchmark::State& state) {
    small_pairs(state, kLibcZeroed);
}
void BM_TaviWorkingSet(benchmark::State& state) {
    working_set(state, kTavi);
}
void BM_LibcWorkingSet(benchmark::State& state) {
    working_set(state, kLibc);
}
void BM_LibcZeroedWorkingSet(benchmark::State& state) {
    working_set(state, kLibcZeroed);
}

BENCHMARK(BM_TaviSmallPairs);
BENCHMARK(BM_LibcSmallPairs);
BENCHMARK(BM_LibcZeroedSmallPairs);
BENCHMARK(BM_TaviWorkingSet);
BENCHMARK(BM_LibcWorkingSet);
BENCHMARK(BM_LibcZeroedWorkingSet);

} // namespace

int main(int argc, char** argv) {
    // The heap region is set up on first use: not inside the first measurement.
    tavi_free(tavi_malloc(16));
    return benchratio::run(argc, argv, [](const benchratio::Reporter& reporter) {
        reporter.print_ratio("small pairs, firmware heap vs malloc", "BM_TaviSmallPairs", "BM_LibcSmallPairs");
        reporter.print_ratio("small pairs, firmware heap vs calloc", "BM_TaviSmallPairs", "BM_LibcZeroedSmallPairs");
        reporter.print_ratio("working set, firmware heap vs malloc", "BM_TaviWorkingSet", "BM_LibcWorkingSet");
        reporter.print_ratio("working set, firmware heap vs calloc", "BM_TaviWorkingSet", "BM_LibcZeroedWorkingSet");
    });
}
