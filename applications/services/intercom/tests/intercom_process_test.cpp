// The real programs: the link comes up, the properties arrive, and injected faults end the link with the
// right lines while the device keeps running.
#include "process_test_support.h"

namespace {

using processtest::Rig;

TEST(IntercomProcess, LinkComesUpAndThePropertiesArrive) {
    Rig rig;
    rig.start_coproc();
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("OTHER side ready: SlInfo"));
    EXPECT_TRUE(rig.device->wait_for("[SlInfo] \033[0mData ready"));
    EXPECT_TRUE(rig.device->wait_for("THIS side ready: Input"));
    EXPECT_TRUE(rig.device->wait_for("THIS side ready: Cli"));
    // Input, Cli and SlInfo among the channels the device opened (the Wi-Fi service opens its own as well).
    EXPECT_TRUE(processtest::wait_until([&] {
        const std::string status = rig.ctl("status");
        const size_t at = status.find("\"device_open\":\"");
        if(at == std::string::npos) return false;
        const std::string open = "," + status.substr(at + 15, status.find('"', at + 15) - at - 15) + ",";
        return open.find(",0,") != std::string::npos && open.find(",4,") != std::string::npos &&
               open.find(",9,") != std::string::npos;
    }));
    EXPECT_NE(rig.ctl("status").find("\"state\":\"up\""), std::string::npos);
}

struct Fault {
    const char* name;
    const char* before_start; // control command before the device starts, or ""
    const char* after_up; // control command once the link is up, or ""
    std::vector<std::string> lines;
};

class IntercomProcessFault : public ::testing::TestWithParam<Fault> {};

TEST_P(IntercomProcessFault, EndsTheLinkWithItsLogLinesAndTheDeviceKeepsRunning) {
    const Fault& fault = GetParam();
    Rig rig;
    rig.start_coproc();
    if(*fault.before_start) {
        ASSERT_EQ(rig.ctl(fault.before_start), "ok");
    }
    rig.start_device();
    if(*fault.after_up) {
        ASSERT_TRUE(rig.device->wait_for("[SlInfo] \033[0mData ready"));
        ASSERT_EQ(rig.ctl(fault.after_up), "ok");
    }
    for(const auto& line : fault.lines) EXPECT_TRUE(rig.device->wait_for(line)) << line;
    EXPECT_TRUE(rig.device->wait_for("Unrecoverable error encountered. Suspending service..."));
    EXPECT_TRUE(rig.device->running());
}

INSTANTIATE_TEST_SUITE_P(Faults, IntercomProcessFault,
    ::testing::Values(Fault{"BadCheck", "", "fault crc", {"[Intercom] \033[0mchan : 11\r\nsize : 2\r\n", "Corrupt frame received"}},
        Fault{"Size1020", "", "fault size", {"size : 1020", "Corrupt frame received"}},
        Fault{"Garbage", "", "fault garbage 1024", {"Corrupt frame received"}},
        Fault{"FlowControlHeldOff", "", "fault cts-off 8000", {"Other side is not responding"}},
        Fault{"WrongRevision", "fault revision", "",
            {"Handshake failure, possible version mismatch", "Failed to sync with the other side"}},
        Fault{"Silent", "fault silence", "",
            {"No presence signal from the other side", "Failed to sync with the other side"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntercomProcess, ChannelNumberOutOfRangeIsIgnored) {
    Rig rig;
    rig.start_coproc();
    rig.start_device();
    ASSERT_TRUE(rig.device->wait_for("[SlInfo] \033[0mData ready"));
    ASSERT_EQ(rig.ctl("fault channel 200"), "ok");
    EXPECT_TRUE(rig.device->wait_for("Frame for unknown channel 200 dropped"));
    // Still up: a key press gets through.
    ASSERT_EQ(rig.ctl("click start"), "ok");
    EXPECT_TRUE(rig.device->wait_for("key: InputKeyStart type: InputTypeRelease"));
    EXPECT_FALSE(rig.device->contains("Unrecoverable error"));
}

} // namespace
