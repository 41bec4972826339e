// Host serial ports: each port is a connection to the co-processor simulator's Unix socket. A line thread reads
// the socket, an interrupt thread runs the callbacks, a DMA thread sends DMA transmissions under flow control.
#include "tavi_hal_serial_host.h"
#include "tavi_hal_serial_pacing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Socket messages: type, 16-bit little-endian length, payload (see tools/coproc/README.md).
constexpr uint8_t kMsgHello = 0x01;
constexpr uint8_t kMsgData = 0x02;
constexpr uint8_t kMsgLine = 0x03;
// Line identifiers are the first payload byte of a line message, and the second byte is the level.
constexpr uint8_t kLineReset = 0x01;
constexpr uint8_t kLineBoot = 0x02;
constexpr uint8_t kLineRts = 0x03;
// CTS is the only line the peer reports. Reset, boot and RTS go out from here.
constexpr uint8_t kLineCts = 0x10;
constexpr uint8_t kWireVersion = 1;
// A frame header with a larger length makes read_connection drop the connection.
constexpr size_t kMsgPayloadMax = 4096;

constexpr size_t kRxBufferMax = 64 * 1024;   // beyond this a peer that ignores RTS overruns the port
constexpr size_t kRxHighWater = 32 * 1024;   // RTS falls
constexpr size_t kRxLowWater = 8 * 1024;     // RTS rises again
constexpr size_t kTxChunk = 64;              // flow control is looked at between chunks
// Wait between connection attempts, and after a connection ends before the next attempt.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

// Global switch read by tavi_hal_serial_init. ZUVO_SERIAL_PACING set to "off" or "0" also turns
// pacing off.
std::atomic<bool> g_pacing{true};
std::atomic<void (*)(void)> g_isr_enter{nullptr};
std::atomic<void (*)(void)> g_isr_leave{nullptr};

std::mutex g_ports_mu;
std::array<std::string, TaviHalSerialIdMax> g_socket_paths;
// One handle per port id at a time: acquire marks the slot and release frees it.
std::array<bool, TaviHalSerialIdMax> g_taken{};

// Runs the enter hook before a callback and the leave hook after it. The hooks are loaded at each
// use, so they can be installed after the port starts.
struct IsrScope {
  IsrScope() {
    if (auto enter = g_isr_enter.load()) enter();
  }
  ~IsrScope() {
    if (auto leave = g_isr_leave.load()) leave();
  }
};

}  // namespace

// mu guards every field except write_mu. The line, interrupt and DMA threads and the API calls
// share cv, so each state change notifies all waiters.
struct TaviHalSerialHandle {
  TaviHalSerialId id;
  std::string socket_path;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool started = false;
  int fd = -1;
  bool connected = false;
  // A pipe that release writes to, so the line thread's poll returns even while no socket data
  // arrives.
  int wake[2] = {-1, -1};
  // Serialises whole frames on the socket, so a line message and a data chunk from different
  // threads never interleave. It is taken without mu, so sends can run with mu released.
  std::mutex write_mu;

  uint32_t baud = 0;
  tavi_serial::LinePacer pacer;  // bytes leave at the baud rate, as on the wire
  TaviHalSerialHwFlowControl flow = TaviHalSerialHwFlowControlNone;
  // High means the peer holds sending back. Under CTS flow control, data goes out only while
  // connected with CTS low.
  bool cts_high = true;
  TaviHalSerialLevel rts = TaviHalSerialLevelReleased;
  TaviHalSerialLevel reset = TaviHalSerialLevelLow;  // the co-processor stays in reset until the link releases it
  TaviHalSerialLevel boot = TaviHalSerialLevelReleased;

  std::deque<uint8_t> rx;
  uint32_t overruns = 0;

  bool dma = false;
  uint8_t* dma_rx_buffer = nullptr;
  size_t dma_rx_size = 0;
  bool dma_rx_pending = false;
  const uint8_t* dma_tx_data = nullptr;
  size_t dma_tx_size = 0;
  bool dma_tx_pending = false;
  bool dma_tx_done = false;
  // CTS edges not yet reported, so each change reaches the callback in order even when several
  // come before the interrupt thread runs.
  std::deque<bool> cts_changes;

