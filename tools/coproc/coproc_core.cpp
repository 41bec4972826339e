// The co-processor simulator's core: link state machine, transmit queue, timers, channels and faults.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "coproc.h"
#include "coproc_channel.h"
#include "coproc_frame.h"
#include "tavi_hal_serial_pacing.h"

namespace coproc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWriteChunk = 256;            // flow control is checked between chunks
constexpr size_t kHungReceiveBuffer = 4096;    // a hung co-processor stops reading; its RTS falls when this is full
constexpr size_t kGarbageMax = 64 * 1024;
constexpr uint32_t kCtsOffMaxMs = 10 * 60 * 1000;

// Treats released as asserted, like low, so a device that leaves its RTS line undriven still
// receives data.
bool level_asserted(Level level) { return level != Level::High; }

// Exactly eight hexadecimal digits in either case; used by the revision fault.
bool is_hex8(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Splits on space, tab, CR and LF. Runs of separators produce no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '\n') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// Parses the whole string as an unsigned number. A sign, trailing text or overflow fails.
bool parse_u32(std::string_view s, uint32_t* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A handler's command list is space-separated words, and the match is exact.
bool has_word(const char* list, std::string_view word) {
  for (auto w : split_words(list)) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Low: return "low";
    case Level::High: return "high";
    case Level::Released: return "released";
  }
  return "?";
}

const char* link_state_name(LinkState state) {
  switch (state) {
    case LinkState::Reset: return "reset";
    case LinkState::Booting: return "booting";
    case LinkState::Bootloader: return "bootloader";
    case LinkState::Handshake: return "handshake";
    case LinkState::Up: return "up";
  }
  return "?";
}

// Indexed by channel number. Any channel past the twelve names gives an empty string.
const char* channel_name(uint8_t channel) {
  static constexpr const char* kNames[] = {"Input",        "Wifi",   "WifiData", "StatusLights",
                                           "Cli",          "Ble",    "CryptoBackup", "TlsCrypto",
                                           "Matter",       "SlInfo", "Debug",    "Meta"};
  return channel < std::size(kNames) ? kNames[channel] : "";
}

// Keeps all simulator state under the single mutex mu_. Wire and shell entry points take mu_. The
// worker thread runs timers, pushes RTS changes and writes queued bytes. The event thread hands
// queued JSON events to subscribers. Channel handlers are called with mu_ held and reach back
// through host_.
class Core {
 public:
  // host_ exists before the channel states are created, so each handler's create gets a working
  // host. Both threads start last, once channels_ is filled.
  Core(Options options, Wire wire) : options_(std::move(options)), wire_(std::move(wire)), host_(*this) {
    pacer_.set_baud(options_.line_baud);
    for (const ChannelOps* ops : channel_tables()) {
      channels_[ops->channel] = {ops, ops->create(host_)};
    }
    worker_ = std::thread([this] { worker_loop(); });
    event_thread_ = std::thread([this] { event_loop(); });
  }

