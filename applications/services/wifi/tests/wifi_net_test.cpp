// The interface "WL" on the real stack: frames over the link's data channel in both directions, the stack's
// padding never on the line, loopback sources refused, the interface following the service's state.
#include "link_test_support.h"

#include <sdcard_host.h>
#include <storage.h>
#include <toolbox/json_hooks.h>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "lwip_test_support.h"
#include "wifi_fake_coproc.h"
#include "wifi_net.h"

namespace {

using linktest::Peer;
using wifitest::FakeCoproc;

const lwiptest::MacAddress kPeerMac = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const lwiptest::MacAddress kDeviceMac = {0x02, 0x5a, 0x56, 0x00, 0x00, 0x01};

class WifiNetTest : public linktest::LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        if(!linktest::is_child()) return;
        lwiptest::start_stack();
        json_hooks_init();
        const std::string card_dir = linktest::temp_dir();
        sdcard_set_default(sdcard_alloc(card_dir.c_str()));
        zuvotest::start_service<Storage>(storage_srv, "StorageSrv", 16384, RECORD_STORAGE, "storage");
        static int usb_network = 0;
        tavi_record_create("usb_network", &usb_network);
        Peer& peer = Peer::start(socket_, Peer::Mode::Raw);
        coproc_ = new FakeCoproc(peer);
        linktest::start_service("IntercomSrv", "intercom", intercom_srv);
        zuvotest::start_thread(
            [](void*) -> int32_t { return wifi_srv_run(&wifi_net_ops, &wifi_timeouts_default); }, "WifiSrv", 4096,
            "wifi");
        wifi_ = static_cast<Wifi*>(tavi_record_open(RECORD_WIFI));
    }

    WifiStatus connect_static() {
        WifiCredentials credentials = {};
        std::strcpy(credentials.ssid, "Lab");
        WifiIpConfig config = {};
        config.mgmt = WifiIpManagementStatic;
        const uint8_t address[4] = {10, 0, 2, 15}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 0, 2, 2};
        std::memcpy(config.ip4.address, address, 4);
        std::memcpy(config.ip4.mask, mask, 4);
        std::memcpy(config.ip4.gateway, gateway, 4);
        WifiStatus status = WifiStatusMax;
        linktest::on_thread([&] { status = wifi_connect(wifi_, &credentials, &config); });
        return status;
    }

    // The device's frames on the data channel of this Ethernet type, once there are at least count.
    std::vector<std::vector<uint8_t>> frames_of_type(uint16_t type, size_t count) {
        std::vector<std::vector<uint8_t>> out;
        linktest::wait_until([&] {
            out.clear();
            for(const auto& f : coproc_->data_frames()) {
                if(f.size() >= 14 && ((f[12] << 8) | f[13]) == type) out.push_back(f);
            }
            return out.size() >= count;
        });
        return out;
    }

    bool wl_is_up() {
        bool up = false;
        linktest::on_thread([&] {
            LOCK_TCPIP_CORE();
            struct netif* wl = netif_default;
            up = wl != nullptr && wl->name[0] == 'W' && wl->name[1] == 'L' && netif_is_up(wl);
            UNLOCK_TCPIP_CORE();
        });
        return up;
    }

    FakeCoproc* coproc_ = nullptr;
    Wifi* wifi_ = nullptr;
};

TEST_F(WifiNetTest, FramesTravelOnTheDataChannelWithoutThePadding) {
    LINK_TEST_IN_OWN_PROCESS();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    ASSERT_EQ(connect_static(), WifiStatusOk);
    EXPECT_TRUE(wl_is_up());

    coproc_->send(lwiptest::arp_request(kPeerMac, "10.0.2.2", "10.0.2.15"), IntercomChannelIdWifiData);
    // The interface announced itself (a broadcast) when it came up; the reply is addressed to the peer.
    std::vector<uint8_t> reply;
    ASSERT_TRUE(linktest::wait_until([&] {
        for(const auto& f : frames_of_type(0x0806, 1)) {
            if(f.size() >= 22 && f[21] == 2) reply = f;
        }
        return !reply.empty();
    }));
    // Destination first: the stack's two padding bytes stay on this side.
    EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), reply.begin()));
    EXPECT_TRUE(std::equal(kDeviceMac.begin(), kDeviceMac.end(), reply.begin() + 6));

    // A datagram to a closed port is answered with an ICMP error; one that claims a loopback source is not.
    coproc_->send(lwiptest::udp_frame(kDeviceMac, kPeerMac, "127.0.0.2", "10.0.2.15", 5000, 9, "spoofed"),
        IntercomChannelIdWifiData);
    coproc_->send(lwiptest::udp_frame(kDeviceMac, kPeerMac, "10.0.2.2", "10.0.2.15", 5000, 9, std::string(900, 'x')),
        IntercomChannelIdWifiData);
    const auto icmp = frames_of_type(0x0800, 1);
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0][14 + 9], 1); // ICMP
    EXPECT_EQ(icmp[0][14 + 16], 10); // to 10.0.2.2, never to the forged 127.0.0.2
    for(const auto& f : coproc_->data_frames()) EXPECT_LE(f.size(), 1019u);

    WifiStatus status = WifiStatusMax;
    linktest::on_thread([&] { status = wifi_disconnect(wifi_); });
    EXPECT_EQ(status, WifiStatusOk);
    EXPECT_FALSE(wl_is_up());
}

TEST_F(WifiNetTest, LinkLossTakesTheInterfaceDownAndRecoveryBringsItBack) {
    LINK_TEST_IN_OWN_PROCESS();
    ASSERT_TRUE(log().wait_for("No SSID specified"));
    ASSERT_EQ(connect_static(), WifiStatusOk);
    coproc_->send(FakeCoproc::report(WifiBackendStateReconnecting, -80, 1));
    ASSERT_TRUE(log().wait_for("trying to reconnect"));
    EXPECT_FALSE(wl_is_up());
    coproc_->send(FakeCoproc::report(WifiBackendStateConnected, -60, 1));
    ASSERT_TRUE(log().wait_for("Reconnected to"));
    EXPECT_TRUE(linktest::wait_until([&] { return wl_is_up(); }));
    WifiInfo info{};
    linktest::on_thread([&] { wifi_get_info(wifi_, &info); });
    EXPECT_EQ(info.state, WifiStateConnected);
    EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(info.ip_config.ip4.address[3], 15);
}

} // namespace

int main(int argc, char** argv) {
    return linktest::main(argc, argv);
}
