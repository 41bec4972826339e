// Channel 0: the controls. Reports the switch position when the device opens the channel, then one
// 4-byte report for every press, release, switch move and encoder step.
#include <array>
#include <charconv>
#include <string>

#include "coproc_channel.h"

namespace coproc {

namespace {

// kHoldMaxMs is 600000 ms. The encoder accepts at most 1000 steps either way per command.
constexpr uint8_t kChannel = 0;
constexpr uint32_t kClickMs = 50;
constexpr uint32_t kHoldMaxMs = 10 * 60 * 1000;
constexpr int kEncoderStepsMax = 1000;

// Every report is 4 bytes: the device, a zero, then two bytes whose meaning depends on the device.
enum Device : uint8_t { DeviceButton = 0, DeviceSwitch = 1, DeviceEncoder = 2 };
enum Action : uint8_t { ActionPress = 0, ActionRelease = 1 };

// An index here is the number sent in reports: ok 0, back 1, start 2. The switch positions run 0
// to 4.
constexpr std::array<const char*, 3> kButtonNames = {"ok", "back", "start"};
constexpr std::array<const char*, 5> kSwitchNames = {"zuvo", "status", "off", "apps", "settings"};

// switch_position starts from the config and is kept even while the channel is closed. A
// release_timer of 0 means no release is pending.
struct Input {
  ChannelHost& host;
  uint8_t switch_position;
  std::array<bool, 3> held{};
  std::array<int, 3> release_timer{};
};

// A false return from host.send is what command reports as not_open.
bool send_report(Input& in, uint8_t device, uint8_t b2, uint8_t b3) {
  const uint8_t report[4] = {device, 0, b2, b3};
  return in.host.send(kChannel, report);
}

int find_name(std::string_view word, const auto& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (word == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Press and release both cancel a pending timed release, so an earlier click cannot release a
// button pressed again later.
void cancel_release(Input& in, int button) {
  if (in.release_timer[button]) in.host.cancel(in.release_timer[button]);
  in.release_timer[button] = 0;
}

bool press(Input& in, int button) {
  cancel_release(in, button);
  in.held[button] = true;
  return send_report(in, DeviceButton, static_cast<uint8_t>(button), ActionPress);
}

bool release(Input& in, int button) {
  cancel_release(in, button);
  in.held[button] = false;
  return send_report(in, DeviceButton, static_cast<uint8_t>(button), ActionRelease);
}

void release_later(Input& in, int button, uint32_t ms) {
  // The timer clears its own id before calling release; otherwise release's cancel_release would
  // try to cancel the timer that is running. The lambda holds in by reference.
  in.release_timer[button] = in.host.schedule(ms, [&in, button] {
    in.release_timer[button] = 0;
    release(in, button);
  });
}

std::string command(void* state, std::string_view word, std::vector<std::string_view> args) {
  auto& in = *static_cast<Input*>(state);
  const char* not_open = "error: the device has not opened the input channel";
  if (word == "switch") {
    if (args.size() != 1) return "error: switch needs a position (0-4 or zuvo|status|off|apps|settings)";
    int position = find_name(args[0], kSwitchNames);
    // Names are tried first, then a single digit 0–4, so "zuvo" and "0" both give position 0.
    if (position < 0 && args[0].size() == 1 && args[0][0] >= '0' && args[0][0] <= '4') position = args[0][0] - '0';
    if (position < 0) return "error: switch position is 0-4 or zuvo|status|off|apps|settings";
    // moved is computed before storing, so a repeat of the current position sends nothing.
    const bool moved = in.switch_position != position;
    // Kept either way: the position is reported when the device opens the channel.
    in.switch_position = static_cast<uint8_t>(position);
    if (!in.host.device_opened(kChannel)) return not_open;
    if (!moved) return "ok unchanged";
    return send_report(in, DeviceSwitch, in.switch_position, 0) ? "ok" : not_open;
  }
  if (word == "encoder") {
    int steps = 0;
    // from_chars must consume the whole argument, so "5x" is rejected, and so is "+5" because
    // from_chars takes no leading plus.
    if (args.size() != 1 ||
        std::from_chars(args[0].data(), args[0].data() + args[0].size(), steps).ptr != args[0].data() + args[0].size() ||
        steps == 0 || steps > kEncoderStepsMax || steps < -kEncoderStepsMax) {
      return "error: encoder needs a step count, -1000 to 1000 and not 0";
    }
    // Each step is one report of ±1 as a little-endian int16: -1 becomes 0xFFFF, sent as 0xFF
    // 0xFF. There is no device_opened check here; a failed send stops the loop with not_open,
    // after any steps already sent.
    const int16_t delta = steps > 0 ? 1 : -1;
    for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) {
      const uint16_t raw = static_cast<uint16_t>(delta);
      if (!send_report(in, DeviceEncoder, raw & 0xFF, raw >> 8)) return not_open;
    }
    return "ok";
  }
  // press, release, click, hold
  if (args.empty()) return "error: " + std::string(word) + " needs a button (ok|back|start)";
  const int button = find_name(args[0], kButtonNames);
  if (button < 0) return "error: button is ok, back or start";
  // Button names are validated before the open check, so a bad name reports its own error even on
  // a closed channel.
  if (!in.host.device_opened(kChannel)) return not_open;
  if (word == "press") return press(in, button) ? "ok" : not_open;
  if (word == "release") return release(in, button) ? "ok" : not_open;
  // A click is a hold of kClickMs, 50 ms.
  uint32_t ms = kClickMs;
  if (word == "hold") {
    if (args.size() != 2 ||
        std::from_chars(args[1].data(), args[1].data() + args[1].size(), ms).ptr != args[1].data() + args[1].size() ||
        ms == 0 || ms > kHoldMaxMs) {
      return "error: hold needs a button and a time of 1 to " + std::to_string(kHoldMaxMs) + " ms";
    }
  }
  // The press goes out now and the release is scheduled; a click repeated before the release
  // cancels the pending one through press.
  if (!press(in, button)) return not_open;
  release_later(in, button, ms);
  return "ok";
}

void* create(ChannelHost& host) { return new Input{host, host.config().switch_position}; }
void destroy(void* state) { delete static_cast<Input*>(state); }

void link_down(void* state) {
  auto& in = *static_cast<Input*>(state);
  in.held.fill(false);
  in.release_timer.fill(0);  // the core drops every timer with the link
}

// The current switch position is reported every time the device opens the channel.
void device_open(void* state) {
  auto& in = *static_cast<Input*>(state);
  send_report(in, DeviceSwitch, in.switch_position, 0);
}

void receive(void*, std::span<const uint8_t>) {}

// Only 4-byte reports are described. The encoder delta is sign-extended, so 0xFF 0xFF shows as -1.
void describe(const Config&, std::span<const uint8_t> payload, bool, JsonObject& event) {
  if (payload.size() != 4) return;
  switch (payload[0]) {
    case DeviceButton:
      event.add("device", "button").add("button", payload[2] < 3 ? kButtonNames[payload[2]] : "?");
      event.add("action", payload[3] == ActionPress ? "press" : "release");
      break;
    case DeviceSwitch:
      event.add("device", "switch").add("position", payload[2]);
      break;
    case DeviceEncoder:
      event.add("device", "encoder").add("delta", static_cast<int>(static_cast<int16_t>(payload[2] | (payload[3] << 8))));
      break;
    default:
      break;
  }
}

}  // namespace

const ChannelOps kChannelInput = {
    kChannel, "Input", false, "press release click hold switch encoder",
    "press|release|click <ok|back|start>; hold <ok|back|start> <ms>; switch <0-4|zuvo|status|off|apps|settings>; "
    "encoder <steps>",
    create, destroy, link_down, device_open, receive, command, describe,
};

}  // namespace coproc
