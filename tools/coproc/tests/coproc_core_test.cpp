// The simulator's core driven in-process by a scripted device on its wires.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coproc.h"
#include "coproc_frame.h"
#include "coproc_packet.h"

namespace coproc {
namespace {

using namespace std::chrono_literals;
// Upper bound for each wait on the device side.
constexpr auto kLimit = 10s;  // generous: the machine may be loaded
constexpr const char* kRevision = "1a2b3c4d";

// Test configuration: a "secret" line marks a property whose value may go to the device but must
// not appear in events. The switch starts at position 1.
constexpr const char* kConfig =
    "# test board\n"
    "[properties]\n"
    "sl_nwp_firmware = 1711.2.12.3.0.0.7\n"
    "sl_wifi_mac = 02:00:00:00:00:01\n"
    "secret sl_test_key = hunter2-top-secret\n"
    "sl_ble_mac = 02:00:00:00:00:02\n"
    "[controls]\n"
    "switch = 1\n";

// The device end of the wires: records what the simulator writes and its RTS, and every event.
class Device {
 public:
  // Both callbacks record under mu_ and notify cv_, so any waiting helper rechecks its condition.
  Wire wire() {
    return {[this](std::span<const uint8_t> bytes) {
              std::lock_guard lock(mu_);
              rx_.insert(rx_.end(), bytes.begin(), bytes.end());
              cv_.notify_all();
            },
            [this](Level level) {
              std::lock_guard lock(mu_);
              cts_ = level;
              cts_history_.push_back(level);
              cv_.notify_all();
            }};
  }

  void on_event(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return pred(); });
  }

  bool wait_cts(Level level) {
    return wait([&] { return cts_ == level; });
  }

