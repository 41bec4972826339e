// The USB network's settings: host name, address and mask of the device on the USB link, read once from the
// card, with the three lease addresses that follow from them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "usb_network_descriptors.h"

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
#define USB_NETWORK_HOSTNAME_DEFAULT "zuvo"
#define USB_NETWORK_SETTINGS_FILE_MAX 4096u // a larger file is not read
#define USB_NETWORK_LEASES 3u

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_SIZE];
    uint8_t ip[4];
    uint8_t netmask[4];
} UsbNetworkSettings;

typedef struct Storage Storage;

void usb_network_settings_defaults(UsbNetworkSettings* settings);
// Applies a settings document over the defaults: a key that is missing or does not parse keeps its default.
// False when the text is not a JSON object.
bool usb_network_settings_parse(UsbNetworkSettings* settings, const char* text, size_t size);
// Defaults, then the file if it is there; logs the outcome (tag "UsbNetCfg").
void usb_network_settings_init(UsbNetworkSettings* settings, Storage* storage);

// "a.b.c.d" with four decimal parts of at most 255 each and nothing else.
bool usb_network_parse_ipv4(const char* text, uint8_t out[4]);
// 1 to 63 letters, digits and hyphens.
bool usb_network_hostname_valid(const char* text);

// The lease addresses a.b.c.n: n counts up from the device's own last byte, skipping the device, 0 and any
// address that is not a host of the device's subnet (its network and broadcast addresses, or outside it).
void usb_network_lease_addresses(const UsbNetworkSettings* settings, uint8_t leases[USB_NETWORK_LEASES][4]);