  TaviHalSerialTxCallback tx_callback = nullptr;
  void* tx_context = nullptr;
  TaviHalSerialRxCallback rx_callback = nullptr;
  void* rx_context = nullptr;
  TaviHalSerialCtsCallback cts_callback = nullptr;
  void* cts_context = nullptr;

  std::thread line_thread;
  std::thread irq_thread;
  std::thread dma_thread;
};

namespace {

// Frames are type, length low byte, length high byte, then payload, e.g. a line message is 03 02
// 00 followed by line and level. Partial sends continue and EINTR is retried. Any other failure or
// a zero send returns false, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool send_message(TaviHalSerialHandle* h, int fd, uint8_t type, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out(3 + size);
  out[0] = type;
  out[1] = static_cast<uint8_t>(size & 0xFF);
  out[2] = static_cast<uint8_t>(size >> 8);
  if (size) std::memcpy(out.data() + 3, payload, size);
  std::lock_guard lock(h->write_mu);
  size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Called with h->mu held.
void send_line_locked(TaviHalSerialHandle* h, uint8_t line, TaviHalSerialLevel level) {
  if (!h->connected) return;  // the levels are sent when the connection comes up
  const uint8_t payload[2] = {line, static_cast<uint8_t>(level)};
  send_message(h, h->fd, kMsgLine, payload, sizeof payload);
}

bool flow_cts(const TaviHalSerialHandle* h) {
  return h->flow == TaviHalSerialHwFlowControlCts || h->flow == TaviHalSerialHwFlowControlRtsCts;
}

bool flow_rts(const TaviHalSerialHandle* h) {
  return h->flow == TaviHalSerialHwFlowControlRts || h->flow == TaviHalSerialHwFlowControlRtsCts;
}

// Called with h->mu held: RTS follows the fill of the receive buffer when RTS flow control is on.
void update_rts_locked(TaviHalSerialHandle* h) {
  // Between the two marks RTS keeps its level. E.g. filling past 32 KiB raises it, it stays high
  // while draining through 20 KiB, and it falls at 8 KiB. With RTS flow control off, RTS stays
  // where it was.
  TaviHalSerialLevel want = h->rts;
  if (flow_rts(h)) {
    if (h->rx.size() >= kRxHighWater) want = TaviHalSerialLevelHigh;
    else if (h->rx.size() <= kRxLowWater) want = TaviHalSerialLevelLow;
  }
  if (want != h->rts) {
    h->rts = want;
    send_line_locked(h, kLineRts, want);
  }
}

// Called with h->mu held. Only real edges are queued, and a repeat of the current level is
// dropped.
void set_cts_locked(TaviHalSerialHandle* h, bool high) {
  if (h->cts_high == high) return;
  h->cts_high = high;
  h->cts_changes.push_back(high);
  h->cv.notify_all();
}

int connect_socket(const std::string& path) {
  sockaddr_un addr{};
  // sun_path needs room for a terminating zero, so a path of its full size is refused. addr was
  // zeroed, so the copy leaves that terminator in place.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void handle_message(TaviHalSerialHandle* h, uint8_t type, const uint8_t* payload, size_t size) {
  std::unique_lock lock(h->mu);
  if (type == kMsgData) {
    // A full buffer stops the reading of the socket, so a peer that ignores RTS
    // is held back by the socket itself instead of losing bytes.
    for (size_t i = 0; i < size; ++i) {
      // With the buffer full, cv.wait releases mu until a reader drains below the limit. This
      // blocks the line thread and so the reading of the socket. On stop, the bytes not yet stored
      // are counted as overruns.
      if (h->rx.size() >= kRxBufferMax) {
        update_rts_locked(h);
        h->cv.notify_all();
        h->cv.wait(lock, [h] { return h->stop || h->rx.size() < kRxBufferMax; });
        if (h->stop) {
          h->overruns += static_cast<uint32_t>(size - i);
          break;
        }
      }
      h->rx.push_back(payload[i]);
    }
    update_rts_locked(h);
    h->cv.notify_all();
  } else if (type == kMsgLine && size == 2 && payload[0] == kLineCts) {
    // A level byte of zero means low. Any other level, high or released, counts as high.
    set_cts_locked(h, payload[1] != 0);  // released counts as high: nobody says "ready"
  }
}

// Reads one connection until it ends. Returns when the socket closes, the peer misbehaves or the port stops.
void read_connection(TaviHalSerialHandle* h, int fd) {
  std::vector<uint8_t> pending;
  bool greeted = false;
  uint8_t buf[8192];
  while (true) {
    // Any event on the wake pipe ends the connection, so release can join this thread.
    pollfd fds[2] = {{fd, POLLIN, 0}, {h->wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.insert(pending.end(), buf, buf + n);
    size_t at = 0;
    // Handles every complete frame in the buffer. E.g. after 02 05 00 with only three payload
    // bytes, 3 + 5 exceeds the 6 buffered, so the loop breaks and the partial frame is kept by the
    // erase below.
    while (pending.size() - at >= 3) {
      const size_t length = pending[at + 1] | (pending[at + 2] << 8);
      if (length > kMsgPayloadMax) return;
      if (pending.size() - at < 3 + length) break;
      const uint8_t type = pending[at];
      const uint8_t* payload = pending.data() + at + 3;
      if (!greeted) {
        // The first frame must be a hello carrying 'Z', 'W' and the wire version. Anything else
        // drops the connection.
        if (type != kMsgHello || length < 3 || payload[0] != 'Z' || payload[1] != 'W' || payload[2] != kWireVersion) {
          return;
        }
        greeted = true;
      } else {
        handle_message(h, type, payload, length);
      }
      at += 3 + length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// Tries to connect every kConnectRetry until stopped. mu is released around the connect and the
// reading, so API calls go on meanwhile.
void line_thread(TaviHalSerialHandle* h) {
  std::unique_lock lock(h->mu);
  while (!h->stop) {
    lock.unlock();
    const int fd = connect_socket(h->socket_path);
    lock.lock();
    if (fd < 0) {
      h->cv.wait_for(lock, kConnectRetry, [h] { return h->stop; });
      continue;
    }
    h->fd = fd;
    h->connected = true;
    // After the hello, the current reset, boot and RTS levels are sent, since changes made while
    // disconnected were not sent.
    const uint8_t hello[4] = {'Z', 'W', kWireVersion, 'D'};
    send_message(h, fd, kMsgHello, hello, sizeof hello);
    send_line_locked(h, kLineReset, h->reset);
    send_line_locked(h, kLineBoot, h->boot);
    send_line_locked(h, kLineRts, h->rts);
    lock.unlock();
    read_connection(h, fd);
    lock.lock();
    h->connected = false;
    h->fd = -1;
    close(fd);
    set_cts_locked(h, true);  // an absent peer never says "ready"
    h->cv.notify_all();
    if (!h->stop) h->cv.wait_for(lock, kConnectRetry, [h] { return h->stop; });
  }
}

// The "interrupt" thread: completes DMA receptions and reports transmit completion and CTS changes.
void irq_thread(TaviHalSerialHandle* h) {
  // Handles one event per wake, in this order: a CTS change, then transmit completion, then a DMA
  // reception once enough bytes are buffered. Callbacks are copied under mu and called with mu
  // released, so a callback may call this API again.
  std::unique_lock lock(h->mu);
  while (true) {
    h->cv.wait(lock, [h] {
      return h->stop || h->dma_tx_done || !h->cts_changes.empty() ||
             (h->dma_rx_pending && h->rx.size() >= h->dma_rx_size);
    });
    if (h->stop) return;
    if (!h->cts_changes.empty()) {
      const bool high = h->cts_changes.front();
      h->cts_changes.pop_front();
      auto callback = h->cts_callback;
      void* context = h->cts_context;
      lock.unlock();
      if (callback) {
        IsrScope isr;
        callback(high, context);
      }
      lock.lock();
      continue;
    }
    if (h->dma_tx_done) {
      h->dma_tx_done = false;
      auto callback = h->tx_callback;
      void* context = h->tx_context;
      lock.unlock();
      if (callback) {
        IsrScope isr;
        callback(TaviHalSerialTxEventComplete, context);
      }
      lock.lock();
      continue;
    }
    // The reception takes exactly dma_rx_size bytes. Further bytes stay in rx for the next
    // reception or a polled read.
    std::copy_n(h->rx.begin(), h->dma_rx_size, h->dma_rx_buffer);
    h->rx.erase(h->rx.begin(), h->rx.begin() + static_cast<std::ptrdiff_t>(h->dma_rx_size));
    h->dma_rx_pending = false;
    update_rts_locked(h);
    h->cv.notify_all();
    auto callback = h->rx_callback;
    void* context = h->rx_context;
    lock.unlock();
    if (callback) {
      IsrScope isr;
      callback(TaviHalSerialRxEventData, context);
    }
    lock.lock();
  }
}

// Sends bytes as the UART would: chunk by chunk, each only while CTS allows. Called with h->mu held (as lock).
// Returns the number sent before the deadline (none when stopping).
size_t send_flow_controlled(TaviHalSerialHandle* h, std::unique_lock<std::mutex>& lock, const uint8_t* data,
                            size_t size, const Clock::time_point* deadline) {
  size_t sent = 0;
  while (sent < size && !h->stop) {
    // With CTS flow control on and no connection this stays false, since a closed connection
    // leaves CTS high, so the sender waits for a peer.
    auto may_send = [h] { return h->stop || !flow_cts(h) || (h->connected && !h->cts_high); };
    if (deadline) {
      // When the deadline passes first, the count sent so far is returned.
      if (!h->cv.wait_until(lock, *deadline, may_send)) break;
    } else {
      h->cv.wait(lock, may_send);
    }
    if (h->stop) break;
    Clock::time_point paced_until;
    if (!h->pacer.may_send(Clock::now(), &paced_until)) {
      // Ahead of the wire: sleep until it has caught up (woken early only to stop), then look at CTS again.
      if (deadline && paced_until > *deadline) paced_until = *deadline;
      h->cv.wait_until(lock, paced_until, [h] { return h->stop; });
      if (deadline && Clock::now() >= *deadline) break;
      continue;
    }
    // E.g. 150 bytes go as chunks of 64, 64 and 22, with CTS and pacing checked before each.
    const size_t n = std::min(kTxChunk, size - sent);
    h->pacer.sent(n, Clock::now());
    if (h->connected) {
      const int fd = h->fd;
      // mu is released for the send, so a slow socket doesn't hold up the other threads. write_mu
      // still keeps frames whole.
      lock.unlock();
      send_message(h, fd, kMsgData, data + sent, n);
      lock.lock();
    }
    sent += n;  // without a connection the bytes leave into an open line
  }
  return sent;
}

void dma_thread(TaviHalSerialHandle* h) {
  std::unique_lock lock(h->mu);
  while (true) {
    h->cv.wait(lock, [h] { return h->stop || h->dma_tx_pending; });
    if (h->stop) return;
    // No deadline: a DMA transmission waits as long as CTS holds it back. Completion is then
    // flagged for the interrupt thread, which calls the transmit callback.
    send_flow_controlled(h, lock, h->dma_tx_data, h->dma_tx_size, nullptr);
    // On stop the transmission is dropped without a completion.
    if (h->stop) return;
    h->dma_tx_pending = false;
    h->dma_tx_done = true;
    h->cv.notify_all();
  }
}

}  // namespace

extern "C" {

void tavi_hal_serial_host_set_socket(TaviHalSerialId id, const char* socket_path) {
  if (id >= TaviHalSerialIdMax) return;
  std::lock_guard lock(g_ports_mu);
  // The path is copied into the handle at acquire, so it must be set before the port is acquired.
  g_socket_paths[id] = socket_path ? socket_path : "";
}

void tavi_hal_serial_host_set_isr_hooks(void (*enter)(void), void (*leave)(void)) {
  g_isr_enter = enter;
  g_isr_leave = leave;
}

TaviHalSerialHandle* tavi_hal_serial_control_acquire(TaviHalSerialId id) {
  if (id >= TaviHalSerialIdMax) return nullptr;
  std::lock_guard lock(g_ports_mu);
  // A second acquire of a taken port gives null until the first handle is released.
  if (g_taken[id]) return nullptr;
  g_taken[id] = true;
  auto* h = new TaviHalSerialHandle;
  h->id = id;
  h->socket_path = g_socket_paths[id];
  return h;
}

void tavi_hal_serial_control_release(TaviHalSerialHandle* handle) {
  if (!handle) return;
  {
    std::lock_guard lock(handle->mu);
    // Setting stop and waking every waiter first frees threads blocked in a wait. The pipe byte
    // then wakes poll. The threads are joined before the pipe is closed and the handle deleted. If
    // the threads never started, only the slot is freed.
    handle->stop = true;
    handle->cv.notify_all();
  }
  if (handle->started) {
    const char b = 1;
    [[maybe_unused]] auto r = write(handle->wake[1], &b, 1);
    handle->line_thread.join();
    handle->irq_thread.join();
    handle->dma_thread.join();
    close(handle->wake[0]);
    close(handle->wake[1]);
  }
  {
    std::lock_guard lock(g_ports_mu);
    g_taken[handle->id] = false;
  }
  delete handle;
}

void tavi_hal_serial_host_set_pacing(bool on) { g_pacing = on; }

void tavi_hal_serial_init(TaviHalSerialHandle* h, uint32_t baud) {
  std::lock_guard lock(h->mu);
  h->baud = baud;
  const char* env = std::getenv("ZUVO_SERIAL_PACING");
  const bool env_off = env && (std::strcmp(env, "off") == 0 || std::strcmp(env, "0") == 0);
  // The pacer gets the baud unless pacing is off globally or by the environment, in which case it
  // gets 0. This is redone on each call.
  h->pacer.set_baud(g_pacing && !env_off ? baud : 0);
  // A repeated init only changes the baud, since the threads start once. If pipe2 fails, started
  // stays false and no thread runs.
  if (h->started) return;
  if (pipe2(h->wake, O_CLOEXEC) != 0) return;
  h->started = true;
  h->line_thread = std::thread(line_thread, h);
  h->irq_thread = std::thread(irq_thread, h);
  h->dma_thread = std::thread(dma_thread, h);
}

void tavi_hal_serial_set_hw_flow_control(TaviHalSerialHandle* h, TaviHalSerialHwFlowControl mode) {
  std::lock_guard lock(h->mu);
  h->flow = mode;
  if (flow_rts(h)) {
    // Turning RTS flow control on sets RTS at once using only the high mark. E.g. with 10 KiB
    // buffered RTS goes low, where update_rts_locked would keep the old level. The notify wakes
    // senders waiting under the old mode.
    const TaviHalSerialLevel want = h->rx.size() >= kRxHighWater ? TaviHalSerialLevelHigh : TaviHalSerialLevelLow;
    if (want != h->rts) {
      h->rts = want;
      send_line_locked(h, kLineRts, want);
    }
  }
  h->cv.notify_all();
}

bool tavi_hal_serial_get_pin_state(TaviHalSerialHandle* h, TaviHalSerialPin pin) {
  std::lock_guard lock(h->mu);
  if (pin == TaviHalSerialPinCts) return h->cts_high;
  // Any RTS level other than low, including released, reads as true.
  return h->rts != TaviHalSerialLevelLow;
}

void tavi_hal_serial_set_cts_callback(TaviHalSerialHandle* h, TaviHalSerialCtsCallback callback, void* context) {
  std::lock_guard lock(h->mu);
  h->cts_callback = callback;
  h->cts_context = context;
}

size_t tavi_hal_serial_tx(TaviHalSerialHandle* h, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  std::unique_lock lock(h->mu);
  // A timeout of 0 gives a deadline of now, so only what CTS and pacing allow at once goes out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return send_flow_controlled(h, lock, data, size, &deadline);
}

bool tavi_hal_serial_tx_wait_complete(TaviHalSerialHandle*, uint32_t) {
  return true;  // a polled transmission has left when tavi_hal_serial_tx returns
}

size_t tavi_hal_serial_rx_available(TaviHalSerialHandle* h) {
  std::lock_guard lock(h->mu);
  return h->rx.size();
}

size_t tavi_hal_serial_rx(TaviHalSerialHandle* h, uint8_t* data, size_t size) {
  std::lock_guard lock(h->mu);
  // Takes up to size bytes, fewer when less is buffered. The notify wakes a line thread blocked on
  // a full buffer.
  const size_t n = std::min(size, h->rx.size());
  std::copy_n(h->rx.begin(), n, data);
  h->rx.erase(h->rx.begin(), h->rx.begin() + static_cast<std::ptrdiff_t>(n));
  update_rts_locked(h);
  h->cv.notify_all();
  return n;
}

void tavi_hal_serial_dma_init(TaviHalSerialHandle* h) {
  std::lock_guard lock(h->mu);
  h->dma = true;
}

void tavi_hal_serial_set_tx_callback(TaviHalSerialHandle* h, TaviHalSerialTxCallback callback, void* context) {
  std::lock_guard lock(h->mu);
  h->tx_callback = callback;
  h->tx_context = context;
}

void tavi_hal_serial_set_rx_callback(TaviHalSerialHandle* h, TaviHalSerialRxCallback callback, void* context) {
  std::lock_guard lock(h->mu);
  h->rx_callback = callback;
  h->rx_context = context;
}

void tavi_hal_serial_dma_tx(TaviHalSerialHandle* h, const uint8_t* data, size_t size) {
  std::lock_guard lock(h->mu);
  // Only the pointer is kept, so the data must stay valid until the completion callback. The
  // interrupt thread clears dma_tx_done before calling back, so a new transmission can start from
  // the callback.
  if (!h->dma || h->dma_tx_pending || h->dma_tx_done) return;  // one transmission at a time
  h->dma_tx_data = data;
  h->dma_tx_size = size;
  h->dma_tx_pending = true;
  h->cv.notify_all();
}

void tavi_hal_serial_dma_rx_start(TaviHalSerialHandle* h, uint8_t* buffer, size_t size) {
  std::lock_guard lock(h->mu);
  // A start while one is pending, or with zero size, is ignored. The buffer is filled later by the
  // interrupt thread, so it must stay valid until the receive callback.
  if (!h->dma || h->dma_rx_pending || size == 0) return;
  h->dma_rx_buffer = buffer;
  h->dma_rx_size = size;
  h->dma_rx_pending = true;
  h->cv.notify_all();
}

void tavi_hal_serial_set_peer_reset(TaviHalSerialHandle* h, TaviHalSerialLevel level) {
  std::lock_guard lock(h->mu);
  h->reset = level;
  send_line_locked(h, kLineReset, level);
}

void tavi_hal_serial_set_peer_boot(TaviHalSerialHandle* h, TaviHalSerialLevel level) {
  std::lock_guard lock(h->mu);
  h->boot = level;
  send_line_locked(h, kLineBoot, level);
}

void tavi_hal_serial_reset_peer(TaviHalSerialHandle* h, bool bootloader) {
  // Boot is set first, low for the bootloader and high otherwise. Reset is then held low for 20 ms
  // and released. For the bootloader, boot stays low 150 ms longer before it is also released.
  tavi_hal_serial_set_peer_boot(h, bootloader ? TaviHalSerialLevelLow : TaviHalSerialLevelHigh);
  tavi_hal_serial_set_peer_reset(h, TaviHalSerialLevelLow);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tavi_hal_serial_set_peer_reset(h, TaviHalSerialLevelReleased);
  if (bootloader) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  tavi_hal_serial_set_peer_boot(h, TaviHalSerialLevelReleased);
}

uint32_t tavi_hal_serial_rx_overruns(TaviHalSerialHandle* h) {
  std::lock_guard lock(h->mu);
  // Counts only bytes dropped when the port stops while the receive buffer is full.
  return h->overruns;
}

}  // extern "C"