  // Both threads are joined before any channel state is destroyed, so no timer or event runs
  // against a freed handler state. event_loop delivers any remaining events before it returns.
  ~Core() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    event_cv_.notify_all();
    worker_.join();
    event_thread_.join();
    for (auto& slot : channels_) {
      if (slot.ops) slot.ops->destroy(slot.state);
    }
  }

  // ---- wires --------------------------------------------------------------------------------

  void on_connect() {
    // A new connection starts from a clean link with reset held low. The link boots only when the
    // device releases reset in on_reset_line. rts_dirty_ makes the worker push the current RTS
    // level to the new wire.
    std::lock_guard lock(mu_);
    link_down_locked();
    connected_ = true;
    reset_line_ = Level::Low;
    boot_line_ = Level::Released;
    device_rts_ = Level::Released;
    rts_dirty_ = true;
    emit_locked(JsonObject().add("event", "connected"));
    cv_.notify_all();
  }

  void on_disconnect() {
    std::lock_guard lock(mu_);
    // After the link is taken down, connected_ is false, so enqueue_locked discards anything
    // handlers try to send.
    link_down_locked();
    connected_ = false;
    emit_locked(JsonObject().add("event", "disconnected"));
  }

  void on_reset_line(Level level) {
    std::lock_guard lock(mu_);
    const Level before = reset_line_;
    reset_line_ = level;
    emit_locked(JsonObject().add("event", "line").add("line", "reset").add("level", level_name(level)));
    // Holding reset low takes the link down from any state. Only a rising edge from low, while
    // connected and still in Reset, boots again, so a repeated high does nothing.
    if (level == Level::Low) {
      if (state_ != LinkState::Reset) link_down_locked();
    } else if (before == Level::Low && connected_ && state_ == LinkState::Reset) {
      start_locked();
    }
  }

  void on_boot_line(Level level) {
    std::lock_guard lock(mu_);
    // The level is read only by start_locked, so a change takes effect at the next release of
    // reset.
    boot_line_ = level;
    emit_locked(JsonObject().add("event", "line").add("line", "boot").add("level", level_name(level)));
  }

  void on_device_rts(Level level) {
    std::lock_guard lock(mu_);
    device_rts_ = level;
    emit_locked(JsonObject().add("event", "line").add("line", "rts").add("level", level_name(level)));
    // Wakes the worker, which may be waiting for the device to accept data.
    cv_.notify_all();
  }

  void on_data(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    // While silenced, received bytes only count toward the hung buffer and are dropped. Once
    // kHungReceiveBuffer bytes have arrived, update_rts_locked raises RTS.
    if (silence_) {
      // A hung co-processor stops reading: its receive buffer fills up and its RTS falls.
      hung_bytes_ = std::min(kHungReceiveBuffer, hung_bytes_ + bytes.size());
      update_rts_locked();
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The handshake consumes one byte at a time.
      if (state_ == LinkState::Handshake) {
        handshake_byte_locked(bytes[i]);
      } else if (state_ == LinkState::Up) {
        // When the link is up, bytes are copied in blocks up to the end of the current frame. i +=
        // n - 1, followed by the loop's ++i, lands on the first uncopied byte. A frame split
        // across calls keeps its progress in rx_fill_, which link_down_locked resets.
        const size_t n = std::min(kFrameSize - rx_fill_, bytes.size() - i);
        std::copy_n(bytes.begin() + i, n, rx_frame_.begin() + rx_fill_);
        rx_fill_ += n;
        i += n - 1;
        if (rx_fill_ == kFrameSize) {
          rx_fill_ = 0;
          frame_received_locked();
        }
      }
      // In reset, booting or the bootloader the bytes go nowhere.
    }
  }

  // ---- control ------------------------------------------------------------------------------

  std::string execute(std::string_view line) {
    // Built-in commands are checked first, so no handler can override help, status, fault or send.
    // Any other word goes to the first channel, in channel-number order, whose commands list
    // contains it. Handler commands run with mu_ held.
    std::lock_guard lock(mu_);
    auto words = split_words(line);
    if (words.empty()) return "error: empty command";
    const std::string_view word = words[0];
    std::vector<std::string_view> args(words.begin() + 1, words.end());
    if (word == "help") return help_locked();
    if (word == "status") return "ok " + status_locked();
    if (word == "fault") return fault_locked(args);
    if (word == "send") return send_command_locked(args);
    for (auto& slot : channels_) {
      if (slot.ops && slot.ops->command && has_word(slot.ops->commands, word)) {
        return slot.ops->command(slot.state, word, args);
      }
    }
    return "error: unknown command " + std::string(word) + " (try help)";
  }

  int subscribe(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(sub_mu_);
    // IDs start at 1 and are never reused. sub_mu_ is held by event_loop while callbacks run, so a
    // callback must not subscribe or unsubscribe.
    subscribers_[++next_subscriber_] = std::move(callback);
    return next_subscriber_;
  }

  void unsubscribe(int id) {
    std::lock_guard lock(sub_mu_);
    subscribers_.erase(id);
  }

  LinkState link_state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

  const std::string& revision() const { return options_.revision; }

  // ---- for channel handlers (lock held) ------------------------------------------------------

  bool send_locked(uint8_t channel, std::span<const uint8_t> payload) {
    // A link that is down or silenced, an out-of-range channel, or a channel the device has not
    // announced with ChannelReady all drop the payload. Each drop emits a "dropped" event instead
    // of queueing.
    if (state_ != LinkState::Up || silence_ || channel >= kDataChannelCount || !device_open_[channel]) {
      emit_locked(JsonObject()
                      .add("event", "dropped")
                      .add("channel", channel)
                      .add("name", channel_name(channel))
                      .add("size", static_cast<unsigned>(payload.size()))
                      .add("reason", state_ != LinkState::Up || silence_ ? "link not up" : "channel not open"));
      return false;
    }
    // Payloads larger than one frame go out as several frames on the same channel, each logged and
    // queued in order.
    for (auto chunk : payload_split(payload)) {
      const Frame frame = frame_encode(channel, chunk);
      emit_frame_locked("tx", frame);
      enqueue_locked(frame);
    }
    return true;
  }

  bool device_opened_locked(uint8_t channel) const {
    return channel < kDataChannelCount && state_ == LinkState::Up && device_open_[channel];
  }

  const Config& config() const { return options_.config; }
  const Options& options() const { return options_; }

  // Lets one handler reach another's state, as the Wi-Fi data channel does with the control
  // channel's. Returns null for an out-of-range channel.
  void* state_of(uint8_t channel) const { return channel < kDataChannelCount ? channels_[channel].state : nullptr; }

  void post(std::function<void()> fn) {
    // post is the one host call that takes mu_ itself, so it is for code running without the lock.
    // A zero delay makes the worker run fn under mu_ on its next pass. Once stopping, fn is
    // dropped.
    std::lock_guard lock(mu_);
    if (stop_) return;
    schedule_locked(0, std::move(fn));
  }

  int schedule_locked(uint32_t ms, std::function<void()> fn) {
    // IDs are positive and increasing, so 0 can mean "no timer", as boot_timer_ and
    // heartbeat_timer_ use it. The notify lets the worker shorten its wait when this deadline is
    // earlier.
    const int id = ++next_timer_;
    timers_[id] = {Clock::now() + std::chrono::milliseconds(ms), std::move(fn)};
    cv_.notify_all();
    return id;
  }

  // Erasing an ID that already fired or was cleared does nothing.
  void cancel_locked(int id) { timers_.erase(id); }

  void emit_locked(const JsonObject& event) {
    // Events are only queued here and delivered later by event_loop, so emitting with mu_ held
    // never calls subscribers directly.
    events_.push_back(event.str());
    event_cv_.notify_all();
  }

 private:
  struct Slot {
    const ChannelOps* ops = nullptr;
    void* state = nullptr;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> fn;
  };

  // ---- link state machine -------------------------------------------------------------------

  void set_state_locked(LinkState state) {
    // A transition to the current state emits nothing. Every real change re-evaluates RTS, which
    // depends on the state.
    if (state_ == state) return;
    state_ = state;
    emit_locked(JsonObject().add("event", "link").add("state", link_state_name(state)));
    update_rts_locked();
  }

  void start_locked() {
    // With boot held low when reset is released, the co-processor stays in the bootloader and
    // never handshakes.
    if (boot_line_ == Level::Low) {
      set_state_locked(LinkState::Bootloader);
      return;
    }
    set_state_locked(LinkState::Booting);
    boot_timer_ = schedule_locked(options_.boot_delay_ms, [this] {
      boot_timer_ = 0;
      if (silence_) return;  // a hung co-processor never shows presence
      // The expected revision is fixed when the timer fires, so a revision fault set during
      // Booting still applies.
      handshake_revision_ = revision_override_.empty() ? options_.revision : revision_override_;
      handshake_index_ = 0;
      set_state_locked(LinkState::Handshake);
    });
  }

  void link_down_locked() {
    timers_.clear();  // every timer belongs to the running link: boot, heartbeat, flow-control faults, key holds
    boot_timer_ = heartbeat_timer_ = 0;
    tx_queue_.clear();
    tx_offset_ = 0;
    rx_fill_ = 0;
    device_open_.fill(false);
    cts_off_ = false;
    hung_bytes_ = 0;
    // Handlers drop their per-link state before the Reset state event is emitted.
    for (auto& slot : channels_) {
      if (slot.ops) slot.ops->link_down(slot.state);
    }
    set_state_locked(LinkState::Reset);
  }

  void handshake_byte_locked(uint8_t byte) {
    // The device must send the revision's characters in order. A wrong byte is reported and
    // ignored without going back to index 0, and each matching byte is echoed. With an 8-character
    // revision, the eighth match brings the link up.
    const bool match = byte == static_cast<uint8_t>(handshake_revision_[handshake_index_]);
    emit_locked(JsonObject().add("event", "handshake").add("byte", byte).add("index", static_cast<unsigned>(handshake_index_)).add("match", match));
    if (!match) return;
    const uint8_t echo[1] = {byte};
    enqueue_locked(echo);
    if (++handshake_index_ < handshake_revision_.size()) return;
    // The link goes Up first, then one ChannelReady meta frame is queued for every channel in
    // channel_tables(), then the heartbeat starts.
    set_state_locked(LinkState::Up);
    for (const ChannelOps* ops : channel_tables()) {
      const Frame frame = frame_encode_meta(MetaType::ChannelReady, ops->channel);
      emit_frame_locked("tx", frame);
      enqueue_locked(frame);
    }
    if (options_.heartbeat_ms > 0) heartbeat_locked();
  }

  void heartbeat_locked() {
    // The timer reschedules itself on each firing. It stops once the link leaves Up or is
    // silenced, and link_down_locked clears any pending timer.
    heartbeat_timer_ = schedule_locked(options_.heartbeat_ms, [this] {
      if (state_ != LinkState::Up || silence_) return;
      const Frame frame = frame_encode_meta(MetaType::Heartbeat, 0);
      emit_frame_locked("tx", frame);
      enqueue_locked(frame);
      heartbeat_locked();
    });
  }

  void frame_received_locked() {
    FrameView view;
    const FrameError error = frame_decode(rx_frame_, &view);
    // A bad frame is reported with whatever channel and size the decoder filled in, and is
    // otherwise dropped.
    if (error != FrameError::None) {
      emit_locked(JsonObject()
                      .add("event", "frame_error")
                      .add("dir", "rx")
                      .add("error", frame_error_name(error))
                      .add("channel", view.channel)
                      .add("size", view.size));
      return;
    }
    emit_frame_locked("rx", rx_frame_);
    if (view.channel == kMetaChannel) {
      // Only two-byte meta frames are understood: a type, then a target channel. ChannelReady
      // marks the channel open on the device side, which send_locked requires before sending.
      if (view.size != 2) return;
      const auto type = static_cast<MetaType>(view.payload[0]);
      const uint8_t target = view.payload[1];
      if (type == MetaType::ChannelReady && target < kDataChannelCount) {
        device_open_[target] = true;
        Slot& slot = channels_[target];
        if (slot.ops) slot.ops->device_open(slot.state);
      }
      return;
    }
    // Frames for channels past the data range are logged above and then ignored.
    if (view.channel >= kDataChannelCount) return;
    Slot& slot = channels_[view.channel];
    if (slot.ops) slot.ops->receive(slot.state, view.payload);
  }

  void emit_frame_locked(const char* dir, const Frame& frame) {
    const uint8_t channel = frame[0];
    // Reads the size little-endian from header bytes 1 and 2. It is checked against
    // kFrameMaxPayload before the payload span is built, so a corrupt size cannot reach past the
    // frame.
    const uint16_t size = static_cast<uint16_t>(frame[1] | (frame[2] << 8));
    JsonObject event;
    event.add("event", "frame").add("dir", dir).add("channel", channel).add("name", channel_name(channel));
    event.add("size", size);
    if (size > kFrameMaxPayload) {
      emit_locked(event.add("error", "size"));
      return;
    }
    std::span<const uint8_t> payload(frame.data() + kFrameHeaderSize, size);
    // "tx" means toward the device.
    const bool to_device = dir[0] == 't';
    if (channel == kMetaChannel) {
      if (size == 2 && payload[0] == static_cast<uint8_t>(MetaType::ChannelReady)) {
        event.add("meta", "ChannelReady").add("ready", payload[1]).add("ready_name", channel_name(payload[1]));
      } else if (size == 2 && payload[0] == static_cast<uint8_t>(MetaType::Heartbeat)) {
        event.add("meta", "Heartbeat");
      } else {
        event.add("meta", "unknown").add_hex("data", payload.data(), payload.size());
      }
    } else if (channel >= kDataChannelCount) {
      event.add("error", "channel");
    } else {
      const Slot& slot = channels_[channel];
      if (slot.ops && slot.ops->describe) slot.ops->describe(options_.config, payload, to_device, event);
      // Payload bytes are logged only for a handled channel that does not redact. A channel
      // without a handler counts as redacted.
      if (slot.ops && slot.ops->redact) {
        event.add("redacted", true);
      } else if (!slot.ops) {
        event.add("handled", false).add("redacted", true);  // unknown content may carry secrets
      } else {
        event.add_hex("data", payload.data(), payload.size());
      }
    }
    emit_locked(event);
  }

  // ---- faults ---------------------------------------------------------------------------------

  std::string fault_locked(const std::vector<std::string_view>& args) {
    if (args.empty()) return "error: fault needs a kind (try help)";
    const std::string_view kind = args[0];
    auto need_up = [this]() { return state_ == LinkState::Up && !silence_; };
    auto done = [this, kind](JsonObject event = {}) {
      emit_locked(event.add("event", "fault").add("fault", kind));
      return std::string("ok");
    };
    if (kind == "crc" || kind == "size" || kind == "channel") {
      // Frame faults need a running, unsilenced link.
      if (!need_up()) return "error: link is not up";
      Frame frame;
      if (kind == "crc") {
        frame = frame_encode_meta(MetaType::Heartbeat, 0);
        // XOR with 0x5A flips bits in the first check byte, so the check no longer matches.
        frame[kFrameCheckOffset] ^= 0x5A;
      } else if (kind == "size") {
        frame = frame_encode_meta(MetaType::Heartbeat, 0);
        // The header now claims a 1020-byte payload.
        frame[1] = 1020 & 0xFF;
        frame[2] = 1020 >> 8;
        // The check is right for the bytes that fit, so only the size gives the frame away.
        const uint16_t check = crc16(std::span<const uint8_t>(frame.data(), kFrameCheckOffset));
        frame[kFrameCheckOffset] = check & 0xFF;
        frame[kFrameCheckOffset + 1] = check >> 8;
      } else {
        // The default 12 lies past every name in channel_name. Any value from 0 to 255 may be
        // given, and the frame carries a one-byte zero payload.
        uint32_t channel = 12;
        if (args.size() > 1 && (!parse_u32(args[1], &channel) || channel > 255)) return "error: channel is 0 to 255";
        const uint8_t payload[1] = {0};
        frame = frame_encode(static_cast<uint8_t>(channel), payload);
      }
      emit_frame_locked("tx", frame);
      enqueue_locked(frame);
      return done();
    }
    if (kind == "garbage") {
      uint32_t count = 100;
      if (args.size() > 1 && (!parse_u32(args[1], &count) || count == 0 || count > kGarbageMax)) {
        return "error: garbage count is 1 to " + std::to_string(kGarbageMax);
      }
      // Needs only a connection, not a running link. The bytes are queued raw, unframed, so they
      // can also disturb a handshake.
      if (!connected_) return "error: no device connected";
      std::vector<uint8_t> bytes(count);
      // i * 7 is truncated to a byte; for example, i = 1 gives 0xA5 ^ 0x07 = 0xA2.
      for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
      enqueue_locked(bytes);
      return done(JsonObject().add("count", count));
    }
    if (kind == "cts-off") {
      uint32_t ms = 0;
      if (args.size() < 2 || !parse_u32(args[1], &ms) || ms == 0 || ms > kCtsOffMaxMs) {
        return "error: cts-off needs a time of 1 to " + std::to_string(kCtsOffMaxMs) + " ms";
      }
      if (!connected_) return "error: no device connected";
      // RTS stays high for ms, then the timer clears the flag. link_down_locked also clears both
      // the flag and the timer.
      cts_off_ = true;
      update_rts_locked();
      schedule_locked(ms, [this] {
        cts_off_ = false;
        update_rts_locked();
      });
      return done(JsonObject().add("ms", ms));
    }
    if (kind == "revision") {
      std::string wrong = options_.revision;
      if (args.size() > 1) {
        if (!is_hex8(args[1])) return "error: revision is eight hexadecimal characters";
        wrong = std::string(args[1]);
      } else {
        // Without an argument, each '0' becomes '1' and every other character becomes '0', so
        // "00a1" becomes "1100", which differs at every position. The override takes effect at the
        // next boot, not on a running link.
        for (char& c : wrong) c = c == '0' ? '1' : '0';
      }
      revision_override_ = wrong;
      return done(JsonObject().add("revision", wrong));
    }
    if (kind == "silence") {
      // Silence discards queued output, and heartbeats and sends stop. RTS stays low until the
      // device has sent kHungReceiveBuffer bytes.
      silence_ = true;
      tx_queue_.clear();
      tx_offset_ = 0;
      update_rts_locked();
      return done();
    }
    if (kind == "clear") {
      // Lifts every fault but does not restart a link that is down. A pending cts-off timer may
      // still fire and clear the flag again.
      silence_ = false;
      hung_bytes_ = 0;
      revision_override_.clear();
      cts_off_ = false;
      update_rts_locked();
      return done();
    }
    return "error: unknown fault " + std::string(kind) + " (try help)";
  }

  // Raw payloads for testing the device's receive side: "send <channel> <count>" sends count pattern bytes,
  // "send <channel> hex <digits>" sends exactly those bytes; long payloads are split into frames.
  std::string send_command_locked(const std::vector<std::string_view>& args) {
    constexpr uint32_t kSendMax = 64 * 1024;
    uint32_t channel = 0;
    if (args.size() < 2 || !parse_u32(args[0], &channel) || channel >= kDataChannelCount) {
      return "error: send <channel 0-10> <count> | send <channel> hex <digits>";
    }
    std::vector<uint8_t> payload;
    if (args[1] == "hex") {
      const std::string_view digits = args.size() > 2 ? args[2] : std::string_view{};
      // Needs an even, non-zero number of digits, for at most kSendMax bytes.
      if (digits.empty() || digits.size() % 2 || digits.size() / 2 > kSendMax) return "error: hex needs pairs of digits";
      for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t byte = 0;
        const auto r = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        if (r.ec != std::errc() || r.ptr != digits.data() + i + 2) return "error: hex needs pairs of digits";
        payload.push_back(byte);
      }
    } else {
      uint32_t count = 0;
      if (!parse_u32(args[1], &count) || count == 0 || count > kSendMax) {
        return "error: count is 1 to " + std::to_string(kSendMax);
      }
      payload.resize(count);
      // The pattern byte is i truncated to 8 bits, so it counts 0 to 255 and wraps.
      for (uint32_t i = 0; i < count; ++i) payload[i] = static_cast<uint8_t>(i);
    }
    if (!send_locked(static_cast<uint8_t>(channel), payload)) return "error: link is not up or channel not open";
    // Reports the payload size divided by kFrameMaxPayload, rounded up: two full frames plus one
    // byte report 3.
    return "ok " + std::to_string((payload.size() + kFrameMaxPayload - 1) / kFrameMaxPayload) + " frames";
  }

  std::string status_locked() const {
    JsonObject status;
    status.add("state", link_state_name(state_)).add("connected", connected_).add("revision", options_.revision);
    std::string open;
    for (uint8_t c = 0; c < kDataChannelCount; ++c) {
      // A comma-separated list of the channels the device has opened, such as "0,1,4".
      if (device_open_[c]) open += (open.empty() ? "" : ",") + std::to_string(c);
    }
    status.add("device_open", open).add("silence", silence_).add("cts_off", cts_off_);
    if (!revision_override_.empty()) status.add("revision_fault", revision_override_);
    return status.str();
  }

  std::string help_locked() const {
    std::string text =
        "ok help; status; events; send <channel> <count>|hex <digits>; fault crc|size|garbage [count]|channel [n]|cts-off <ms>|revision [hex8]|"
        "silence|clear";
    for (const auto& slot : channels_) {
      // A handler with an empty help string adds nothing.
      if (slot.ops && slot.ops->help[0]) text += std::string("; ") + slot.ops->help;
    }
    return text;
  }

  // ---- transmit path and timers ----------------------------------------------------------------

  void enqueue_locked(std::span<const uint8_t> bytes) {
    // Without a device nothing is queued, so bytes never wait for a later connection.
    if (!connected_) return;
    tx_queue_.emplace_back(bytes.begin(), bytes.end());
    cv_.notify_all();
  }

  void update_rts_locked() {
    // RTS, logged as "cts", is low only in Handshake or Up, and only while neither cts-off nor a
    // full hung buffer holds it high.
    const bool ready = state_ == LinkState::Handshake || state_ == LinkState::Up;
    const bool hung_full = silence_ && hung_bytes_ >= kHungReceiveBuffer;
    const Level want = ready && !cts_off_ && !hung_full ? Level::Low : Level::High;
    if (want != rts_) {
      rts_ = want;
      // rts_dirty_ hands the new level to the worker, which drives the wire outside the lock.
      rts_dirty_ = true;
      emit_locked(JsonObject().add("event", "line").add("line", "cts").add("level", level_name(want)));
      cv_.notify_all();
    }
  }

  // Each pass does one thing, in priority order: run one due timer, push a pending RTS level, or
  // write one chunk of the front buffer. Otherwise it waits for the next deadline or a notify.
  // Timer functions run with mu_ held.
  void worker_loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = Clock::now();
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
      if (due != timers_.end() && due->second.when <= now) {
        // The function is moved out and its entry erased before it runs, so it may schedule or
        // cancel timers itself.
        auto fn = std::move(due->second.fn);
        timers_.erase(due);
        fn();
        continue;
      }
      if (rts_dirty_ && connected_) {
        rts_dirty_ = false;
        const Level level = rts_;
        // The lock is released around wire calls, so entry points that take mu_ can run meanwhile.
        lock.unlock();
        if (wire_.set_rts) wire_.set_rts(level);
        lock.lock();
        continue;
      }
      Clock::time_point paced_until{};
      // Writing waits while the device holds its RTS high. The pacer keeps the output to the line
      // baud and reports when sending may resume.
      const bool may_write = !tx_queue_.empty() && connected_ && level_asserted(device_rts_);
      if (may_write && pacer_.may_send(now, &paced_until)) {
        const auto& front = tx_queue_.front();
        // At most kWriteChunk bytes go out per pass, so a change in the device's RTS stops a long
        // buffer between chunks. tx_offset_ tracks progress through the front buffer.
        const size_t n = std::min(kWriteChunk, front.size() - tx_offset_);
        std::vector<uint8_t> chunk(front.begin() + static_cast<std::ptrdiff_t>(tx_offset_),
                                   front.begin() + static_cast<std::ptrdiff_t>(tx_offset_ + n));
        tx_offset_ += n;
        if (tx_offset_ == front.size()) {
          tx_queue_.pop_front();
          tx_offset_ = 0;
        }
        pacer_.sent(chunk.size(), now);
        lock.unlock();
        if (wire_.write) wire_.write(chunk);
        lock.lock();
        continue;
      }
      // The timer may go while the lock is released (link down, cancel); wait_until reads its time point again
      // on waking, so it gets a copy.
      Clock::time_point when = Clock::time_point::max();
      if (due != timers_.end()) when = due->second.when;
      if (may_write) when = std::min(when, paced_until);
      if (when != Clock::time_point::max()) {
        cv_.wait_until(lock, when);
      } else {
        cv_.wait(lock);
      }
    }
  }

  void event_loop() {
    std::unique_lock lock(mu_);
    while (true) {
      // Returns only when stopping with the queue empty, so events emitted before destruction
      // still reach subscribers.
      event_cv_.wait(lock, [this] { return stop_ || !events_.empty(); });
      if (events_.empty()) return;
      std::deque<std::string> batch;
      // Taking the whole backlog at once lets emitters keep appending while callbacks run without
      // mu_. Callbacks may therefore call execute.
      batch.swap(events_);
      lock.unlock();
      {
        std::lock_guard subs(sub_mu_);
        for (const auto& event : batch) {
          for (auto& [id, callback] : subscribers_) callback(event);
        }
      }
      lock.lock();
    }
  }

  // Guards every field below except subscribers_ and next_subscriber_, which sub_mu_ guards.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable event_cv_;
  Options options_;
  Wire wire_;
  ChannelHost host_;
  bool stop_ = false;

  LinkState state_ = LinkState::Reset;
  bool connected_ = false;
  Level reset_line_ = Level::Low;
  Level boot_line_ = Level::Released;
  Level device_rts_ = Level::Released;
  // The level presented to the device; it starts high, meaning not ready.
  Level rts_ = Level::High;
  bool rts_dirty_ = true;

  std::string handshake_revision_;
  // Position of the next expected revision byte.
  size_t handshake_index_ = 0;
  std::string revision_override_;
  bool silence_ = false;
  size_t hung_bytes_ = 0;
  bool cts_off_ = false;
  // Timer IDs, or 0 when none is pending.
  int boot_timer_ = 0;
  int heartbeat_timer_ = 0;

  Frame rx_frame_{};
  size_t rx_fill_ = 0;
  // Set by ChannelReady frames from the device and cleared on link down.
  std::array<bool, kDataChannelCount> device_open_{};
  std::array<Slot, kDataChannelCount> channels_{};

  std::deque<std::vector<uint8_t>> tx_queue_;
  // Bytes of tx_queue_.front() already written.
  size_t tx_offset_ = 0;
  tavi_serial::LinePacer pacer_;
  // Keyed by ID, not time, so worker_loop scans the whole map for the earliest deadline.
  std::map<int, Timer> timers_;
  int next_timer_ = 0;

  std::deque<std::string> events_;
  std::mutex sub_mu_;
  std::map<int, std::function<void(const std::string&)>> subscribers_;
  int next_subscriber_ = 0;

  std::thread worker_;
  std::thread event_thread_;
};

