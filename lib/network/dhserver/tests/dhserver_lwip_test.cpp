// The DHCP server on the stack: it hears only the USB interface, and its broadcast replies leave through that
// interface even when another one is the default.
#include <gtest/gtest.h>

#include <string>

#include "dhserver.h"
#include "lwip/tcpip.h"
#include "lwip_test_support.h"

namespace {

const lwiptest::MacAddress kWifiMac = {0x02, 0x11, 0, 0, 0, 0x01};
const lwiptest::MacAddress kUsbMac = {0x02, 0x22, 0, 0, 0, 0x01};
const lwiptest::MacAddress kComputer = {0x02, 0x33, 0, 0, 0, 0x07};
const lwiptest::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::string discover() {
    std::string d(240, '\0');
    d[0] = 1;
    d[1] = 1;
    d[2] = 6;
    for(int i = 0; i < 6; i++) d[28 + i] = static_cast<char>(kComputer[i]);
    d[236] = 99;
    d[237] = static_cast<char>(130);
    d[238] = 83;
    d[239] = 99;
    d += std::string("\x35\x01\x01\xff", 4);
    return d;
}

// A sent frame that is a DHCP OFFER to 255.255.255.255 port 68 from the given address.
bool is_offer(const lwiptest::Frame& f, const std::string& from) {
    if(f.size() < 42 + 243 || f[12] != 0x08 || f[13] != 0x00) return false;
    const std::string source = std::to_string(f[26]) + "." + std::to_string(f[27]) + "." + std::to_string(f[28]) +
                               "." + std::to_string(f[29]);
    const bool to_broadcast = f[30] == 255 && f[31] == 255 && f[32] == 255 && f[33] == 255;
    return source == from && to_broadcast && f[36] == 0 && f[37] == 68 && f[42] == 2 && f[42 + 242] == 2;
}

// The next frame the interface sent from UDP port 67 (ARP and IGMP traffic is passed over); empty if none came.
lwiptest::Frame take_dhcp(lwiptest::FakeEthernet& e, uint32_t limit_ms) {
    for(;;) {
        lwiptest::Frame f = e.take_sent(limit_ms);
        if(f.empty()) return f;
        if(f.size() > 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f[34] == 0 && f[35] == 67) return f;
    }
}

TEST(DhcpServerOnStack, AnswersOnTheUsbInterfaceOnlyWhateverTheDefault) {
    lwiptest::start_stack();
    lwiptest::FakeEthernet wifi(kWifiMac, "192.168.1.10", "255.255.255.0");
    lwiptest::FakeEthernet usb(kUsbMac, "10.0.4.20", "255.255.255.0");
    dhcp_entry_t entries[3] = {};
    for(int i = 0; i < 3; i++) {
        entries[i].addr[0] = 10;
        entries[i].addr[2] = 4;
        entries[i].addr[3] = static_cast<uint8_t>(21 + i);
        entries[i].lease = 86400;
    }
    dhcp_config_t config = {};
    config.netif = usb.netif();
    config.port = 67;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = entries;
    LOCK_TCPIP_CORE();
    netif_set_default(wifi.netif());
    ASSERT_EQ(dhserv_init(&config), ERR_OK);
    UNLOCK_TCPIP_CORE();

    ASSERT_EQ(usb.receive(lwiptest::udp_frame(kBroadcast, kComputer, "0.0.0.0", "255.255.255.255", 68, 67, discover())),
              ERR_OK);
    const lwiptest::Frame reply = take_dhcp(usb, 10000);
    EXPECT_TRUE(is_offer(reply, "10.0.4.20"));
    EXPECT_TRUE(take_dhcp(wifi, 200).empty());

    // A computer on Wi-Fi is not served.
    ASSERT_EQ(wifi.receive(lwiptest::udp_frame(kBroadcast, kComputer, "0.0.0.0", "255.255.255.255", 68, 67, discover())),
              ERR_OK);
    EXPECT_TRUE(take_dhcp(wifi, 500).empty());
    EXPECT_TRUE(take_dhcp(usb, 200).empty());

    LOCK_TCPIP_CORE();
    dhserv_free();
    netif_set_default(nullptr);
    UNLOCK_TCPIP_CORE();
}

} // namespace
