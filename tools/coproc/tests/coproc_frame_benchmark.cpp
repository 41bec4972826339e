// Cost of the simulator's frame codec for a full frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "coproc_frame.h"

namespace {

// Each iteration encodes one full frame: a payload of kFrameMaxPayload bytes leaves no room
// unused.
void BM_FrameEncodeFull(benchmark::State& state) {
  const std::vector<uint8_t> payload(coproc::kFrameMaxPayload, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(coproc::frame_encode(2, payload));
  // Throughput is counted in whole kFrameSize frames, header and check included, not just payload
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * coproc::kFrameSize);
}
BENCHMARK(BM_FrameEncodeFull);

void BM_FrameDecodeFull(benchmark::State& state) {
  // The frame is encoded once, outside the loop, so only decoding is timed; the same view is
  // overwritten on each pass.
  const coproc::Frame frame = coproc::frame_encode(2, std::vector<uint8_t>(coproc::kFrameMaxPayload, 0x5A));
  coproc::FrameView view;
  for (auto _ : state) benchmark::DoNotOptimize(coproc::frame_decode(frame, &view));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * coproc::kFrameSize);
}
BENCHMARK(BM_FrameDecodeFull);

}  // namespace

BENCHMARK_MAIN();
