// The usb_srv service: reads the settings, sets up the interface "EX" with its DHCP server, mDNS name and
// throughput server in the stack's core thread, then runs the USB device stack for ever. The frame glue joins
// the NCM function to the interface in both directions.
#include "usb_network_i.h"

#include <string.h>

#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip_glue.h"
#include "storage.h"
#include "tavi/core/core.h"
#include "tavi/port/tavi_hal_usb.h"
#include "usb_device/usb_device.h"

#define TAG "UsbNet"
#define TAG_STACK "tUSB"

namespace {

constexpr uint16_t kMtu = 1500; // the IP packet; the Ethernet header comes on top (1514 bytes a frame)
constexpr uint32_t kDhcpRetryMs = 100;
constexpr unsigned kSetupWaitMs = 10000;
constexpr uint32_t kMdnsTtl = 3600;

struct SetupRequest {
    UsbNetwork* usb;
    TaviSemaphore* done;
};

uint32_t quad(const uint8_t a[4]) {
    uint32_t value;
    memcpy(&value, a, 4); // network order, as the stack keeps addresses
    return value;
}

err_t netif_init(struct netif* netif) {
    UsbNetwork* usb = static_cast<UsbNetwork*>(netif->state);
    netif->mtu = kMtu;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, usb->mac, 6);
    netif->hwaddr[5] ^= 0x01; // the two ends of the link must differ
    netif->output = etharp_output;
    netif->linkoutput = usb_network_link_output;
    netif->state = nullptr;
    return ERR_OK;
}

void mdns_txt(struct mdns_service* service, void* context) {
    (void)context;
    static const char kTxt[] = "path=/";
    if(mdns_resp_add_service_txtitem(service, kTxt, sizeof(kTxt) - 1) != ERR_OK) {
        TAVI_LOG_E(TAG, "mdns add service txt failed");
    }
}

void dhcp_start_retrying(void* context);

void dhcp_start(UsbNetwork* usb) {
    const int err = dhserv_init(&usb->dhcp_config);
    if(err != ERR_OK) {
        TAVI_LOG_W(TAG, "DHCP server not bound (%d), trying again", err);
        sys_timeout(kDhcpRetryMs, dhcp_start_retrying, usb);
    }
}

void dhcp_start_retrying(void* context) {
    dhcp_start(static_cast<UsbNetwork*>(context));
}

// Only one responder exists in the stack; this interface is the only one it serves.
void mdns_start(UsbNetwork* usb, struct netif* netif) {
    static bool initialised = false;
    if(!initialised) {
        mdns_resp_init();
        initialised = true;
    }
    if(mdns_resp_add_netif(netif, usb->settings.hostname, kMdnsTtl) != ERR_OK) {
        TAVI_LOG_E(TAG, "mdns add netif failed");
        return;
    }
    if(mdns_resp_add_service(netif, "httpd", "_http", DNSSD_PROTO_TCP, 80, kMdnsTtl, mdns_txt, nullptr) < 0) {
        TAVI_LOG_E(TAG, "mdns add service failed");
    }
    mdns_resp_announce(netif);
}

void netif_setup(void* context) {
    SetupRequest* request = static_cast<SetupRequest*>(context);
    UsbNetwork* usb = request->usb;
    ip4_addr_t address;
    ip4_addr_t mask;
    ip4_addr_t gateway;
    address.addr = quad(usb->settings.ip);
    mask.addr = quad(usb->settings.netmask);
    gateway.addr = 0;
    struct netif* netif = netif_add(&usb->netif, &address, &mask, &gateway, usb, netif_init, lwip_glue_netif_input);
    if(netif == nullptr) {
        TAVI_LOG_E(TAG, "Failed to add the USB interface");
        tavi_semaphore_release(request->done);
        return;
    }
    netif_set_up(netif);
    netif_set_link_up(netif);
    tavi_check(netif_is_up(netif));

    usb->dhcp_config.netif = netif;
    usb->dhcp_config.port = 67;
    usb->dhcp_config.domain = "usb";
    usb->dhcp_config.num_entry = USB_NETWORK_LEASES;
    usb->dhcp_config.entries = usb->dhcp_entries;
    dhcp_start(usb);
    mdns_start(usb, netif);
    // Bound to the interface's own address: the throughput server is for the computer on the USB link only.
    usb->iperf_session = lwiperf_start_tcp_server(&netif->ip_addr, LWIPERF_TCP_PORT_DEFAULT, nullptr, nullptr);
    if(usb->iperf_session == nullptr) TAVI_LOG_E(TAG, "Failed to start the throughput server");
    usb->handle.store(netif, std::memory_order_release);
    tavi_semaphore_release(request->done);
}

// ---- the USB stack's callbacks ----

const uint8_t* device_descriptor(void* context) {
    (void)context;
    return usb_network_device_descriptor();
}

const uint8_t* qualifier_descriptor(void* context) {
    (void)context;
    return usb_network_qualifier_descriptor();
}

const uint8_t* configuration_descriptor(uint8_t index, TaviHalUsbSpeed speed, void* context) {
    if(index != 0) return nullptr;
    return usb_network_configuration_descriptor(&static_cast<UsbNetwork*>(context)->descriptors, speed, false);
}

