// Channel handlers of the co-processor simulator: one table of operations per channel it serves.
// To add a channel: write a ChannelOps table in channel_<name>.cpp and list it in channel_tables().
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coproc.h"
#include "coproc_config.h"
#include "coproc_json.h"

namespace coproc {

// What a handler may use. Every call of a handler happens with the core's lock held, so these calls
// must only be made from inside a handler operation or a scheduled function.
class Core;

class ChannelHost {
 public:
  explicit ChannelHost(Core& core) : core_(core) {}

  // Sends a payload on a channel, split into frames. False (and nothing sent) when the link is not up
  // or the device has not opened the channel.
  bool send(uint8_t channel, std::span<const uint8_t> payload);
  bool device_opened(uint8_t channel) const;
  const Config& config() const;
  const Options& options() const;
  const std::string& revision() const;
  // The state of a channel created before this one (channels that share state), or null.
  void* state_of(uint8_t channel) const;
  // Runs fn soon on the core's thread (lock held). The one call that any thread may make, at any time; fn is
  // dropped when the link goes down first.
  void post(std::function<void()> fn);
  // Runs fn after ms milliseconds on the core's thread (lock held); returns an id for cancel.
  int schedule(uint32_t ms, std::function<void()> fn);
  void cancel(int id);
  void emit(JsonObject event);

 private:
  Core& core_;
};

struct ChannelOps {
  uint8_t channel;
  const char* name;      // as the device's log names it
  bool redact;           // payload bytes never appear in the event stream
  const char* commands;  // control-protocol words this handler takes, blank-separated ("" for none)
  const char* help;      // lines for the control protocol's help, or ""

  void* (*create)(ChannelHost& host);
  void (*destroy)(void* state);
  // The link went down (reset or disconnect): forget per-link state.
  void (*link_down)(void* state);
  // The device announced this channel as ready.
  void (*device_open)(void* state);
  // A valid frame for this channel arrived.
  void (*receive)(void* state, std::span<const uint8_t> payload);
  // A control command; returns the reply ("ok" or "error: ...").
  std::string (*command)(void* state, std::string_view word, std::vector<std::string_view> args);
  // Adds decoded fields of a payload to an event (may be null).
  void (*describe)(const Config& config, std::span<const uint8_t> payload, bool to_device, JsonObject& event);
};

extern const ChannelOps kChannelInput;
extern const ChannelOps kChannelWifi;
extern const ChannelOps kChannelWifiData;
extern const ChannelOps kChannelStatusLights;
extern const ChannelOps kChannelCli;
extern const ChannelOps kChannelSlInfo;

// The channels the simulator serves, in announcement order.
std::span<const ChannelOps* const> channel_tables();

// Name of a channel number as the device's log writes it ("Input", …), or "" outside 0..11.
const char* channel_name(uint8_t channel);

}  // namespace coproc
