// The USB path with real network tools: zuvo-usb-host bridges the adapter to a TAP device in a network
// namespace of its own, where busybox udhcpc, dig, curl and iperf talk to the device. Needs root (CI is root);
// skipped with a message elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "usb_test_support.h"

namespace {

using usbtest::run;
using usbtest::UsbRig;
using processtest::Process;

constexpr int kLimitMs = 60000;

class UsbNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if(geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces and TAP devices); CI runs it as root";
        if(access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        if(run("command -v ip && command -v busybox") != 0) GTEST_SKIP() << "ip or busybox missing (scripts/setup)";
        ns_ = "zuvo-usb-" + std::to_string(getpid());
        std::string out;
        ASSERT_EQ(run("ip netns add " + ns_, &out), 0) << out;
        made_ = true;
        run(in_ns("ip link set lo up"));
        rig_.start_device();
        rig_.start_host({"--tap", "usb0"}, {"/usr/bin/env", "ip", "netns", "exec", ns_});
        ASSERT_TRUE(rig_.host->wait_for("bridging to TAP device usb0", kLimitMs));
        script_ = rig_.dir + "/udhcpc.sh";
        log_ = rig_.dir + "/udhcpc.log";
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "echo \"$1 ip=$ip subnet=$subnet lease=$lease domain=$domain router=$router "
                                  "dns=$dns serverid=$serverid\" >> "
                               << log_
                               << "\n"
                                  "case \"$1\" in bound|renew) ip addr replace $ip/24 dev $interface ;; "
                                  "deconfig) ip addr flush dev $interface ;; esac\n";
        chmod(script_.c_str(), 0755);
    }

    void TearDown() override {
        if(made_) run("ip netns del " + ns_);
    }

    std::string in_ns(const std::string& command) const {
        return "ip netns exec " + ns_ + " " + command;
    }

    // One DHCP exchange of udhcpc on usb0 with the interface's current hardware address; the script's lines.
    std::string udhcpc_once(int* code) {
        std::remove(log_.c_str());
        std::string out;
        *code = run(in_ns("busybox udhcpc -i usb0 -n -q -f -t 3 -T 2 -s " + script_), &out);
        return read_log() + out;
    }

    std::string read_log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void set_mac(int n) {
        run(in_ns("ip link set usb0 down"));
        run(in_ns("ip link set usb0 address 02:00:00:00:00:0" + std::to_string(n)));
        run(in_ns("ip link set usb0 up"));
    }

    UsbRig rig_;
    std::string ns_;
    bool made_ = false;
    std::string script_;
    std::string log_;
};

TEST_F(UsbNamespace, UdhcpcGetsTheFirstLeaseWithSubnetAndDomainButNoRouterOrDns) {
    int code = -1;
    const std::string log = udhcpc_once(&code);
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find("bound ip=10.0.4.21 subnet=255.255.255.0 lease=86400 domain=usb router= dns= serverid=10.0.4.20"),
        std::string::npos)
        << log;
}

TEST_F(UsbNamespace, FourthComputerGetsNoOffer) {
    const char* expected[] = {"ip=10.0.4.21", "ip=10.0.4.22", "ip=10.0.4.23"};
    for(int i = 0; i < 3; i++) {
        set_mac(i + 1);
        int code = -1;
        const std::string log = udhcpc_once(&code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_NE(log.find(std::string("bound ") + expected[i]), std::string::npos) << log;
    }
    set_mac(4);
    int code = -1;
    const std::string log = udhcpc_once(&code);
    EXPECT_NE(code, 0) << log;
    EXPECT_EQ(log.find("bound"), std::string::npos) << log;
}

TEST_F(UsbNamespace, RenewalIsAnswered) {
    // udhcpc stays after binding; SIGUSR1 makes it renew with a unicast REQUEST naming its address in ciaddr.
    std::remove(log_.c_str());
    UsbRig& rig = rig_;
    const std::string pidfile = rig.dir + "/udhcpc.pid";
    Process client({"/usr/bin/env", "ip", "netns", "exec", ns_, "busybox", "udhcpc", "-i", "usb0", "-f", "-t", "3",
        "-T", "2", "-p", pidfile, "-s", script_});
    ASSERT_TRUE(processtest::wait_until([&] { return read_log().find("bound ip=10.0.4.21") != std::string::npos; },
        kLimitMs))
        << read_log() << client.output() << rig.device->output();
    std::string pid;
    ASSERT_EQ(run("cat " + pidfile, &pid), 0) << pid;
    run("kill -USR1 " + pid);
    EXPECT_TRUE(processtest::wait_until([&] { return read_log().find("renew ip=10.0.4.21") != std::string::npos; },
        kLimitMs))
        << read_log() << client.output();
    client.stop();
}

TEST_F(UsbNamespace, HostNameResolvesOverMdnsAndHttpAnswersOnUsb) {
    int code = -1;
    const std::string log = udhcpc_once(&code);
    ASSERT_EQ(code, 0) << log;
    std::string out;
    // The first question may go while the device still asks who 10.0.4.21 is; dig tries again.
    EXPECT_EQ(run(in_ns("dig +short +time=3 +tries=3 -p 5353 @10.0.4.20 zuvo.local"), &out), 0) << out;
    EXPECT_TRUE(out.size() >= 10 && out.compare(out.size() - 10, 10, "10.0.4.20\n") == 0) << out;
    // The same question sent to the mDNS group (a one-shot query: the answer comes back to the asker).
    run(in_ns("ip route add 224.0.0.0/4 dev usb0"));
    const std::string query =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('10.0.4.21'))\n"
        "s.settimeout(3)\n"
        "q=struct.pack('>HHHHHH',7,0,1,0,0,0)+b'\\x04zuvo\\x05local\\x00'+struct.pack('>HH',1,1)\n"
        "for _ in range(5):\n"
        "  s.sendto(q,('224.0.0.251',5353))\n"
        "  try:\n"
        "    d,a=s.recvfrom(1500)\n"
        "    print(a[0],socket.inet_ntoa(d[-4:]));break\n"
        "  except socket.timeout: pass\n";
    std::ofstream(rig_.dir + "/mdns.py") << query;
    EXPECT_EQ(run(in_ns("python3 " + rig_.dir + "/mdns.py"), &out), 0) << out;
    EXPECT_EQ(out, "10.0.4.20 10.0.4.20\n");
    EXPECT_EQ(run(in_ns("curl -sS -m 30 -o /dev/null -w '%{http_code}' http://10.0.4.20/"), &out), 0) << out;
    EXPECT_EQ(out, "200");
}

// TCP throughput to the device's iperf server over the TAP and the USB link, printed against the bus's nominal
// 480 Mbit/s (not asserted).
TEST_F(UsbNamespace, ThroughputToTheIperfServerIsPrinted) {
    if(run("command -v iperf") != 0) GTEST_SKIP() << "iperf (version 2) is not installed";
    int code = -1;
    const std::string log = udhcpc_once(&code);
    ASSERT_EQ(code, 0) << log;
    std::string out;
    ASSERT_EQ(run(in_ns("iperf -c 10.0.4.20 -t 3 -y C"), &out), 0) << out;
    const size_t comma = out.find_last_of(',');
    ASSERT_NE(comma, std::string::npos) << out;
    const double bits = std::stod(out.substr(comma + 1));
    std::printf("USB path (TAP) TCP to the device: %.1f Mbit/s, %.3f of the bus's 480 Mbit/s\n", bits / 1e6,
        bits / 480e6);
}

} // namespace
