// The real zuvo-coproc process, reached the way the device reaches it: through the host serial port on its
// socket, and through its control socket and client script.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coproc_frame.h"
#include "tavi_hal_serial_host.h"
#include "test_support/host_files.h"
#include "test_support/sanitizer_reports.h"
#include "test_support/wait.h"

namespace coproc {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 10s;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLimit) {
  return zuvotest::wait_until(pred, limit, 1ms);
}

// A line-protocol client of the control socket.
class Control {
 public:
  explicit Control(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Control() { close(fd_); }

  std::string line() {
    while (true) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string out = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return out;
      }
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string command(const std::string& text) {
    const std::string out = text + "\n";
    // A simulator that died must fail the test, not end the test program with SIGPIPE.
    EXPECT_EQ(send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    return line();
  }

  // Event lines until one contains every needle.
  std::string event_with(std::initializer_list<const char*> needles) {
    for (int i = 0; i < 1000; ++i) {
      const std::string e = line();
      if (e == "<closed>") break;
      bool all = true;
      for (const char* n : needles) all &= e.find(n) != std::string::npos;
      if (all) return e;
    }
    return "";
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The device side: host serial port, presence, handshake, then whole frames by DMA.
class Device {
 public:
  explicit Device(const std::string& socket) {
    tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, socket.c_str());
    port_ = tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1);
    tavi_hal_serial_set_cts_callback(port_, &Device::on_cts, this);
    tavi_hal_serial_init(port_, 11250000);
    tavi_hal_serial_set_hw_flow_control(port_, TaviHalSerialHwFlowControlRtsCts);
  }
  ~Device() { tavi_hal_serial_control_release(port_); }

  bool wait_cts(bool high) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return cts_high_ == high; });
  }

  // Returns the characters echoed; stops at the first that does not come back within the device's budget.
  std::string sync(const std::string& revision) {
    tavi_hal_serial_reset_peer(port_, false);
    if (!wait_cts(false)) return "<no presence>";
    std::string echoed;
    for (char c : revision) {
      const uint8_t byte = static_cast<uint8_t>(c);
      if (tavi_hal_serial_tx(port_, &byte, 1, 1000) != 1) break;
      bool got = false;
      eventually(
          [&] {
            uint8_t in;
            while (tavi_hal_serial_rx(port_, &in, 1) == 1) {
              if (in == byte) return got = true;
            }
            return false;
          },
          2000ms);  // the device's synchronisation budget
      if (!got) break;
      echoed += c;
    }
    return echoed;
  }

  void restart_peer() { tavi_hal_serial_reset_peer(port_, false); }

  void start_frames() {
    tavi_hal_serial_set_rx_callback(port_, &Device::on_rx, this);
    tavi_hal_serial_set_tx_callback(port_, &Device::on_tx, this);
    tavi_hal_serial_dma_init(port_);
    tavi_hal_serial_dma_rx_start(port_, rx_.data(), rx_.size());
  }

  void send(const Frame& frame) {
    tx_ = frame;
    {
      std::lock_guard lock(mu_);
      tx_done_ = false;
    }
    tavi_hal_serial_dma_tx(port_, tx_.data(), tx_.size());
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kLimit, [&] { return tx_done_; }));
  }

  bool next(Frame* frame) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return !frames_.empty(); })) return false;
    *frame = frames_.front();
    frames_.pop_front();
    return true;
  }

  // Next valid frame on a channel, skipping heartbeats and others.
  FrameView next_on(uint8_t channel, Frame* frame) {
    FrameView view{};
    while (next(frame)) {
      if (frame_decode(*frame, &view) == FrameError::None && view.channel == channel) return view;
    }
    ADD_FAILURE() << "no frame on channel " << int(channel);
    return {};
  }

 private:
  static void on_cts(bool high, void* context) {
    auto* d = static_cast<Device*>(context);
    std::lock_guard lock(d->mu_);
    d->cts_high_ = high;
    d->cv_.notify_all();
  }
  static void on_tx(TaviHalSerialTxEvent, void* context) {
    auto* d = static_cast<Device*>(context);
    std::lock_guard lock(d->mu_);
    d->tx_done_ = true;
    d->cv_.notify_all();
  }
  static void on_rx(TaviHalSerialRxEvent, void* context) {
    auto* d = static_cast<Device*>(context);
    {
      std::lock_guard lock(d->mu_);
      d->frames_.push_back(d->rx_);
      d->cv_.notify_all();
    }
    tavi_hal_serial_dma_rx_start(d->port_, d->rx_.data(), d->rx_.size());
  }

  TaviHalSerialHandle* port_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cts_high_ = true;
  bool tx_done_ = false;
  Frame rx_{};
  Frame tx_{};
  std::deque<Frame> frames_;
};

class CoprocProcess : public ::testing::Test {
 protected:
  void start(const std::string& revision, std::vector<std::string> extra = {}) {
    char dir[] = "/tmp/coproc_processXXXXXX";
    dir_ = mkdtemp(dir);
    socket_ = dir_ + "/coproc.sock";
    control_ = socket_ + ".ctl";
    pid_ = fork();
    if (pid_ == 0) {
      zuvotest::end_with_test();
      const std::string log = dir_ + "/coproc.log";
      freopen(log.c_str(), "w", stderr);
      std::vector<std::string> args = {ZUVO_COPROC_BIN, "--socket",   socket_, "--config", ZUVO_COPROC_EXAMPLE_CONFIG,
                                       "--revision",    revision, "--boot-delay-ms", "10", "--no-forward"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(ZUVO_COPROC_BIN, argv.data(), reports_.environment());
      _exit(127);
    }
    struct stat st;
    ASSERT_TRUE(eventually([&] { return stat(control_.c_str(), &st) == 0; })) << "simulator did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "simulator did not end cleanly: " << zuvotest::describe_end(status);
      const std::string reports = reports_.text();
      EXPECT_TRUE(reports.empty()) << "the simulator reported errors:\n" << reports;
      struct stat st;
      EXPECT_NE(stat(socket_.c_str(), &st), 0) << "socket left behind";
    }
    const std::string log = dir_ + "/coproc.log";
    if (HasFailure()) std::fprintf(stderr, "---- simulator output ----\n%s\n", zuvotest::read_host(log).c_str());
    unlink(log.c_str());
    rmdir(dir_.c_str());
  }

