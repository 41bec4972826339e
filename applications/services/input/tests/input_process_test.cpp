// The real programs: keys clicked through the simulator's control socket reach the device as input events.
#include "process_test_support.h"

namespace {

using processtest::Rig;

TEST(InputProcess, ControlsReachTheDeviceAsInputEvents) {
    Rig rig;
    rig.start_coproc();
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("THIS side ready: Input"));
    // The simulator reports the switch as soon as the channel is open (its default position is off).
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyOff type: InputTypePress"));

    ASSERT_EQ(rig.ctl("click ok"), "ok");
    for(const char* type : {"InputTypePress", "InputTypeShort", "InputTypeRelease"}) {
        EXPECT_TRUE(rig.device->wait_for(std::string("key: InputKeyOk type: ") + type)) << type;
    }
    ASSERT_EQ(rig.ctl("switch settings"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeySettings type: InputTypePress"));
    ASSERT_EQ(rig.ctl("encoder 1"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyUp type: InputTypeRelease"));
    ASSERT_EQ(rig.ctl("hold back 700"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyBack type: InputTypeLong"));
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyBack type: InputTypeRepeat"));
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyBack type: InputTypeRelease"));
    EXPECT_FALSE(rig.device->contains("key: InputKeyBack type: InputTypeShort"));
}

TEST(InputProcess, SwitchPositionOutOfRangeIsIgnored) {
    Rig rig;
    rig.start_coproc();
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("key: InputKeyOff type: InputTypeRelease"));
    ASSERT_EQ(rig.ctl("send 0 hex 01000500"), "ok 1 frames");
    EXPECT_TRUE(rig.device->wait_for("Report of switch position 5 ignored"));
    ASSERT_EQ(rig.ctl("click ok"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyOk type: InputTypeRelease"));
}

} // namespace
