// Channel 3: status-light commands from the device (12 bytes each), shown in the event stream.
#include <cstdio>
#include <cstring>

#include "coproc_channel.h"

namespace coproc {

namespace {

// Channel number, also given in each protocol_error event this handler emits.
constexpr uint8_t kChannel = 3;
// Both receive and describe accept only payloads of exactly this length; any other size is an
// error in receive and is not decoded in describe.
constexpr size_t kCommandSize = 12;

// Holds only the host so that receive can emit events.
struct Lights {
  ChannelHost& host;
};

void* create(ChannelHost& host) { return new Lights{host}; }
void destroy(void* state) { delete static_cast<Lights*>(state); }
// Link loss and channel opening need no action, because nothing is kept per link.
void link_down(void*) {}
void device_open(void*) {}

// Only the length is checked: a command of the right size gets no reply and changes no state, and
// what it says shows up only through describe.
void receive(void* state, std::span<const uint8_t> payload) {
  if (payload.size() != kCommandSize) {
    static_cast<Lights*>(state)->host.emit(
        JsonObject().add("event", "protocol_error").add("channel", kChannel).add("reason", "length"));
  }
}

void describe(const Config&, std::span<const uint8_t> payload, bool to_device, JsonObject& event) {
  // Only commands from the device are decoded; traffic toward it and commands of the wrong size
  // add nothing.
  if (to_device || payload.size() != kCommandSize) return;
  static constexpr const char* kPresets[] = {"off", "static_color", "fade", "rainbow_gradient", "blink"};
  // Byte 8 selects the command kind: 0 runs a preset, 1 sets the brightness, and any other value
  // adds no fields.
  if (payload[8] == 0) {
    event.add("command", "run_preset").add("preset", payload[0] < 5 ? kPresets[payload[0]] : "?");
    char color[10];
    // Bytes 3, 2, 1, then 4 are printed as hex, so bytes 1 to 4 = 10 20 30 40 give "#30201040";
    // the buffer holds '#', eight digits and the terminator.
    std::snprintf(color, sizeof color, "#%02X%02X%02X%02X", payload[3], payload[2], payload[1], payload[4]);
    event.add("color", color);
  } else if (payload[8] == 1) {
    float brightness = 0;
    // The first four bytes are read as a float in host byte order, then rounded to a percent:
    // 0.256 gives 25.6 + 0.5 = 26.1, which truncates to 26.
    std::memcpy(&brightness, payload.data(), sizeof brightness);
    event.add("command", "set_brightness").add("percent", static_cast<int>(brightness * 100.0f + 0.5f));
  }
}

}  // namespace

// Payloads are not redacted, and no control words are taken, so the command operation is null.
const ChannelOps kChannelStatusLights = {
    kChannel, "StatusLights", false, "", "", create, destroy, link_down, device_open, receive, nullptr, describe,
};

}  // namespace coproc
