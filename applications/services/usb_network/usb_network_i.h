// The USB network's record and the parts of the service its tests reach.
#pragma once

#include <atomic>

#include "dhserver.h"
#include "lwip/netif.h"
#include "usb_network.h"
#include "usb_network_descriptors.h"
#include "usb_network_settings.h"

struct UsbNetwork {
    struct netif netif;              // the interface "EX"
    std::atomic<struct netif*> handle; // what netif_add returned; null until the interface is set up
    dhcp_config_t dhcp_config;
    dhcp_entry_t dhcp_entries[USB_NETWORK_LEASES];
    UsbNetworkSettings settings;
    UsbNetworkDescriptors descriptors;
    uint8_t mac[6];                  // announced to the computer; the interface uses it with the last bit flipped
    void* iperf_session;
};

// The frame glue, as the USB stack calls it.
void usb_network_frame_received(const uint8_t* frame, uint16_t size, void* context);
err_t usb_network_link_output(struct netif* netif, struct pbuf* p);
