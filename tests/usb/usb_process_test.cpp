// The USB path as a user has it: zuvo-usb-host plugged into zuvo-device, bridged to its own slirp, with the
// device's ports forwarded to 127.0.0.1. Needs no privileges.
#include <gtest/gtest.h>

#include <string>

#include "usb_test_support.h"

namespace {

using usbtest::UsbRig;

// Bound for waits that cover starting both programs, enumeration and a DHCP exchange over the
// emulated link.
constexpr int kLimitMs = 60000;

// Each port is picked once, when a Ports is built, so options() hands the computer the same
// numbers the test later dials.
struct Ports {
    int http = usbtest::free_port();
    int telnet = usbtest::free_port();
    int iperf = usbtest::free_port();
    // HTTP and telnet have their own flags, while iperf goes through a generic forward to the
    // device's port 5001: an iperf port of 40000 gives "40000:5001".
    std::vector<std::string> options() const {
        return {"--http-port", std::to_string(http), "--telnet-port", std::to_string(telnet), "--forward",
            std::to_string(iperf) + ":5001"};
    }
};

TEST(UsbComputer, EnumeratesTheAdapterAndGetsTheFirstLease) {
    UsbRig rig;
    Ports ports;
    rig.start_device();
    rig.start_host(ports.options());
    // contains only searches output already seen, so the checks below rely on their lines having
    // been printed by the time the lease line appears.
    ASSERT_TRUE(rig.host->wait_for("lease 10.0.4.21 from the device at 10.0.4.20", kLimitMs));
    EXPECT_TRUE(rig.host->contains("plugged in at high speed: 5a55:0101 \"Zuvo Labs\" \"ZUVO Zur USB Ethernet\""));
    EXPECT_TRUE(rig.host->contains("http://zuvo.local"));
    // The escape sequence after the device's log tag is part of its output and must match exactly.
    EXPECT_TRUE(rig.device->wait_for("[tUSB] \033[0mNCM data interface up"));
    const std::string status = rig.ctl("status");
    EXPECT_NE(status.find("ok plugged speed=high suspended=no link=up"), std::string::npos) << status;
}

TEST(UsbComputer, ForwardedHttpPortReachesTheDeviceOverUsb) {
    UsbRig rig;
    Ports ports;
    rig.start_device();
    rig.start_host(ports.options());
    // Waiting for the forward's line before curl runs keeps curl from dialling a port that nobody
    // listens on yet.
    ASSERT_TRUE(rig.host->wait_for("127.0.0.1:" + std::to_string(ports.http) + " -> device 10.0.4.20:80", kLimitMs));
    std::string reply;
    // -o /dev/null drops the body and -w prints only the status code, so a working path leaves
    // exactly "200" in reply.
    const int code = usbtest::run("curl -sS -m 30 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                  std::to_string(ports.http) + "/", &reply);
    EXPECT_EQ(code, 0) << reply;
    EXPECT_EQ(reply, "200");
}

TEST(UsbComputer, SuspendResumeUnplugAndPlugThroughTheControlSocket) {
    UsbRig rig;
    Ports ports;
    rig.start_device();
    rig.start_host(ports.options());
    ASSERT_TRUE(rig.host->wait_for("lease 10.0.4.21", kLimitMs));

    EXPECT_NE(rig.ctl("suspend").find("suspended=yes"), std::string::npos);
    EXPECT_TRUE(rig.device->wait_for("USBD suspend"));
    EXPECT_NE(rig.ctl("resume").find("suspended=no"), std::string::npos);
    EXPECT_TRUE(rig.device->wait_for("USBD resume"));

    EXPECT_EQ(rig.ctl("unplug"), "ok unplugged");
    EXPECT_TRUE(rig.device->wait_for("USBD unplugged"));
    // Plugged in again, the computer keeps its lease (same hardware address) and the device answers.
    const std::string plugged = rig.ctl("plug");
    EXPECT_NE(plugged.find("ok plugged speed=high"), std::string::npos) << plugged;
    EXPECT_NE(plugged.find("lease=10.0.4.21"), std::string::npos) << plugged;
    std::string reply;
    EXPECT_EQ(usbtest::run("curl -sS -m 30 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                               std::to_string(ports.http) + "/", &reply), 0) << reply;
    // rfind with position 0 is a starts-with test: an unknown command must be answered with a line
    // that begins with "error".
    EXPECT_EQ(rig.ctl("nonsense").rfind("error", 0), 0u);
}

TEST(UsbComputer, ComputerEnumeratesAgainWhenTheDeviceRestarts) {
    UsbRig rig;
    Ports ports;
    rig.start_device();
    rig.start_host(ports.options());
    ASSERT_TRUE(rig.host->wait_for("lease 10.0.4.21", kLimitMs));
    rig.device->expect_clean_end();
    // The computer has to notice the device is gone before a new device starts on the same state
    // directory.
    ASSERT_TRUE(rig.host->wait_for("the device went away"));
    rig.start_device();
    ASSERT_TRUE(processtest::wait_until([&] {
        const std::string out = rig.host->output();
        // The first and last positions differ only when the lease line appears at least twice,
        // once before the restart and once after it.
        return out.find("lease 10.0.4.21") != out.rfind("lease 10.0.4.21");
    }, kLimitMs));
    std::string reply;
    EXPECT_EQ(usbtest::run("curl -sS -m 30 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                               std::to_string(ports.http) + "/", &reply), 0) << reply;
}

TEST(UsbComputer, FullSpeedIsSelectable) {
    UsbRig rig;
    Ports ports;
    rig.start_device();
    std::vector<std::string> options = ports.options();
    options.push_back("--full-speed");
    rig.start_host(options);
    ASSERT_TRUE(rig.host->wait_for("lease 10.0.4.21", kLimitMs));
    EXPECT_TRUE(rig.host->contains("plugged in at full speed"));
    EXPECT_TRUE(rig.device->contains("USBD bus reset, full speed"));
}

// Throughput of TCP from the computer to the device's iperf server through slirp and the USB link, printed
// against the bus's nominal 480 Mbit/s (not asserted).
TEST(UsbComputer, ThroughputToTheIperfServerIsPrinted) {
    if(usbtest::run("command -v iperf") != 0) GTEST_SKIP() << "iperf (version 2) is not installed";
    UsbRig rig;
    Ports ports;
    rig.start_device();
    rig.start_host(ports.options());
    ASSERT_TRUE(rig.host->wait_for("lease 10.0.4.21", kLimitMs));
    std::string out;
    // With -y C iperf prints a CSV line whose last field is bits per second.
    ASSERT_EQ(usbtest::run("iperf -c 127.0.0.1 -p " + std::to_string(ports.iperf) + " -t 3 -y C", &out), 0) << out;
    const size_t comma = out.find_last_of(',');
    ASSERT_NE(comma, std::string::npos) << out;
    // A last field of 240000000 prints 240.0 Mbit/s and 0.500 of the bus.
    const double bits = std::stod(out.substr(comma + 1));
    std::printf("USB path (slirp) TCP to the device: %.1f Mbit/s, %.3f of the bus's 480 Mbit/s\n", bits / 1e6,
        bits / 480e6);
}

} // namespace
