// The real zuvo-coproc process as its tests reach it: the device's end of the line (the host serial port on
// the simulator's socket, whole frames by DMA), the control socket, and a fixture that starts and ends it.
#pragma once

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
#include <filesystem>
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

using namespace std::chrono_literals;
// The upper bound for every wait in this header unless a caller passes a shorter one.
constexpr auto kLimit = 10s;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLimit) {
  // Polls pred every millisecond until it returns true or the limit passes, and returns whether it
  // became true.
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
    // A failed connect is only recorded as a test failure; the object stays in use, and later
    // reads then return "<closed>".
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    timeval timeout{10, 0};
    // The 10-second receive timeout makes a silent simulator end a read with an error, so line
    // returns "<closed>" instead of blocking forever.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Control() { close(fd_); }

  // Returns one line without its newline. Bytes past the newline stay in buffer_ for the next
  // call. End of stream, error and timeout all give "<closed>".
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
    // The reply is taken to be the very next line read.
    return line();
  }

  // Event lines until one contains every needle.
  std::string event_with(std::initializer_list<const char*> needles) {
    // Reads at most 1000 lines and returns "" when none matches or the socket closes; the lines
    // skipped on the way are lost.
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
    // The socket path must be set before the port is acquired, which connects the port to it.
    tavi_hal_serial_host_set_socket(TaviHalSerialIdUsart1, socket.c_str());
    port_ = tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1);
    tavi_hal_serial_set_cts_callback(port_, &Device::on_cts, this);
    tavi_hal_serial_init(port_, 11250000);
    tavi_hal_serial_set_hw_flow_control(port_, TaviHalSerialHwFlowControlRtsCts);
  }
  ~Device() { tavi_hal_serial_control_release(port_); }

  // cts_high_ starts true, so waiting for false succeeds only after on_cts reports the peer
  // pulling CTS low.
  bool wait_cts(bool high) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return cts_high_ == high; });
  }

  // Returns the characters echoed; stops at the first that does not come back within the device's budget.
  std::string sync(const std::string& revision) {
    // Resetting the peer restarts it; its lowering of CTS is then taken as presence.
    tavi_hal_serial_reset_peer(port_, false);
    if (!wait_cts(false)) return "<no presence>";
    std::string echoed;
    for (char c : revision) {
      const uint8_t byte = static_cast<uint8_t>(c);
      // A character that cannot be sent within 1000 ends the sync, like one that is never echoed.
      if (tavi_hal_serial_tx(port_, &byte, 1, 1000) != 1) break;
      bool got = false;
      eventually(
          [&] {
            uint8_t in;
            // Bytes that are not the one sent are read and dropped. Reading stops at the matching
            // byte, so any later bytes wait for the next character's poll.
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

  // The callbacks are set before DMA starts, so the first completion already reaches this object.
  void start_frames() {
    tavi_hal_serial_set_rx_callback(port_, &Device::on_rx, this);
    tavi_hal_serial_set_tx_callback(port_, &Device::on_tx, this);
    tavi_hal_serial_dma_init(port_);
    tavi_hal_serial_dma_rx_start(port_, rx_.data(), rx_.size());
  }

  void send(const Frame& frame) {
    // The frame is copied into a member because DMA reads tx_ after the call returns, so the
    // buffer must outlive the transmission.
    tx_ = frame;
    {
      std::lock_guard lock(mu_);
      tx_done_ = false;
    }
    tavi_hal_serial_dma_tx(port_, tx_.data(), tx_.size());
    std::unique_lock lock(mu_);
    // Blocks until on_tx reports completion, so at most one frame is sent at a time.
    EXPECT_TRUE(cv_.wait_for(lock, kLimit, [&] { return tx_done_; }));
  }

  // Pops the oldest received frame; returns false if none arrives within kLimit.
  bool next(Frame* frame) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return !frames_.empty(); })) return false;
    *frame = frames_.front();
    frames_.pop_front();
    return true;
  }

  // Next valid frame on a channel, skipping heartbeats and others.
  FrameView next_on(uint8_t channel, Frame* frame) {
    // Frames that fail to decode or belong to another channel are dropped, not put back in the
    // queue.
    FrameView view{};
    while (next(frame)) {
      if (frame_decode(*frame, &view) == FrameError::None && view.channel == channel) return view;
    }
    // The failure is not fatal: the test goes on with an empty view.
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
      // rx_ is copied into the queue before the receive is restarted into the same buffer; the
      // other order could let the next frame overwrite it first.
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
  // Holds one whole frame as the receive target, so each receive completion yields exactly one
  // frame.
  Frame rx_{};
  Frame tx_{};
  std::deque<Frame> frames_;
};

class CoprocProcess : public ::testing::Test {
 protected:
  // The state directory, made on first use (a test may put a configuration there before the start).
  const std::string& dir() {
    if (dir_.empty()) {
      char dir[] = "/tmp/coproc_processXXXXXX";
      // mkdtemp fills in the XXXXXX in the local array, and the result is copied into dir_ before
      // the array goes out of scope.
      dir_ = mkdtemp(dir);
    }
    return dir_;
  }

  void start(const std::string& revision, std::vector<std::string> extra = {}) {
    dir();
    socket_ = dir_ + "/coproc.sock";
    // The control socket's path is the line socket's path with ".ctl" appended.
    control_ = socket_ + ".ctl";
    pid_ = fork();
    // In the child, stderr goes to the log file before exec. _exit(127) leaves at once if exec
    // fails, without running the test program's exit handlers.
    if (pid_ == 0) {
      zuvotest::end_with_test();
      const std::string log = dir_ + "/coproc.log";
      freopen(log.c_str(), "w", stderr);
      // The extra arguments are appended after these, so they come last on the command line.
      std::vector<std::string> args = {ZUVO_COPROC_BIN, "--socket",   socket_, "--config", ZUVO_COPROC_EXAMPLE_CONFIG,
                                       "--revision",    revision, "--boot-delay-ms", "10", "--no-forward"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The environment comes from reports_, which collects the sanitizer reports that TearDown
      // later checks.
      execve(ZUVO_COPROC_BIN, argv.data(), reports_.environment());
      _exit(127);
    }
    // The socket file appears before it listens: wait until it takes a connection.
    ASSERT_TRUE(eventually([&] {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      return up;
    })) << "simulator did not start";
  }

  void TearDown() override {
    // Only a started process is checked: it must exit with status 0 after SIGTERM, leave no
    // sanitizer reports and have removed its socket file.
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
    // The log is printed only for a failing test, and before the directory holding it is removed.
    if (HasFailure()) std::fprintf(stderr, "---- simulator output ----\n%s\n", zuvotest::read_host(log).c_str());
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string ctl(const std::string& args) {
    // Runs the control tool through the shell with stderr merged into stdout; the returned output
    // keeps its newlines.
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
  // -1 means the process was never started, so TearDown skips the process checks.
  pid_t pid_ = -1;
};

}  // namespace coproc
