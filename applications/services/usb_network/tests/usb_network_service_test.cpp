// The usb_srv service in a test process: its interface "EX" as the settings make it, and a computer plugged in
// from the same process that gets its lease through the whole path (USB stack, frame glue, interface, DHCP
// server) and reaches the throughput server.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lwip/ip4_addr.h"
#include "lwip/tcpip.h"
#include "lwip_test_support.h"
#include "tavi_hal_usb_host.h"
#include "test_support/temp_dir.h"
#include "toolbox/tests/storage_fixture.h"
#include "usb_host_dhcp.h"
#include "usb_host_link.h"
#include "usb_network_i.h"

namespace {

// One service per process (it runs for ever, as on the device): started once with settings that move the
// device to 10.0.7.22.
struct Service {
    UsbNetwork* usb = nullptr;
    std::string socket;

    static Service& get() {
        static Service* s = new Service();
        return *s;
    }

private:
    Service() {
        lwiptest::start_stack(); // before storage: it sets the core up afresh
        auto& storage = storagetest::StorageService::get();
        const auto path = storage.ext("data/settings/usb_network_settings.json");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << R"({"hostname":"desk-3","ip":"10.0.7.22","netmask":"255.255.255.0"})";
        static const std::string dir = zuvotest::make_temp_dir("/tmp/zuvo-usb-srv-");
        socket = dir + "/usb.sock";
        tavi_hal_usb_host_set_socket(socket.c_str());
        static int network = 0;
        tavi_record_create("network", &network);
        usb = zuvotest::start_service<UsbNetwork>(usb_srv, "USBSrv", 8192, RECORD_USB_NETWORK, "usb_srv");
    }
};

uint32_t addr(const char* dotted) {
    return lwiptest::ip4(dotted).addr;
}

TEST(UsbNetworkService, InterfaceExFollowsTheSettings) {
    UsbNetwork* usb = Service::get().usb;
    struct netif* netif = usb->handle.load();
    ASSERT_NE(netif, nullptr);
    LOCK_TCPIP_CORE();
    EXPECT_EQ(std::string(netif->name, 2), "EX");
    EXPECT_EQ(netif->mtu, 1500); // the IP packet; 1514 is the whole frame
    EXPECT_EQ(netif_ip4_addr(netif)->addr, addr("10.0.7.22"));
    EXPECT_EQ(netif_ip4_netmask(netif)->addr, addr("255.255.255.0"));
    EXPECT_EQ(netif_ip4_gw(netif)->addr, 0u);
    EXPECT_TRUE(netif_is_up(netif) && netif_is_link_up(netif));
    EXPECT_EQ(netif->hwaddr_len, 6);
    uint8_t announced[6];
    tavi_hal_version_get_usb_mac(announced);
    EXPECT_EQ(std::memcmp(netif->hwaddr, announced, 5), 0);
    EXPECT_EQ(netif->hwaddr[5], announced[5] ^ 1);
    UNLOCK_TCPIP_CORE();
    for(const char* lease : {"10.0.7.23", "10.0.7.24", "10.0.7.25"}) EXPECT_TRUE(usb_network_is_dhcp_addr(usb, addr(lease))) << lease;
    for(const char* other : {"10.0.7.22", "10.0.7.26", "10.0.7.21", "127.0.0.1"}) EXPECT_FALSE(usb_network_is_dhcp_addr(usb, addr(other))) << other;
}

TEST(UsbNetworkService, PluggedComputerGetsALeaseThroughTheWholePath) {
    Service& service = Service::get();
    usbhost::Link link(service.socket);
    std::string error;
    ASSERT_TRUE(link.plug(30000, &error)) << error;
    ASSERT_TRUE(link.reset(true, &error)) << error;
    usbhost::Enumeration e;
    ASSERT_TRUE(link.enumerate(&e, &error)) << error;
    EXPECT_EQ(e.landing_page, "http://desk-3.local");
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x42};
    usbhost::Lease lease;
    ASSERT_TRUE(usbhost::dhcp_obtain(link, mac, 30000, &lease, &error)) << error;
    EXPECT_EQ(usbhost::dotted(lease.address), "10.0.7.23");
    EXPECT_EQ(usbhost::dotted(lease.server), "10.0.7.22");
    EXPECT_EQ(lease.seconds, 86400u);
    EXPECT_EQ(lease.domain, "usb");
    link.unplug();
}

} // namespace