  // Removes the first n received bytes. On timeout it returns an empty vector and leaves rx_
  // untouched.
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> out;
    if (!wait([&] { return rx_.size() >= n; })) return out;
    std::lock_guard lock(mu_);
    out.assign(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // On timeout the expectation fails and the returned frame stays zero-filled.
  Frame take_frame() {
    Frame frame{};
    const auto bytes = take(kFrameSize);
    EXPECT_EQ(bytes.size(), kFrameSize) << "no frame within the limit";
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    return frame;
  }

  // Frames until one on the given channel arrives (heartbeats and other channels are skipped).
  FrameView take_frame_on(uint8_t channel, Frame* storage) {
    // Reads at most 64 frames. Frames that fail to decode are skipped along with other channels.
    // If none match, the test fails and a default view is returned.
    FrameView view;
    for (int i = 0; i < 64; ++i) {
      *storage = take_frame();
      if (frame_decode(*storage, &view) == FrameError::None && view.channel == channel) return view;
    }
    ADD_FAILURE() << "no frame on channel " << int(channel);
    return view;
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return rx_.size();
  }

  // Matches a substring in any event recorded since the last clear_events, including earlier ones.
  // This is why tests clear before waiting for a repeated event.
  bool wait_event(const std::string& needle) {
    return wait([&] {
      for (const auto& e : events_) {
        if (e.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

  bool has_event(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<Level> cts_history() {
    std::lock_guard lock(mu_);
    return cts_history_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> rx_;
  Level cts_ = Level::Released;
  std::vector<Level> cts_history_;
  std::vector<std::string> events_;
};

// Each test gets a fresh simulator wired to a fresh Device, with the test configuration, the fixed
// revision and no boot delay.
class CoprocCore : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(Options options) {
    // The old simulator is destroyed first, because its subscription callback points at the device
    // that is about to be replaced.
    sim_.reset();
    device_ = std::make_unique<Device>();
    options.revision = kRevision;
    options.boot_delay_ms = 0;
    // A heartbeat period of exactly 5000 is changed to 0, and any other value, as in
    // HeartbeatsFlowWhileTheLinkIsUp, is kept.
    if (options.heartbeat_ms == 5000) options.heartbeat_ms = 0;
    std::string error;
    ASSERT_TRUE(config_parse(kConfig, &options.config, &error)) << error;
    sim_ = std::make_unique<Coproc>(std::move(options), device_->wire());
    sim_->subscribe([this](const std::string& e) { device_->on_event(e); });
  }

  void send(std::span<const uint8_t> bytes) { sim_->on_data(bytes); }
  void send(const Frame& frame) { sim_->on_data(frame); }
  // The device opens a channel by sending a ChannelReady meta frame for it.
  void open(uint8_t channel) { send(frame_encode_meta(MetaType::ChannelReady, channel)); }

  // Boot line High while reset is released selects a normal start, as opposed to
  // BootStrapLowStartsTheSilentBootloader.
  void release_reset() {
    sim_->on_connect();
    sim_->on_reset_line(Level::Low);
    sim_->on_boot_line(Level::High);
    sim_->on_reset_line(Level::Released);
  }

  // Presence and handshake as the device runs them; returns the echoed characters. Stops at the first
  // character the simulator does not echo (seen in its event stream).
  std::string handshake(const std::string& revision = kRevision) {
    // Presence means the simulator's RTS (the device's CTS) going Low once the handshake state is
    // reached.
    EXPECT_TRUE(device_->wait_event("\"state\":\"handshake\""));
    EXPECT_TRUE(device_->wait_cts(Level::Low)) << "no presence";
    std::string echoed;
    for (size_t i = 0; i < revision.size(); ++i) {
      const uint8_t byte = static_cast<uint8_t>(revision[i]);
      send(std::span<const uint8_t>(&byte, 1));
      // Each byte must produce a handshake event with its byte value and the index of the next
      // expected character. Only a matching byte is echoed, and that echo is taken from rx_.
      const std::string seen = "\"event\":\"handshake\",\"byte\":" + std::to_string(byte) + ",\"index\":" +
                               std::to_string(echoed.size());
      EXPECT_TRUE(device_->wait_event(seen)) << seen;
      if (!device_->has_event(seen + ",\"match\":true")) break;
      echoed += static_cast<char>(device_->take(1)[0]);
    }
    return echoed;
  }

  // Brings the link up and consumes the simulator's ChannelReady frames.
  void bring_up() {
    // After the handshake the simulator announces channels 0, 1, 2, 3, 4 and 9 in that order, one
    // meta frame each. Each frame carries 0 in payload[0] and the channel in payload[1].
    release_reset();
    ASSERT_EQ(handshake(), kRevision);
    for (uint8_t channel : {0, 1, 2, 3, 4, 9}) {
      FrameView view;
      const Frame frame = device_->take_frame();
      ASSERT_EQ(frame_decode(frame, &view), FrameError::None);
      EXPECT_EQ(view.channel, kMetaChannel);
      EXPECT_EQ(view.payload[0], 0);
      EXPECT_EQ(view.payload[1], channel);
    }
  }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Coproc> sim_;
};

TEST_F(CoprocCore, StaysInResetUntilReleasedThenShowsPresence) {
  sim_->on_connect();
  sim_->on_reset_line(Level::Low);
  // These bytes would match the revision's start if reset did not discard them.
  const uint8_t early[] = {'1', 'a', 0x55};
  send(early);  // ignored while held in reset
  EXPECT_EQ(sim_->link_state(), LinkState::Reset);
  sim_->on_reset_line(Level::Released);
  ASSERT_EQ(handshake(), kRevision);
  EXPECT_EQ(sim_->link_state(), LinkState::Up);  // and the first bytes written were the echoes
}

TEST_F(CoprocCore, HandshakeEchoesOnlyTheExpectedCharacters) {
  release_reset();
  ASSERT_TRUE(device_->wait_cts(Level::Low));
  // Stray bytes between the right ones are discarded.
  const uint8_t noisy[] = {'1', 'x', 0x00, 'a', '2', 'z', 'b', '3', 'c', '4', 'd'};
  send(noisy);
  const auto echo = device_->take(8);
  EXPECT_EQ(std::string(echo.begin(), echo.end()), kRevision);
  FrameView view;
  const Frame first = device_->take_frame();
  ASSERT_EQ(frame_decode(first, &view), FrameError::None);
  EXPECT_EQ(view.channel, kMetaChannel);
}

TEST_F(CoprocCore, WrongRevisionFaultStopsTheEchoAtTheFirstDifference) {
  // The injected revision agrees with the real one for four characters, so the fifth byte sent,
  // '3', is the first not echoed.
  EXPECT_EQ(sim_->execute("fault revision 1a2bffff"), "ok");
  release_reset();
  EXPECT_EQ(handshake(), "1a2b");  // the fifth character never comes back
  EXPECT_EQ(sim_->link_state(), LinkState::Handshake);
  EXPECT_EQ(device_->pending(), 0u);

  EXPECT_EQ(sim_->execute("fault clear"), "ok");
  // A reset cycle starts the handshake again. Events are cleared in between so the earlier
  // handshake events cannot satisfy the new waits.
  sim_->on_reset_line(Level::Low);
  device_->clear_events();
  sim_->on_reset_line(Level::Released);
  EXPECT_EQ(handshake(), kRevision);
}

TEST_F(CoprocCore, BootStrapLowStartsTheSilentBootloader) {
  sim_->on_connect();
  sim_->on_reset_line(Level::Low);
  sim_->on_boot_line(Level::Low);
  sim_->on_reset_line(Level::Released);
  EXPECT_TRUE(device_->wait_event("\"state\":\"bootloader\""));
  EXPECT_EQ(sim_->link_state(), LinkState::Bootloader);
}

TEST_F(CoprocCore, ControlsReportSwitchOnOpenAndEveryChange) {
  bring_up();
  // Before the device opens the input channel every control answers the error; a switch move is kept and
  // reported when the channel opens.
  for (const char* command : {"click ok", "encoder 1", "switch 2", "switch 1"}) {
    // Moves are kept: after "switch 2" then "switch 1", the report on open still shows the
    // position from the configuration.
    EXPECT_EQ(sim_->execute(command), "error: the device has not opened the input channel") << command;
  }
  open(0);
  struct Step {
    const char* command;
    std::vector<std::vector<uint8_t>> reports;
  };
  // Each step lists, in order, the reports expected on channel 0 after its command. A click or
  // hold gives two reports, "encoder 2" two identical ones, and the open alone one.
  const Step steps[] = {
      {nullptr, {{1, 0, 1, 0}}},  // position from the configuration, as soon as the channel opens
      {"click ok", {{0, 0, 0, 0}, {0, 0, 0, 1}}},
      {"hold back 120", {{0, 0, 1, 0}, {0, 0, 1, 1}}},
      {"press start", {{0, 0, 2, 0}}},
      {"release start", {{0, 0, 2, 1}}},
      {"switch 3", {{1, 0, 3, 0}}},
      {"switch settings", {{1, 0, 4, 0}}},
      {"encoder 2", {{2, 0, 1, 0}, {2, 0, 1, 0}}},
      {"encoder -1", {{2, 0, 0xFF, 0xFF}}},
  };
  for (const auto& step : steps) {
    if (step.command) {
      EXPECT_TRUE(sim_->execute(step.command).starts_with("ok")) << step.command;
    }
    for (const auto& expected : step.reports) {
      Frame frame;
      const FrameView view = device_->take_frame_on(0, &frame);
      EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), expected)
          << (step.command ? step.command : "open");
    }
  }
  // "switch settings" already selected the position that "switch 4" asks for, hence the unchanged
  // answer.
  EXPECT_EQ(sim_->execute("switch 4"), "ok unchanged");
  EXPECT_TRUE(sim_->execute("click middle").starts_with("error"));
  EXPECT_TRUE(sim_->execute("hold ok").starts_with("error"));
  EXPECT_TRUE(sim_->execute("switch 5").starts_with("error"));
  EXPECT_TRUE(sim_->execute("encoder 0").starts_with("error"));
}

// A property frame has 259 payload bytes: a key field of 129 bytes from offset 0, a value field of
// 129 bytes from offset 129, and a last-entry flag at offset 258. strnlen bounds each text to its
// field.
std::pair<std::string, std::string> property(const FrameView& view, bool* is_last) {
  EXPECT_EQ(view.size, 259);
  const char* text = reinterpret_cast<const char*>(view.payload.data());
  *is_last = view.payload[258] != 0;
  return {std::string(text, strnlen(text, 129)), std::string(text + 129, strnlen(text + 129, 129))};
}

TEST_F(CoprocCore, PropertiesFollowTheOpeningOfTheirChannelWithIsLastOnTheFinalOne) {
  bring_up();
  open(9);
  // Properties must arrive in configuration order, the secret one included with its real value.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sl_nwp_firmware", "1711.2.12.3.0.0.7"},
      {"sl_wifi_mac", "02:00:00:00:00:01"},
      {"sl_test_key", "hunter2-top-secret"},
      {"sl_ble_mac", "02:00:00:00:00:02"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    Frame frame;
    const FrameView view = device_->take_frame_on(9, &frame);
    bool is_last = false;
    EXPECT_EQ(property(view, &is_last), expected[i]);
    EXPECT_EQ(view.payload[128], 0);  // both texts are terminated inside their fields
    EXPECT_EQ(view.payload[257], 0);
    EXPECT_EQ(is_last, i + 1 == expected.size());
  }
  // The secret went to the device but never into the event stream.
  EXPECT_TRUE(device_->wait_event("\"key\":\"sl_ble_mac\""));
  for (const auto& e : device_->events()) EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  EXPECT_TRUE(device_->wait_event("\"key\":\"sl_test_key\",\"value\":\"<redacted>\""));
}

TEST_F(CoprocCore, HeldBackPropertiesGoOutWhenReleased) {
  EXPECT_EQ(sim_->execute("props hold"), "ok");
  bring_up();
  open(9);
  open(0);
  Frame frame;
  FrameView view;
  // The next frame must be the channel 0 report, because no property frame may come first while
  // properties are held.
  frame = device_->take_frame();
  ASSERT_EQ(frame_decode(frame, &view), FrameError::None);
  EXPECT_EQ(view.channel, 0) << "a property went out while held back";
  EXPECT_EQ(sim_->execute("props release"), "ok");
  bool is_last = false;
  EXPECT_EQ(property(device_->take_frame_on(9, &frame), &is_last).first, "sl_nwp_firmware");
}

TEST_F(CoprocCore, LongPayloadIsSplitIntoFrames) {
  bring_up();
  open(4);
  EXPECT_EQ(sim_->execute("send 4 2500"), "ok 3 frames");
  std::vector<uint8_t> joined;
  // 2500 bytes split into 1019 + 1019 + 462, and the bytes joined again must repeat the pattern i
  // mod 256.
  for (uint16_t size : {1019, 1019, 462}) {
    Frame frame;
    const FrameView view = device_->take_frame_on(4, &frame);
    EXPECT_EQ(view.size, size);
    joined.insert(joined.end(), view.payload.begin(), view.payload.end());
  }
  ASSERT_EQ(joined.size(), 2500u);
  for (size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<uint8_t>(i));
  EXPECT_TRUE(sim_->execute("send 5 10").starts_with("error"));  // not opened by the device
  EXPECT_EQ(sim_->execute("send 4 hex 00ff"), "ok 1 frames");
  Frame frame;
  const FrameView view = device_->take_frame_on(4, &frame);
  EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), (std::vector<uint8_t>{0x00, 0xFF}));
}

// Reads the shell's Data messages until the text contains `until`.
std::string read_shell(Device& device, const std::string& until) {
  // Each shell frame has a status byte whose low six bits give the text length and whose top two
  // bits give the kind. Kind 1 ends the session. An empty view (no frame in time) stops the read.
  std::string text;
  while (text.find(until) == std::string::npos) {
    Frame frame;
    const FrameView view = device.take_frame_on(4, &frame);
    if (view.size == 0) break;
    const uint8_t status = view.payload[0];
    EXPECT_EQ(view.size, 1u + (status & 0x3F));
    if ((status >> 6) == 1) return text + "<disconnect>";
    text.append(reinterpret_cast<const char*>(view.payload.data() + 1), status & 0x3F);
  }
  return text;
}

TEST_F(CoprocCore, ShellAnswersThroughTheRelayChannel) {
  bring_up();
  open(4);
  auto data = [&](const std::string& text) {
    // The status byte uses kind 2 with the text length, so texts must stay under 64 bytes.
    std::vector<uint8_t> payload{static_cast<uint8_t>(2 * 64 + text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    send(frame_encode(4, payload));
  };
  data("help\r");  // no session yet: ignored
  // A status byte of 0 with no text starts the shell session. The earlier "help" came before this
  // and got no answer.
  const uint8_t spawn[] = {0x00};
  send(frame_encode(4, spawn));
  EXPECT_NE(read_shell(*device_, "\r\n917>: ").find("\r\n917>: "), std::string::npos);

  data("help\r");
  EXPECT_NE(read_shell(*device_, "917>: ").find("device_info"), std::string::npos);
  data("device_info\r");
  const std::string info = read_shell(*device_, "917>: ");
  EXPECT_NE(info.find("sl_nwp_firmware               : 1711.2.12.3.0.0.7\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("sl_test_key                   : <redacted>"), std::string::npos);
  EXPECT_EQ(info.find("hunter2"), std::string::npos);
  data("version\r");
  EXPECT_NE(read_shell(*device_, "917>: ").find(kRevision), std::string::npos);

  const uint8_t bad_length[] = {2 * 64 + 5, 'a'};  // says 5 bytes, carries 1
  send(frame_encode(4, bad_length));
  EXPECT_TRUE(device_->wait_event("\"reason\":\"length\""));

  data("exit\r");
  EXPECT_NE(read_shell(*device_, "<disconnect>").find("<disconnect>"), std::string::npos);
}

TEST_F(CoprocCore, FramesFromTheDeviceAreDecodedAndBadOnesReported) {
  bring_up();
  Frame corrupt = frame_encode_meta(MetaType::ChannelReady, 0);
  // Flipping one bit near the frame's end is enough to make the check fail.
  corrupt[1022] ^= 1;
  send(corrupt);
  EXPECT_TRUE(device_->wait_event("\"event\":\"frame_error\",\"dir\":\"rx\",\"error\":\"check\""));
  // Channel 42 is out of range, so no open is recorded and nothing is sent back.
  send(frame_encode_meta(MetaType::ChannelReady, 42));  // out of range: ignored
  send(frame_encode_meta(MetaType::Heartbeat, 0));
  EXPECT_TRUE(device_->wait_event("\"dir\":\"rx\",\"channel\":11,\"name\":\"Meta\",\"size\":2,\"meta\":\"Heartbeat\""));
  // Channel 3 data is decoded into a command event. The color shows bytes 1 to 4 as #302010FF.
  const uint8_t lights[12] = {1, 0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  send(frame_encode(3, lights));
  EXPECT_TRUE(device_->wait_event("\"command\":\"run_preset\",\"preset\":\"static_color\",\"color\":\"#302010FF\""));
  EXPECT_EQ(sim_->link_state(), LinkState::Up);
}

TEST_F(CoprocCore, FrameFaultsProduceTheRightBytes) {
  bring_up();
  struct Case {
    const char* command;
    FrameError error;
    uint8_t channel;
    uint16_t size;
  };
  // Each fault changes only the next frame: a bad check on a 2-byte meta frame, an oversize length
  // of 1020, or a valid frame on channel 12 or on a given channel.
  const Case cases[] = {
      {"fault crc", FrameError::BadCheck, kMetaChannel, 2},
      {"fault size", FrameError::SizeTooLarge, kMetaChannel, 1020},
      {"fault channel", FrameError::None, 12, 1},
      {"fault channel 200", FrameError::None, 200, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sim_->execute(c.command), "ok") << c.command;
    FrameView view;
    EXPECT_EQ(frame_decode(device_->take_frame(), &view), c.error) << c.command;
    EXPECT_EQ(view.channel, c.channel) << c.command;
    EXPECT_EQ(view.size, c.size) << c.command;
  }
  // Garbage is raw bytes outside any frame, so exactly the requested count arrives. The count must
  // be 1 to 65536.
  ASSERT_EQ(sim_->execute("fault garbage 17"), "ok");
  EXPECT_EQ(device_->take(17).size(), 17u);
  EXPECT_EQ(sim_->execute("fault garbage 0"), "error: garbage count is 1 to 65536");
  EXPECT_TRUE(sim_->execute("fault nonsense").starts_with("error"));
}

TEST_F(CoprocCore, CtsOffHoldsTheDeviceOffForTheGivenTime) {
  bring_up();
  // CTS goes High and returns to Low by itself once the 50 ms have passed. Without a duration the
  // command is an error.
  ASSERT_EQ(sim_->execute("fault cts-off 50"), "ok");
  EXPECT_TRUE(device_->wait_cts(Level::High));
  EXPECT_TRUE(device_->wait_cts(Level::Low));
  EXPECT_TRUE(sim_->execute("fault cts-off").starts_with("error"));
}

TEST_F(CoprocCore, SilenceStopsAnswersAndFinallyHoldsTheDeviceOff) {
  bring_up();
  ASSERT_EQ(sim_->execute("fault silence"), "ok");
  open(0);  // not answered with the switch position
  // Under silence, received frames are kept and not answered. RTS stays Low until the fourth frame
  // arrives.
  for (int i = 0; i < 2; ++i) send(frame_encode_meta(MetaType::Heartbeat, 0));  // 3 KiB with the open
  EXPECT_EQ(device_->cts_history().back(), Level::Low) << "RTS fell before the receive buffer was full";
  send(frame_encode_meta(MetaType::Heartbeat, 0));
  EXPECT_TRUE(device_->wait_cts(Level::High));
  EXPECT_TRUE(sim_->execute("click ok").starts_with("error"));
  EXPECT_EQ(device_->pending(), 0u);
}

TEST_F(CoprocCore, DeviceRtsHoldsTheSimulatorsFrames) {
  bring_up();
  // While the device's RTS is High, the switch report caused by the open is held back. It goes out
  // as soon as RTS returns to Low.
  sim_->on_device_rts(Level::High);
  open(0);
  sim_->on_device_rts(Level::Low);
  Frame frame;
  const FrameView view = device_->take_frame_on(0, &frame);
  EXPECT_EQ(view.size, 4);
}

TEST_F(CoprocCore, HeartbeatsFlowWhileTheLinkIsUp) {
  Options options;
  options.heartbeat_ms = 10;
  start(options);
  bring_up();
  for (int i = 0; i < 2; ++i) {
    // The view points into the frame, which must outlive it.
    const Frame frame = device_->take_frame();
    FrameView view;
    ASSERT_EQ(frame_decode(frame, &view), FrameError::None);
    EXPECT_EQ(view.channel, kMetaChannel);
    EXPECT_EQ(view.payload[0], 1);
  }
}

TEST_F(CoprocCore, ResetDropsTheLinkAndStartsOver) {
  bring_up();
  open(0);
  Frame frame;
  device_->take_frame_on(0, &frame);
  // Reset drops the link at once: CTS goes High, controls are refused, and releasing reset runs
  // the whole handshake again.
  sim_->on_reset_line(Level::Low);
  EXPECT_TRUE(device_->wait_cts(Level::High));
  EXPECT_EQ(sim_->link_state(), LinkState::Reset);
  EXPECT_TRUE(sim_->execute("click ok").starts_with("error"));
  device_->clear_events();
  sim_->on_reset_line(Level::Released);
  EXPECT_EQ(handshake(), kRevision);
}

TEST(CoprocConfig, RejectsBadFiles) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[properties]\nk = v\n[other]\n", "line 3: unknown section [other]"},
      {"[properties]\nnovalue\n", "line 2: expected key = value"},
      {"k = v\n", "line 1: entry outside a section"},
      {"[properties]\na = 1\na = 2\n", "line 3: duplicate property a"},
      {"[controls]\nswitch = 7\n", "line 2: switch must be 0 to 4"},
      {"# nothing\n", "line 2: no properties"},
  };
  for (const auto& c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(config_parse(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  Config config;
  std::string error;
  // A value of 129 characters is rejected and one of 128 is accepted.
  EXPECT_FALSE(config_parse("[properties]\nk = " + std::string(129, 'v') + "\n", &config, &error));
  EXPECT_TRUE(config_parse("[properties]\nk = " + std::string(128, 'v') + "\n", &config, &error)) << error;
}

TEST(CoprocConfig, RejectsBadNetworksAndNames) {
  // After two lines of properties.
  const struct {
    int line;
    const char* text;
    const char* error;
  } cases[] = {
      {3, "[network lab]\nsecurity = wpa2\npassphrase = short\n", "a WPA network needs a passphrase of 8 to 63 characters"},
      {3, "[network lab]\nsecurity = open\npassphrase = something\n", "an open network takes no passphrase"},
      {4, "[network lab]\nsecurity = wpa9\n", "security is open, wpa, wpa2, wep, wpa_wpa2_mixed, wpa3 or wpa3_transition"},
      {3, "[network bad\\x4]\n", "a backslash in an SSID starts \\xNN (two hexadecimal digits) or \\\\"},
      {3, "[network 123456789012345678901234567890123]\n", "SSID has 1 to 32 bytes"},
      {5, "[network lab]\nsecurity = open\nrssi = 5\n", "rssi is -127 to 0 (dBm)"},
      {5, "[network lab]\nsecurity = open\n[network lab]\nsecurity = open\n", "a second network with this SSID"},
      {4, "[dns]\nbroker.test = 10.1.2.3:8883 tcp\n", "forwards reach only peers on this machine (127.0.0.0/8)"},
      {4, "[dns]\nbroker.test = 127.0.0.1:8883 sctp\n", "a name maps to an address (a.b.c.d) or to a peer here: 127.0.0.1:PORT tcp|udp [as PORT]"},
      {4, "[dns]\nbro/ker = 10.0.2.2\n", "not a host name: bro/ker"},
      {5, "[dns]\nb.test = 10.0.2.2\nb.test = 127.0.0.1:1 tcp\n", "b.test is already in the name map"},
      {5, "[dns]\nb.test = 127.0.0.1:1 udp as 123\nb.test = 127.0.0.1:2 udp as 123\n", "b.test already forwards udp port 123"},
      {4, "[wifi]\ndhcp = maybe\n", "[wifi] takes dhcp = on|off"},
  };
  for (const auto& c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(config_parse(std::string("[properties]\nk = v\n") + c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, "line " + std::to_string(c.line) + ": " + c.error) << c.text;
  }
  // Raw bytes in an SSID; a file without networks keeps the default one.
  Config config;
  std::string error;
  ASSERT_TRUE(config_parse("[properties]\nk = v\n[network caf\\xc3\\xa9 \\\\ \\xff]\nsecurity = open\n", &config, &error)) << error;
  ASSERT_EQ(config.wifi.networks.size(), 1u);
  EXPECT_EQ(config.wifi.networks[0].ssid, "caf\xc3\xa9 \\ \xff");
  EXPECT_EQ(ssid_escape(config.wifi.networks[0].ssid), "caf\\xc3\\xa9 \\\\ \\xff");
  // A file without networks still yields exactly one default network.
  ASSERT_TRUE(config_parse("[properties]\nk = v\n", &config, &error));
  ASSERT_EQ(config.wifi.networks.size(), 1u);
  EXPECT_EQ(config.wifi.networks[0].ssid, "zuvo-sim");
}

// Name queries come from the device: whatever arrives, the answer stays within the query's bounds or is none.
TEST(CoprocPacket, NameServiceAnswersMalformedQueriesSafely) {
  // Only "a.test" resolves. Any other name gets the unknown-name answer.
  auto lookup = [](std::string_view name, uint32_t* address) {
    *address = 0x0A000264;
    return name == "a.test";
  };
  const std::vector<uint8_t> header = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Builds a one-question query on the fixed header, with the third header byte replaced to vary
  // the flags.
  auto query = [&](std::vector<uint8_t> tail, uint8_t flags_hi = 0x01) {
    std::vector<uint8_t> q = header;
    q[2] = flags_hi;
    q.insert(q.end(), tail.begin(), tail.end());
    return q;
  };
  const std::vector<uint8_t> a_test = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  const struct {
    const char* what;
    std::vector<uint8_t> query;
    int rcode;  // -1: no answer at all
  } cases[] = {
      {"empty", {}, -1},
      {"header cut short", std::vector<uint8_t>(header.begin(), header.begin() + 11), -1},
      {"a response", query(a_test, 0x81), -1},
      {"no question", [&] { auto q = query(a_test); q[5] = 0; return q; }(), -1},
      {"longer than 512 bytes", query(std::vector<uint8_t>(520, 1)), -1},
      {"label past the end", query({5, 'a', 'b'}), 1},
      {"label over 63", query({64, 'a', 0, 0, 1, 0, 1}), 1},
      {"compressed name", query({0xC0, 0x0C, 0, 1, 0, 1}), 1},
      {"no type and class", query({1, 'a', 0}), 1},
      {"another opcode", query(a_test, 0x11), 4},
      {"known name", query(a_test), 0},
      {"unknown name", query({1, 'b', 0, 0, 1, 0, 1}), 3},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> reply;
    const bool answered = packet::dns_answer(c.query, lookup, &reply);
    ASSERT_EQ(answered, c.rcode >= 0) << c.what;
    if (!answered) continue;
    // Every reply keeps the query's ID, sets the response flag, carries the expected rcode, and is
    // at most 16 bytes longer than the query.
    ASSERT_GE(reply.size(), 12u) << c.what;
    EXPECT_LE(reply.size(), c.query.size() + 16) << c.what;
    EXPECT_EQ(reply[0], 0x12) << c.what;
    EXPECT_EQ(reply[2] & 0x80, 0x80) << c.what;
    EXPECT_EQ(reply[3] & 0x0F, c.rcode) << c.what;
  }
}

}  // namespace
}  // namespace coproc
