// The host serial port against a scripted simulator on a real Unix socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavi_hal_serial_host.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
// Every wait in these tests gives up after this long, so a port that hangs fails its test instead
// of stalling the run.
constexpr auto kLimit = 10s;

// One framed message on the socket: a type byte, a 16-bit payload length sent low byte first, then
// the payload. send builds this layout and next parses it.
struct Message {
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Message&) const = default;
};

Message line(uint8_t id, uint8_t level) { return {0x03, {id, level}}; }

// The simulator's end of the socket, scripted by the test.
class FakeSimulator {
 public:
  // Each fixture gets a fresh temporary directory and so its own socket path. The socket is bound
  // and listening before SetUp hands the path to the port.
  FakeSimulator() {
    char dir[] = "/tmp/hal_serial_testXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/coproc.sock";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 1), 0);
  }
  // The socket file is unlinked before rmdir, because rmdir removes only an empty directory.
  ~FakeSimulator() {
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

  // Waits up to kLimit for the device to connect, then sends the simulator's greeting (type 0x01,
  // four-byte payload) before anything else. Returns false on time-out, on a failed accept or on a
  // short write.
  bool accept_device() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) return false;
    fd_ = accept(listen_fd_, nullptr, nullptr);
    const uint8_t hello[] = {0x01, 4, 0, 'Z', 'W', 1, 'C'};
    return fd_ >= 0 && write(fd_, hello, sizeof hello) == sizeof hello;
  }

  void send(uint8_t type, std::vector<uint8_t> payload) {
    // For example, a 4096-byte payload gets the length bytes 0x00, 0x10.
    std::vector<uint8_t> out = {type, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    ASSERT_EQ(write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  void send_cts(uint8_t level) { send(0x03, {0x10, level}); }

  // Next message, waiting at most the limit (or `wait_ms` when given: then a missing message is no failure).
  bool next(Message* out, int wait_ms = -1) {
    // Whole frames already buffered are returned before the socket is read again, so one read that
    // brings several frames serves several calls.
    while (true) {
      if (buffer_.size() >= 3) {
        // The length is little-endian: bytes 0x00, 0x04 give n = 1024.
        const size_t n = buffer_[1] | (buffer_[2] << 8);
        if (buffer_.size() >= 3 + n) {
          out->type = buffer_[0];
          out->payload.assign(buffer_.begin() + 3, buffer_.begin() + 3 + static_cast<std::ptrdiff_t>(n));
          buffer_.erase(buffer_.begin(), buffer_.begin() + 3 + static_cast<std::ptrdiff_t>(n));
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      // poll returns 1 only when the socket is readable. A time-out (0) or an error (-1) ends the
      // call with false. With wait_ms 0 this only drains what has already arrived.
      if (poll(&p, 1, wait_ms >= 0 ? wait_ms : static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
        return false;
      }
      uint8_t buf[4096];
      const ssize_t r = read(fd_, buf, sizeof buf);
      // A read of 0 means the device closed its end.
      if (r <= 0) return false;
      buffer_.insert(buffer_.end(), buf, buf + r);
    }
  }

  // All data bytes until `count` have arrived; line messages are collected aside.
  std::vector<uint8_t> data(size_t count) {
    std::vector<uint8_t> bytes;
    Message m;
    // Non-data messages are skipped. If next times out, fewer than count bytes come back, so the
    // caller's comparison fails instead of hanging.
    while (bytes.size() < count && next(&m)) {
      if (m.type == 0x02) bytes.insert(bytes.end(), m.payload.begin(), m.payload.end());
    }
    return bytes;
  }

  // With the connection closed, the port no longer has a peer; LostPeerReadsAsCtsHigh relies on
  // this.
  void hang_up() {
    close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
};

// Records callbacks; the ISR hooks mark the interrupt context of the thread that runs them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  // Every CTS level reported, in order, guarded by mu like the other fields.
  std::vector<bool> cts;
  int tx_complete = 0;
  int rx_data = 0;
  // Each callback ANDs t_in_isr into this, so a single callback outside the hooks leaves it false
  // for good.
  bool all_in_isr = true;

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    // Returns true as soon as pred holds under mu, and false if kLimit passes first.
    return cv.wait_for(lock, kLimit, pred);
  }
};

// Per thread: only code running between isr_enter and isr_leave on the same thread sees true.
thread_local bool t_in_isr = false;
void isr_enter() { t_in_isr = true; }
void isr_leave() { t_in_isr = false; }

// For state that changes without a callback: looks again every millisecond, up to the limit.
template <typename Pred>
bool eventually(Pred pred) {
  return zuvotest::wait_until(pred, kLimit, 1ms);
}

void on_cts(bool high, void* context) {
  auto* r = static_cast<Recorder*>(context);
  std::lock_guard lock(r->mu);
  r->all_in_isr &= t_in_isr;
  r->cts.push_back(high);
  r->cv.notify_all();
}

void on_tx(TaviHalSerialTxEvent event, void* context) {
  auto* r = static_cast<Recorder*>(context);
  std::lock_guard lock(r->mu);
  r->all_in_isr &= t_in_isr;
  if (event == TaviHalSerialTxEventComplete) ++r->tx_complete;
  r->cv.notify_all();
}

void on_rx(TaviHalSerialRxEvent event, void* context) {
  auto* r = static_cast<Recorder*>(context);
  std::lock_guard lock(r->mu);
  r->all_in_isr &= t_in_isr;
  if (event == TaviHalSerialRxEventData) ++r->rx_data;
  r->cv.notify_all();
}

class HalSerial : public ::testing::Test {
 protected:
  // Hooks and socket are set before the port is acquired and initialised. Callbacks are registered
  // before init, so no early event is missed. The connection that init starts waits in the listen
  // backlog until accept_device takes it.
  void SetUp() override {
    tavi_hal_serial_host_set_isr_hooks(isr_enter, isr_leave);
    tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, sim_.path().c_str());
    port_ = tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1);
    ASSERT_NE(port_, nullptr);
    tavi_hal_serial_set_cts_callback(port_, on_cts, &rec_);
    tavi_hal_serial_set_tx_callback(port_, on_tx, &rec_);
    tavi_hal_serial_set_rx_callback(port_, on_rx, &rec_);
    // If pacing is on, 11250000 baud at ten bits a byte is 1,125,000 bytes/s, so a 1024-byte frame
    // takes about 0.9 ms.
    tavi_hal_serial_init(port_, 11250000);
    ASSERT_TRUE(sim_.accept_device());
    Message m;
    ASSERT_TRUE(sim_.next(&m));
    // The device's greeting is compared byte for byte.
    EXPECT_EQ(m, (Message{0x01, {'Z', 'W', 1, 'D'}}));
    // Current levels follow the greeting: the co-processor is held in reset until released.
    for (const Message& expected : {line(0x01, 0), line(0x02, 2), line(0x03, 2)}) {
      ASSERT_TRUE(sim_.next(&m));
      EXPECT_EQ(m, expected);
    }
  }
  // Releasing the port lets the next test acquire it; PortIsExclusive shows a held port cannot be
  // acquired again.
  void TearDown() override { tavi_hal_serial_control_release(port_); }

  // Drives CTS low and waits until the port has reported that low level, so later steps run with
  // the peer ready.
  void present() {
    sim_.send_cts(0);
    ASSERT_TRUE(rec_.wait([&] { return !rec_.cts.empty() && !rec_.cts.back(); }));
  }

  FakeSimulator sim_;
  Recorder rec_;
  TaviHalSerialHandle* port_ = nullptr;
};

// Acquiring an id that is already held returns nullptr.
TEST_F(HalSerial, PortIsExclusive) { EXPECT_EQ(tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1), nullptr); }

TEST_F(HalSerial, ResetPulseAndFlowControlDriveTheLines) {
  tavi_hal_serial_set_hw_flow_control(port_, TaviHalSerialHwFlowControlRtsCts);
  tavi_hal_serial_reset_peer(port_, false);
  // The messages are compared one by one in arrival order, so the order of the line changes is
  // part of the check.
  const Message expected[] = {line(0x03, 0), line(0x02, 1), line(0x01, 0), line(0x01, 2), line(0x02, 2)};
  for (const auto& e : expected) {
    Message m;
    ASSERT_TRUE(sim_.next(&m));
    EXPECT_EQ(m, e);
  }
  EXPECT_FALSE(tavi_hal_serial_get_pin_state(port_, TaviHalSerialPinRts));
}

TEST_F(HalSerial, CtsFollowsThePeerInInterruptContext) {
  EXPECT_TRUE(tavi_hal_serial_get_pin_state(port_, TaviHalSerialPinCts));  // nobody says ready yet
  present();
  EXPECT_FALSE(tavi_hal_serial_get_pin_state(port_, TaviHalSerialPinCts));
  sim_.send_cts(1);
  // The second callback is the rise, because present recorded the first.
  ASSERT_TRUE(rec_.wait([&] { return rec_.cts.size() == 2; }));
  EXPECT_TRUE(rec_.cts.back());
  EXPECT_TRUE(rec_.all_in_isr);
}

TEST_F(HalSerial, FlowControlHoldsTransmissionsUntilCtsFalls) {
  tavi_hal_serial_set_hw_flow_control(port_, TaviHalSerialHwFlowControlRtsCts);
  const uint8_t one = 'x';
  EXPECT_EQ(tavi_hal_serial_tx(port_, &one, 1, 20), 0u);  // CTS high: times out

  tavi_hal_serial_dma_init(port_);
  std::vector<uint8_t> frame(1024);
  // The pattern i*3 mod 256 makes a lost or reordered byte show up in the comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
  // The call returns at once; completion is reported through the tx callback.
  tavi_hal_serial_dma_tx(port_, frame.data(), frame.size());
  Message m;
  while (sim_.next(&m, 0)) EXPECT_NE(m.type, 0x02) << "data left while CTS was high";
  // No completion is reported while CTS holds the frame back.
  EXPECT_EQ(rec_.tx_complete, 0);

  present();
  EXPECT_EQ(sim_.data(1024), frame);
  EXPECT_TRUE(rec_.wait([&] { return rec_.tx_complete == 1; }));
  // Once CTS is low, a blocking one-byte write returns 1 well within its 1000 ms.
  EXPECT_EQ(tavi_hal_serial_tx(port_, &one, 1, 1000), 1u);
  EXPECT_EQ(sim_.data(1), std::vector<uint8_t>{'x'});
  EXPECT_TRUE(rec_.all_in_isr);
}

TEST_F(HalSerial, DmaReceptionCompletesOnlyWithAFullBuffer) {
  tavi_hal_serial_dma_init(port_);
  // 1048 = 1024 + 24: the first 1000 bytes arrive before the reception starts, and the next 48
  // arrive after it.
  std::vector<uint8_t> sent(1048);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i ^ 0x5A);
  std::vector<uint8_t> buffer(1024);
  sim_.send(0x02, std::vector<uint8_t>(sent.begin(), sent.begin() + 1000));
  // Buffered bytes raise no callback, so the count is polled.
  ASSERT_TRUE(eventually([&] { return tavi_hal_serial_rx_available(port_) == 1000; }));
  tavi_hal_serial_dma_rx_start(port_, buffer.data(), buffer.size());
  // 1000 buffered bytes do not fill the 1024-byte buffer, so no data event is raised yet.
  EXPECT_EQ(rec_.rx_data, 0);
  sim_.send(0x02, std::vector<uint8_t>(sent.begin() + 1000, sent.end()));
  ASSERT_TRUE(rec_.wait([&] { return rec_.rx_data == 1; }));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), sent.begin()));
  // Of the 48 late bytes, 24 complete the buffer and 24 remain.
  EXPECT_EQ(tavi_hal_serial_rx_available(port_), 24u);  // kept for the next reception
  uint8_t rest[64];
  EXPECT_EQ(tavi_hal_serial_rx(port_, rest, sizeof rest), 24u);
  EXPECT_TRUE(std::equal(rest, rest + 24, sent.begin() + 1024));
}

