// The real zuvo-coproc process, reached the way the device reaches it: through the host serial port on its
// socket, and through its control socket and client script.
#include "coproc_process.h"

namespace coproc {
namespace {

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
