// The USB network: the device as a USB Ethernet adapter (CDC-NCM) with its own DHCP server, mDNS name and
// throughput-test server on the interface "EX". The service usb_srv runs the USB device stack.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"

typedef struct UsbNetwork UsbNetwork;

// Whether an IPv4 address (network byte order, as the stack keeps it) is one of the three lease addresses of
// the USB link, taken or not: a client on the USB link.
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, uint32_t address);

int32_t usb_srv(void* context);

#ifdef __cplusplus
}
#endif
