// Throughput of the simulated serial line in both directions, paced and not, against the board's wire rate
// (11.25 Mbaud, ten bits a byte: 1.125 MB/s). The counter "of_wire" is the measured rate over the wire rate:
// about 1 when paced, far above when not.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "coproc.h"
#include "coproc_frame.h"
#include "tavi_hal_serial_host.h"

namespace {

constexpr double kWireBytesPerSecond = coproc::kLineBaud / 10.0;
// The string is eight characters long; the handshake in BM_SimulatorToDevice sends exactly eight
// bytes of it.
constexpr const char* kRevision = "0badf00d";

// Bytes the simulator writes toward the device, counted.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  // Gives up after 60 seconds and returns false, so a stalled simulator skips the benchmark
  // instead of hanging it.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return bytes >= n; });
  }
};

void BM_SimulatorToDevice(benchmark::State& state) {
  Sink sink;
  coproc::Options options;
  options.revision = kRevision;
  // The expected byte count below grows only by the frames the loop asks for, so no boot delay and
  // no heartbeat are requested.
  options.boot_delay_ms = 0;
  options.heartbeat_ms = 0;
  // Argument 0 sets line_baud to 0, the unpaced run; argument 1 paces at the board's rate.
  options.line_baud = state.range(0) ? coproc::kLineBaud : 0;
  // The first callback counts bytes written toward the device under the sink's lock and wakes any
  // waiter. The second ignores line level changes.
  coproc::Coproc sim(options, {[&](std::span<const uint8_t> b) {
                                 std::lock_guard lock(sink.mu);
                                 sink.bytes += b.size();
                                 sink.cv.notify_all();
                               },
                               [](coproc::Level) {}});
  // Connect, raise presence with RTS low and release reset; the simulator then moves to Handshake
  // on its own thread, which the loop below polls for.
  sim.on_connect();
  sim.on_device_rts(coproc::Level::Low);
  sim.on_reset_line(coproc::Level::High);
  while (sim.link_state() != coproc::LinkState::Handshake) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sim.on_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kRevision), 8));
  // Channel 4 is announced ready, because the loop sends on that channel.
  sim.on_data(coproc::frame_encode_meta(coproc::MetaType::ChannelReady, 4));
  sink.wait_for(8 + 6 * coproc::kFrameSize);  // echoes and announcements
  size_t expected;
  {
    std::lock_guard lock(sink.mu);
    // The bytes counted so far become the baseline, so each iteration waits for a running total
    // and not a per-iteration count.
    expected = sink.bytes;
  }
  constexpr size_t kPayload = 65536;
  // Ceiling division: 65536 / 1019 gives 65 frames, since 64 frames hold only 65216 bytes.
  const size_t frames = (kPayload + coproc::kFrameMaxPayload - 1) / coproc::kFrameMaxPayload;
  for (auto _ : state) {
    sim.execute("send 4 " + std::to_string(kPayload));
    expected += frames * coproc::kFrameSize;
    if (!sink.wait_for(expected)) state.SkipWithError("the bytes did not come");
  }
  // Counted as whole frames, 65 × 1024 = 66560 bytes per iteration, because that is what crosses
  // the line.
  const double bytes = static_cast<double>(state.iterations() * frames * coproc::kFrameSize);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // kIsRate divides by the elapsed time, so the counter is the measured bytes per second over the
  // wire's bytes per second.
  state.counters["of_wire"] = benchmark::Counter(bytes / kWireBytesPerSecond, benchmark::Counter::kIsRate);
}
// Real time is measured because the bytes move on other threads. The iterations are fixed at 8
// because a paced run is slow.
BENCHMARK(BM_SimulatorToDevice)->Arg(1)->Arg(0)->ArgName("paced")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The device's serial port writing DMA frames to a peer that always takes them.
void BM_DeviceToSimulator(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in place, so dir then names the new directory.
  char dir[] = "/tmp/zuvo-pacing-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary directory");
  const std::string path = std::string(dir) + "/line.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  // The peer accepts a single connection, writes its hello, then reads and discards everything
  // until the connection closes, so the device's writes never block.
  std::thread peer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const uint8_t hello[] = {0x01, 4, 0, 'Z', 'W', 1, 'C', 0x03, 2, 0, 0x10, 0};  // Hello, then CTS low
    [[maybe_unused]] auto w = write(fd, hello, sizeof hello);
    uint8_t buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });

  // Pacing is a process-wide setting, which is why it is set back to true after the run.
  tavi_hal_serial_host_set_pacing(state.range(0) != 0);
  tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, path.c_str());
  TaviHalSerialHandle* port = tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } done;
  // The context is the address of done, a local, so the port is released before the function
  // returns.
  tavi_hal_serial_set_tx_callback(
      port,
      [](TaviHalSerialTxEvent, void* context) {
        auto* d = static_cast<Done*>(context);
        std::lock_guard lock(d->mu);
        d->done = true;
        d->cv.notify_all();
      },
      &done);
  tavi_hal_serial_init(port, coproc::kLineBaud);
  tavi_hal_serial_set_hw_flow_control(port, TaviHalSerialHwFlowControlRtsCts);
  tavi_hal_serial_dma_init(port);
  while (tavi_hal_serial_get_pin_state(port, TaviHalSerialPinCts)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::array<uint8_t, coproc::kFrameSize> frame{};
  constexpr int kFrames = 64;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      {
        // The flag is cleared before each transmission starts, so a completion left over from the
        // previous frame cannot satisfy the wait.
        std::lock_guard lock(done.mu);
        done.done = false;
      }
      tavi_hal_serial_dma_tx(port, frame.data(), frame.size());
      std::unique_lock lock(done.mu);
      // Only one frame is in flight at a time: the next starts only after this one's completion
      // callback.
      if (!done.cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.done; })) {
        state.SkipWithError("a transmission did not finish");
        break;
      }
    }
  }
  // 64 frames × 1024 bytes = 65536 bytes per iteration.
  const double bytes = static_cast<double>(state.iterations() * kFrames * coproc::kFrameSize);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["of_wire"] = benchmark::Counter(bytes / kWireBytesPerSecond, benchmark::Counter::kIsRate);
  tavi_hal_serial_control_release(port);
  tavi_hal_serial_host_set_pacing(true);
  // Shutting down the listener also wakes an accept that never got a connection, so the join below
  // can return.
  shutdown(listener, SHUT_RDWR);
  close(listener);
  peer.join();
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_DeviceToSimulator)->Arg(1)->Arg(0)->ArgName("paced")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