// ---- handler host -----------------------------------------------------------------------------

bool ChannelHost::send(uint8_t channel, std::span<const uint8_t> payload) { return core_.send_locked(channel, payload); }
// Every host call except post runs under mu_, already held by the caller (a handler callback or
// timer), so each goes straight to the _locked member.
bool ChannelHost::device_opened(uint8_t channel) const { return core_.device_opened_locked(channel); }
const Config& ChannelHost::config() const { return core_.config(); }
const Options& ChannelHost::options() const { return core_.options(); }
void* ChannelHost::state_of(uint8_t channel) const { return core_.state_of(channel); }
void ChannelHost::post(std::function<void()> fn) { core_.post(std::move(fn)); }
const std::string& ChannelHost::revision() const { return core_.revision(); }
// Takes no lock, so it is only valid from handler code running under mu_.
int ChannelHost::schedule(uint32_t ms, std::function<void()> fn) { return core_.schedule_locked(ms, std::move(fn)); }
void ChannelHost::cancel(int id) { core_.cancel_locked(id); }
void ChannelHost::emit(JsonObject event) { core_.emit_locked(event); }

// ---- public face ------------------------------------------------------------------------------

Coproc::Coproc(Options options, Wire wire) : core_(std::make_unique<Core>(std::move(options), std::move(wire))) {}
// Destroying Core stops and joins both threads.
Coproc::~Coproc() = default;
void Coproc::on_connect() { core_->on_connect(); }
void Coproc::on_disconnect() { core_->on_disconnect(); }
void Coproc::on_data(std::span<const uint8_t> bytes) { core_->on_data(bytes); }
void Coproc::on_reset_line(Level level) { core_->on_reset_line(level); }
void Coproc::on_boot_line(Level level) { core_->on_boot_line(level); }
void Coproc::on_device_rts(Level level) { core_->on_device_rts(level); }
std::string Coproc::execute(std::string_view line) { return core_->execute(line); }
int Coproc::subscribe(std::function<void(const std::string&)> callback) { return core_->subscribe(std::move(callback)); }
void Coproc::unsubscribe(int id) { core_->unsubscribe(id); }
LinkState Coproc::link_state() const { return core_->link_state(); }
const std::string& Coproc::revision() const { return core_->revision(); }

}  // namespace coproc