const uint8_t* other_speed_descriptor(uint8_t index, TaviHalUsbSpeed speed, void* context) {
    if(index != 0) return nullptr;
    return usb_network_configuration_descriptor(&static_cast<UsbNetwork*>(context)->descriptors, speed, true);
}

const uint8_t* string_descriptor(uint8_t index, uint16_t language, void* context) {
    (void)language;
    return usb_network_string_descriptor(&static_cast<UsbNetwork*>(context)->descriptors, index);
}

const uint8_t* bos_descriptor(void* context) {
    (void)context;
    return usb_network_bos_descriptor();
}

bool vendor_request(const UsbSetup* setup, const uint8_t** data, uint16_t* length, void* context) {
    return usb_network_vendor_request(&static_cast<UsbNetwork*>(context)->descriptors, setup, data, length);
}

void stack_debug(const char* line, void* context) {
    (void)context;
    char text[128];
    size_t length = strnlen(line, sizeof text - 1);
    while(length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) length--;
    memcpy(text, line, length);
    text[length] = '\0';
    TAVI_LOG_D(TAG_STACK, "%s", text);
}

uint16_t xmit_copy(uint8_t* dst, void* reference, uint16_t length, void* context) {
    (void)context;
    return pbuf_copy_partial(static_cast<struct pbuf*>(reference), dst, length, 0);
}

const UsbDeviceCallbacks kCallbacks = {
    .device = device_descriptor,
    .qualifier = qualifier_descriptor,
    .configuration = configuration_descriptor,
    .other_speed_configuration = other_speed_descriptor,
    .string = string_descriptor,
    .bos = bos_descriptor,
    .vendor_request = vendor_request,
    .debug = stack_debug,
};

const UsbNcmCallbacks kNcmCallbacks = {
    .recv = usb_network_frame_received,
    .xmit_copy = xmit_copy,
};

} // namespace

// Frames from the computer, on the device task. Every frame, an empty one too, lets the next one come: an empty
// frame that did not would stop reception for good.
void usb_network_frame_received(const uint8_t* frame, uint16_t size, void* context) {
    UsbNetwork* usb = static_cast<UsbNetwork*>(context);
    if(size > 0) {
        struct netif* netif = usb->handle.load(std::memory_order_acquire);
        if(netif == nullptr) {
            TAVI_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
        } else if(struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL)) {
            pbuf_remove_header(p, ETH_PAD_SIZE);
            pbuf_take(p, frame, size);
            pbuf_add_header(p, ETH_PAD_SIZE);
            const err_t err = netif->input(p, netif);
            if(err != ERR_OK) {
                TAVI_LOG_W(TAG, "netif->input failed with error: %d", err);
                pbuf_free(p);
            }
        } else {
            TAVI_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
        }
    }
    usb_ncm_recv_renew();
}

// Frames to the computer, in the stack's core thread.
err_t usb_network_link_output(struct netif* netif, struct pbuf* p) {
    (void)netif;
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_OK;
    if(usb_device_suspended() || !usb_device_mounted() || !usb_ncm_can_xmit(p->tot_len) ||
        !usb_ncm_xmit(p, p->tot_len)) {
        result = ERR_USE;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

extern "C" bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, uint32_t address) {
    tavi_check(usb_network);
    for(size_t i = 0; i < USB_NETWORK_LEASES; i++) {
        if(quad(usb_network->dhcp_entries[i].addr) == address) return true;
    }
    return false;
}

extern "C" int32_t usb_srv(void* context) {
    (void)context;
    UsbNetwork* usb = tavi::make<UsbNetwork>();
    Storage* storage = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    usb_network_settings_init(&usb->settings, storage);
    tavi_record_close(RECORD_STORAGE);
    tavi_hal_version_get_usb_mac(usb->mac);
    usb_network_descriptors_init(&usb->descriptors, usb->settings.hostname, tavi_hal_version_uid(),
        tavi_hal_version_uid_size(), usb->mac);
    // The lease addresses are known before the interface exists: the HTTP server may ask at once.
    uint8_t leases[USB_NETWORK_LEASES][4];
    usb_network_lease_addresses(&usb->settings, leases);
    for(size_t i = 0; i < USB_NETWORK_LEASES; i++) {
        memcpy(usb->dhcp_entries[i].addr, leases[i], 4);
        usb->dhcp_entries[i].lease = 24 * 60 * 60;
    }

    tavi_record_open("network");
    SetupRequest request = {usb, tavi_semaphore_alloc(1, 0)};
    tavi_check(tcpip_callback(netif_setup, &request) == ERR_OK);
    // The core thread answers at once unless the stack is stuck; the USB stack starts either way, and frames
    // that come before the interface are dropped with a log line.
    if(tavi_semaphore_acquire(request.done, kSetupWaitMs) != TaviStatusOk) {
        TAVI_LOG_E(TAG, "Interface set-up did not finish in %u ms", kSetupWaitMs);
    } else {
        tavi_semaphore_free(request.done);
    }
    tavi_record_create(RECORD_USB_NETWORK, usb);

    usb_device_init(&kCallbacks, &kNcmCallbacks, usb, TaviHalUsbSpeedHigh);
    tavi_thread_set_current_priority(TaviThreadPriorityHigh);
    for(;;) usb_device_task(TaviWaitForever);
    return 0;
}
