// Channel 9: the co-processor's properties, one 259-byte frame each, sent when the device opens the
// channel (or when they are let go after being held back); the final one carries is_last.
#include <array>
#include <cstring>
#include <string>

#include "coproc_channel.h"

namespace coproc {

namespace {

constexpr uint8_t kChannel = 9;
constexpr size_t kTextField = 129;
// A frame is the key in bytes 0–128, the value in 129–257 and the is_last byte at 258, giving 2 ×
// 129 + 1 = 259.
constexpr size_t kFrameBytes = 2 * kTextField + 1;

struct SlInfo {
  ChannelHost& host;
  // hold blocks the automatic send on open. sent keeps device_open from resending until link_down
  // clears it.
  bool hold = false;
  bool sent = false;  // once per link start
};

// Each field copies at most 128 bytes into a zero-filled frame, so each field keeps a NUL. A
// failed send returns with sent still false, so the next open or release starts again from the
// first property. With no properties, sent becomes true without a frame.
void send_all(SlInfo& info) {
  const auto& properties = info.host.config().properties;
  for (size_t i = 0; i < properties.size(); ++i) {
    std::array<uint8_t, kFrameBytes> frame{};
    const auto& p = properties[i];
    std::memcpy(frame.data(), p.key.data(), std::min(p.key.size(), kTextField - 1));
    std::memcpy(frame.data() + kTextField, p.value.data(), std::min(p.value.size(), kTextField - 1));
    frame[2 * kTextField] = i + 1 == properties.size() ? 1 : 0;
    if (!info.host.send(kChannel, frame)) return;
  }
  info.sent = true;
}

void* create(ChannelHost& host) { return new SlInfo{host}; }
void destroy(void* state) { delete static_cast<SlInfo*>(state); }
void link_down(void* state) { static_cast<SlInfo*>(state)->sent = false; }

void device_open(void* state) {
  auto& info = *static_cast<SlInfo*>(state);
  if (!info.hold && !info.sent) send_all(info);
}

// The device is not expected to send anything on this channel, so any payload is reported.
void receive(void* state, std::span<const uint8_t>) {
  static_cast<SlInfo*>(state)->host.emit(
      JsonObject().add("event", "protocol_error").add("channel", kChannel).add("reason", "unexpected"));
}

std::string command(void* state, std::string_view, std::vector<std::string_view> args) {
  auto& info = *static_cast<SlInfo*>(state);
  if (args.size() != 1) return "error: props needs hold, release or send";
  if (args[0] == "hold") {
    info.hold = true;
    return "ok";
  }
  if (args[0] == "release") {
    info.hold = false;
    // Release sends only what the channel has not yet had, and only once it is open.
    if (!info.sent && info.host.device_opened(kChannel)) send_all(info);
    return "ok";
  }
  // Send ignores both hold and sent, and resends the full set.
  if (args[0] == "send") {
    if (!info.host.device_opened(kChannel)) return "error: the device has not opened the properties channel";
    send_all(info);
    return "ok";
  }
  return "error: props needs hold, release or send";
}

// The key is looked up in the config to decide redaction; strnlen stops at 129 bytes even if a
// field has no NUL.
void describe(const Config& config, std::span<const uint8_t> payload, bool, JsonObject& event) {
  if (payload.size() != kFrameBytes) return;
  auto text = [&](size_t offset) {
    const char* start = reinterpret_cast<const char*>(payload.data() + offset);
    return std::string(start, strnlen(start, kTextField));
  };
  const std::string key = text(0);
  bool secret = false;
  for (const auto& p : config.properties) {
    if (p.key == key) secret = p.secret;
  }
  event.add("key", key).add("value", secret ? std::string("<redacted>") : text(kTextField));
  event.add("is_last", payload[2 * kTextField] != 0);
}

}  // namespace

// The frames carry property values, some of them secret: the raw bytes never reach the event stream.
const ChannelOps kChannelSlInfo = {
    kChannel, "SlInfo", true, "props", "props hold|release|send",
    create, destroy, link_down, device_open, receive, command, describe,
};

}  // namespace coproc
