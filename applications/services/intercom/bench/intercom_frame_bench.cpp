// Cost of building and checking one full frame (the link does one of each per 1019 bytes carried).
#include <benchmark/benchmark.h>

#include <cstring>

#include "intercom_frame.h"

namespace {

// Measures intercom_frame_build for the payload size given by the benchmark argument (2, 64 or a
// full data area), rebuilding the same frame each iteration from a fixed fill pattern.
void BM_FrameBuild(benchmark::State& state) {
    IntercomFrame frame = {};
    uint8_t payload[INTERCOM_FRAME_DATA_SIZE];
    std::memset(payload, 0x5A, sizeof payload);
    const size_t size = static_cast<size_t>(state.range(0));
    for(auto _ : state) {
        benchmark::DoNotOptimize(intercom_frame_build(&frame, 4, payload, size));
        // ClobberMemory keeps the writes into frame from being optimised away, since nothing reads
        // the frame afterwards.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FrameBuild)->Arg(2)->Arg(64)->Arg(INTERCOM_FRAME_DATA_SIZE);

// The frame is built once, outside the timed loop, with a full payload, so only validation over
// the whole data area is timed.
void BM_FrameValidate(benchmark::State& state) {
    IntercomFrame frame = {};
    uint8_t payload[INTERCOM_FRAME_DATA_SIZE];
    std::memset(payload, 0xA5, sizeof payload);
    intercom_frame_build(&frame, 2, payload, sizeof payload);
    for(auto _ : state) {
        benchmark::DoNotOptimize(intercom_frame_validate(&frame));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * INTERCOM_FRAME_DATA_SIZE);
}
BENCHMARK(BM_FrameValidate);

} // namespace

BENCHMARK_MAIN();
