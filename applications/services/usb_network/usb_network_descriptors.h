// What the USB network adapter tells the computer about itself: device, configuration (both speeds), strings,
// BOS with WebUSB and Microsoft OS 2.0 capabilities, and the answers to the two vendor requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "usb_device/usb_device.h"

#define USB_NETWORK_VID 0x5A55u // the maker's vendor identifier
#define USB_NETWORK_PID 0x0101u
#define USB_NETWORK_MANUFACTURER "Zuvo Labs"
#define USB_NETWORK_PRODUCT "ZUVO Zur USB Ethernet"
#define USB_NETWORK_CONFIGURATION_SIZE 94u
#define USB_NETWORK_MS_OS_20_SET_SIZE 178u
#define USB_NETWORK_STRING_CHARS_MAX 32u
#define USB_NETWORK_HOSTNAME_SIZE 64u

#define USB_NETWORK_VENDOR_REQUEST_WEBUSB 1u
#define USB_NETWORK_VENDOR_REQUEST_MS_OS_20 2u
#define USB_NETWORK_MS_OS_20_DESCRIPTOR_INDEX 7u

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_SIZE];
    char serial[2 * 16 + 1];
    char mac[13];
    uint8_t configuration[USB_NETWORK_CONFIGURATION_SIZE];
    uint8_t string[2 + 2 * USB_NETWORK_STRING_CHARS_MAX];
    uint8_t url[3 + USB_NETWORK_HOSTNAME_SIZE + 6];
} UsbNetworkDescriptors;

// uid: the microcontroller's unique identifier (at most 16 bytes are shown); mac: the address announced to the
// computer.
void usb_network_descriptors_init(UsbNetworkDescriptors* descriptors, const char* hostname, const uint8_t* uid,
    size_t uid_size, const uint8_t mac[6]);

const uint8_t* usb_network_device_descriptor(void);
const uint8_t* usb_network_qualifier_descriptor(void);
// The configuration for a speed; other_speed gives the other speed's variant with descriptor type 7.
const uint8_t* usb_network_configuration_descriptor(
    UsbNetworkDescriptors* descriptors, TaviHalUsbSpeed speed, bool other_speed);
const uint8_t* usb_network_string_descriptor(UsbNetworkDescriptors* descriptors, uint8_t index);
const uint8_t* usb_network_bos_descriptor(void);
const uint8_t* usb_network_ms_os_20_set(void);
// A device-to-host vendor request: the WebUSB landing page or the Microsoft OS 2.0 set; false refuses it.
bool usb_network_vendor_request(UsbNetworkDescriptors* descriptors, const UsbSetup* setup, const uint8_t** data,
    uint16_t* length);
