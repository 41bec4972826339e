// The network interface "WL": lwIP's Ethernet interface whose frames travel on the link's Wi-Fi data channel,
// and the service's entry that runs the Wi-Fi service over it.
#include "wifi_net.h"

#include <cstring>

#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip_glue.h"
#include "wifi_i.h"

#define TAG "WifiSrv"

namespace {

// 14 header bytes plus the MTU fill one link payload.
constexpr uint16_t kMtu = 1005;
constexpr size_t kLinkPayloadMax = 1019;
constexpr size_t kEthernetHeader = 14;
constexpr uint32_t kSendTimeoutMs = 500;
// The USB interface is added first when it comes; a USB service that never starts must not keep Wi-Fi away.
constexpr uint32_t kUsbWaitMs = 10000;
constexpr uint32_t kUsbPollMs = 50;

struct WifiNet {
    struct netif netif;
    Wifi* wifi;
    IntercomChannel* data;
    uint8_t mac[WIFI_BSSID_SIZE];
    bool added;
    uint8_t tx_buffer[kLinkPayloadMax]; // a chained frame made contiguous; used under the core lock
};

WifiNet* net_of(Wifi* wifi) {
    return static_cast<WifiNet*>(wifi->net_context);
}

struct CoreLock {
    CoreLock() {
        LOCK_TCPIP_CORE();
    }
    ~CoreLock() {
        UNLOCK_TCPIP_CORE();
    }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

err_t link_output(struct netif* netif, struct pbuf* p) {
    WifiNet* net = static_cast<WifiNet*>(netif->state);
    if(net->data == nullptr) return ERR_IF;
    // The stack keeps 2 padding bytes before every Ethernet frame; the link carries the frame alone.
    pbuf_remove_header(p, ETH_PAD_SIZE);
    const size_t length = p->tot_len;
    size_t sent = 0;
    if(length <= kLinkPayloadMax) {
        const uint8_t* frame = static_cast<const uint8_t*>(p->payload);
        if(p->len != p->tot_len) {
            pbuf_copy_partial(p, net->tx_buffer, static_cast<u16_t>(length), 0);
            frame = net->tx_buffer;
        }
        sent = intercom_tx(net->data, frame, length, kSendTimeoutMs);
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    if(sent != length) {
        TAVI_LOG_W(TAG, "intercom_tx timeout or incomplete send");
        return ERR_IF;
    }
    return ERR_OK;
}

err_t wl_init(struct netif* netif) {
    WifiNet* net = static_cast<WifiNet*>(netif->state);
    netif->mtu = kMtu;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->output = etharp_output;
    netif->linkoutput = link_output;
    netif->hwaddr_len = WIFI_BSSID_SIZE;
    std::memcpy(netif->hwaddr, net->mac, WIFI_BSSID_SIZE);
    return ERR_OK;
}

// On the link's receive thread: copy the frame into the stack's buffers and hand it on; never waits.
void data_rx(const uint8_t* data, size_t size, void* context) {
    WifiNet* net = static_cast<WifiNet*>(context);
    if(size < kEthernetHeader || size > kLinkPayloadMax) {
        TAVI_LOG_W(TAG, "Frame of %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
    if(p == nullptr) {
        TAVI_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    pbuf_take_at(p, data, static_cast<u16_t>(size), ETH_PAD_SIZE);
    const err_t error = net->netif.input(p, &net->netif);
    if(error != ERR_OK) {
        TAVI_LOG_W(TAG, "netif->input failed with error: %d", error);
        pbuf_free(p);
    }
}

// On the stack's thread: any change of the interface; the service hears of an address DHCP supplied.
void status_changed(struct netif* netif) {
    WifiNet* net = static_cast<WifiNet*>(netif->state);
    if(dhcp_supplied_address(netif)) wifi_net_address_supplied(net->wifi);
}

void wait_for_usb_network(void) {
    uint32_t waited = 0;
    while(!tavi_record_exists("usb_network")) {
        if(waited >= kUsbWaitMs) {
            TAVI_LOG_W(TAG, "No USB network interface after %u ms, Wi-Fi interface added without it",
                static_cast<unsigned>(kUsbWaitMs));
            return;
        }
        tavi_delay_ms(kUsbPollMs);
        waited += kUsbPollMs;
    }
}

void net_init(Wifi* wifi, const uint8_t mac[WIFI_BSSID_SIZE]) {
    if(wifi->net_context != nullptr) return; // the co-processor was initialised again: the interface stays
    wait_for_usb_network();
    WifiNet* net = static_cast<WifiNet*>(tavi_calloc(1, sizeof(WifiNet)));
    net->wifi = wifi;
    std::memcpy(net->mac, mac, WIFI_BSSID_SIZE);
    wifi->net_context = net;
    {
        CoreLock lock;
        netif_add(&net->netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, net, wl_init, lwip_glue_netif_input);
        netif_set_status_callback(&net->netif, status_changed);
        netif_set_default(&net->netif);
        net->added = true;
    }
    net->data = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, data_rx, net);
    wifi->data = net->data;
}

WifiNetUpResult net_up(Wifi* wifi, const WifiIpConfig* config) {
    WifiNet* net = net_of(wifi);
    if(net == nullptr) return WifiNetUpFailed;
    CoreLock lock;
    if(config->mgmt == WifiIpManagementStatic) {
        ip4_addr_t address, mask, gateway;
        std::memcpy(&address.addr, config->ip4.address, 4);
        std::memcpy(&mask.addr, config->ip4.mask, 4);
        std::memcpy(&gateway.addr, config->ip4.gateway, 4);
        netif_set_addr(&net->netif, &address, &mask, &gateway);
    }
    netif_set_link_up(&net->netif);
    netif_set_up(&net->netif);
    if(config->mgmt == WifiIpManagementStatic) return WifiNetUpDone;
    return dhcp_start(&net->netif) == ERR_OK ? WifiNetUpPending : WifiNetUpFailed;
}

void net_disarm(Wifi*) {
    // The service's own flag stops the reports; the interface is taken down right after.
}

bool net_has_address(Wifi* wifi) {
    WifiNet* net = net_of(wifi);
    if(net == nullptr) return false;
    CoreLock lock;
    return netif_is_up(&net->netif) && !ip4_addr_isany_val(*netif_ip4_addr(&net->netif));
}

void net_down(Wifi* wifi) {
    WifiNet* net = net_of(wifi);
    if(net == nullptr) return;
    CoreLock lock;
    dhcp_release_and_stop(&net->netif);
    netif_set_down(&net->netif);
    netif_set_link_down(&net->netif);
    netif_set_addr(&net->netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
}

void net_get_ip_config(Wifi* wifi, WifiIpConfig* config) {
    std::memset(config, 0, sizeof(*config));
    config->type = WifiIpTypeV4;
    WifiNet* net = net_of(wifi);
    if(net == nullptr) return;
    CoreLock lock;
    config->mgmt = dhcp_supplied_address(&net->netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    std::memcpy(config->ip4.address, &netif_ip4_addr(&net->netif)->addr, 4);
    std::memcpy(config->ip4.mask, &netif_ip4_netmask(&net->netif)->addr, 4);
    std::memcpy(config->ip4.gateway, &netif_ip4_gw(&net->netif)->addr, 4);
}

} // namespace

const WifiNetOps wifi_net_ops = {
    net_init,
    net_up,
    net_disarm,
    net_has_address,
    net_down,
    net_get_ip_config,
};

extern "C" int32_t wifi_srv(void*) {
    // The stack is up once this record exists.
    tavi_record_open("network");
    return wifi_srv_run(&wifi_net_ops, &wifi_timeouts_default);
}