  std::string ctl(const std::string& args) {
    const std::string cmd = std::string(ZUVO_COPROC_CTL) + " --control " + control_ + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) pclose(pipe);
    return out;
  }

  std::string dir_, socket_, control_;
  zuvotest::SanitizerReports reports_;
  pid_t pid_ = -1;
};

TEST_F(CoprocProcess, LinkCarriesPropertiesControlsAndFaults) {
  start("0badc0de");
  Device device(socket_);
  Control events(control_);
  ASSERT_EQ(events.command("events"), "ok");
  ASSERT_EQ(device.sync("0badc0de"), "0badc0de");
  device.start_frames();
  EXPECT_NE(events.event_with({"\"event\":\"link\"", "\"state\":\"up\""}), "");

  for (uint8_t channel : {0, 1, 2, 3, 4, 9}) {
    Frame frame;
    const FrameView view = device.next_on(kMetaChannel, &frame);
    ASSERT_EQ(view.size, 2);
    EXPECT_EQ(view.payload[1], channel);
  }

  device.send(frame_encode_meta(MetaType::ChannelReady, 9));
  const char* keys[] = {"sl_nwp_firmware", "sl_wifi_mac",   "sl_ble_mac",   "sl_nwp_signature",
                        "sl_m4_signature", "sl_nwp_encrypt", "sl_m4_encrypt"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    Frame frame;
    const FrameView view = device.next_on(9, &frame);
    ASSERT_EQ(view.size, 259);
    EXPECT_STREQ(reinterpret_cast<const char*>(view.payload.data()), keys[i]);
    EXPECT_EQ(view.payload[258], i + 1 == std::size(keys) ? 1 : 0);
  }

  device.send(frame_encode_meta(MetaType::ChannelReady, 0));
  Control control(control_);
  Frame frame;
  FrameView view = device.next_on(0, &frame);
  EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), (std::vector<uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(control.command("click ok"), "ok");
  for (uint8_t action : {0, 1}) {
    view = device.next_on(0, &frame);
    EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), (std::vector<uint8_t>{0, 0, 0, action}));
  }
  EXPECT_NE(events.event_with({"\"dir\":\"tx\"", "\"button\":\"ok\"", "\"action\":\"release\""}), "");

  EXPECT_EQ(ctl("encoder -1"), "ok\n");
  view = device.next_on(0, &frame);
  EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), (std::vector<uint8_t>{2, 0, 0xFF, 0xFF}));
  EXPECT_EQ(ctl("switch 9"), "error: switch position is 0-4 or zuvo|status|off|apps|settings\n");

  EXPECT_EQ(control.command("fault crc"), "ok");
  FrameView bad;
  do {
    ASSERT_TRUE(device.next(&frame));
  } while (frame_decode(frame, &bad) == FrameError::None && bad.channel == kMetaChannel);
  EXPECT_EQ(frame_decode(frame, &bad), FrameError::BadCheck);

  EXPECT_EQ(control.command("fault cts-off 200"), "ok");
  EXPECT_TRUE(device.wait_cts(true));
  EXPECT_TRUE(device.wait_cts(false));
}

TEST_F(CoprocProcess, DifferentRevisionFailsTheHandshake) {
  start("aaaa0000");
  Device device(socket_);
  EXPECT_EQ(device.sync("aaaa1111"), "aaaa");
}

// A restart drops the link while the simulator waits for a pending timer (the heartbeat, a held-off CTS); the
// timers go with the link, and the simulator must carry on and end cleanly.
TEST_F(CoprocProcess, KeepsServingAfterDeviceRestartsWithTimersPending) {
  start("0badc0de", {"--heartbeat-ms", "600000"});
  Control control(control_);
  auto bring_up = [&](Device& device) {
    ASSERT_EQ(device.sync("0badc0de"), "0badc0de");
    device.start_frames();
    Frame frame;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(device.next_on(kMetaChannel, &frame).size, 2);
  };
  {
    Device device(socket_);
    ASSERT_NO_FATAL_FAILURE(bring_up(device));
    device.restart_peer();  // the reset line, with the heartbeat pending
    ASSERT_TRUE(eventually([&] { return control.command("status").find("\"state\":\"handshake\"") != std::string::npos; }));
    ASSERT_EQ(control.command("fault cts-off 600000"), "ok");
    EXPECT_TRUE(device.wait_cts(true));
  }  // the device goes away with the cts-off timer pending
  Device device(socket_);
  ASSERT_NO_FATAL_FAILURE(bring_up(device));
  device.send(frame_encode_meta(MetaType::ChannelReady, 0));
  Frame frame;
  device.next_on(0, &frame);  // the switch position
  EXPECT_EQ(control.command("encoder 1"), "ok");
  const FrameView view = device.next_on(0, &frame);
  EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), (std::vector<uint8_t>{2, 0, 1, 0}));
}

}  // namespace
}  // namespace coproc