TEST_F(HalSerial, LostPeerReadsAsCtsHigh) {
  present();
  sim_.hang_up();
  // The hang-up shows as a second CTS callback, this one high.
  ASSERT_TRUE(rec_.wait([&] { return rec_.cts.size() == 2; }));
  EXPECT_TRUE(rec_.cts.back());
  EXPECT_TRUE(tavi_hal_serial_get_pin_state(port_, TaviHalSerialPinCts));
}

}  // namespace

namespace {

// A peer that ignores RTS and sends far more than the port holds: nothing is
// lost, the socket holds the rest back until the device has read its buffer.
TEST_F(HalSerial, BurstBeyondTheBufferIsHeldBackNotDropped) {
  constexpr size_t kChunk = 4096;
  // 48 × 4096 = 196608 bytes.
  constexpr size_t kChunks = 48;  // 192 KiB, three times the port's buffer
  std::vector<uint8_t> sent(kChunk * kChunks);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  // The writer has its own thread because its writes block once the socket is full, and only the
  // reading loop below drains it.
  std::thread writer([&] {
    for (size_t c = 0; c < kChunks; ++c) {
      sim_.send(0x02, std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(c * kChunk),
                                           sent.begin() + static_cast<std::ptrdiff_t>((c + 1) * kChunk)));
    }
  });
  std::vector<uint8_t> received;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  uint8_t buffer[1500];
  // Reads at most 1500 bytes at a time. The loop stops when everything has arrived, when the
  // deadline passes, or when no byte shows up within kLimit.
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    if (!eventually([&] { return tavi_hal_serial_rx_available(port_) > 0; })) break;
    const size_t n = tavi_hal_serial_rx(port_, buffer, sizeof buffer);
    received.insert(received.end(), buffer, buffer + n);
  }
  // The writer is joined before the checks, so it has finished with sent and sim_.
  writer.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(tavi_hal_serial_rx_overruns(port_), 0u);
}

}  // namespace
