// The adapter's descriptors. Fixed ones are constexpr tables; the configuration is patched per speed, the
// strings are made on request into one buffer (the stack copies a reply before it asks for another).
#include "usb_network_descriptors.h"

#include <stdio.h>
#include <string.h>

namespace {

// lo and hi split a 16-bit value into the little-endian byte pair USB descriptors use: 1514 is
// 0x05EA, giving 0xEA then 0x05.
constexpr uint8_t lo(unsigned v) {
    return static_cast<uint8_t>(v & 0xFF);
}
constexpr uint8_t hi(unsigned v) {
    return static_cast<uint8_t>((v >> 8) & 0xFF);
}

// The string indexes 1, 2 and 3 are the ones usb_network_string_descriptor answers for maker,
// product and serial; the final 1 is the count of configurations.
constexpr uint8_t kDevice[18] = {
    18, USB_DESC_DEVICE, 0x10, 0x02, // USB 2.1: the computer reads the BOS
    0xEF, 0x02, 0x01,                // interface association
    64, lo(USB_NETWORK_VID), hi(USB_NETWORK_VID), lo(USB_NETWORK_PID), hi(USB_NETWORK_PID),
    0x01, 0x01,                      // release 1.01
    1, 2, 3,                         // manufacturer, product, serial
    1,
};

constexpr uint8_t kQualifier[10] = {10, USB_DESC_DEVICE_QUALIFIER, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};

constexpr uint16_t kBulkFull = 64;
constexpr uint16_t kBulkHigh = 512;
// Offsets of wMaxPacketSize in the two bulk endpoint descriptors, the last 14 bytes of the
// configuration at 7 bytes each, with the size at byte 4: 94 - 14 + 4 = 84 for IN and 94 - 7 + 4 =
// 91 for OUT.
constexpr size_t kBulkInSizeAt = 94 - 14 + 4;
constexpr size_t kBulkOutSizeAt = 94 - 7 + 4;

// The twelve descriptors add up to 94 bytes (9+8+9+5+5+13+6+7+9+9+7+7), which must equal
// USB_NETWORK_CONFIGURATION_SIZE in the total-length field. The bulk sizes here are the high-speed
// ones; each request copies and patches them.
constexpr uint8_t kConfiguration[USB_NETWORK_CONFIGURATION_SIZE] = {
    9, USB_DESC_CONFIGURATION, lo(USB_NETWORK_CONFIGURATION_SIZE), hi(USB_NETWORK_CONFIGURATION_SIZE), 2, 1, 0,
    0x80, 250, // bus powered, 500 mA
    // Interface association: the two NCM interfaces are one function.
    8, USB_DESC_IAD, 0, 2, 0x02, 0x0D, 0x00, 0,
    // Interface 0: communication, NCM, string 4.
    9, USB_DESC_INTERFACE, 0, 0, 1, 0x02, 0x0D, 0x00, 4,
    5, USB_DESC_CS_INTERFACE, 0x00, 0x10, 0x01,            // header, CDC 1.10
    5, USB_DESC_CS_INTERFACE, 0x06, 0, 1,                  // union: 0 controls 1
    13, USB_DESC_CS_INTERFACE, 0x0F, 5, 0, 0, 0, 0,        // Ethernet networking: MAC in string 5
    lo(1514), hi(1514), 0, 0, 0,                           // maximum segment 1514
    6, USB_DESC_CS_INTERFACE, 0x1A, 0x00, 0x01, 0,         // NCM 1.00
    7, USB_DESC_ENDPOINT, 0x81, 0x03, 64, 0, 10,           // notifications
    // Interface 1: data; alternate 0 has no endpoints, alternate 1 the bulk pair.
    9, USB_DESC_INTERFACE, 1, 0, 0, 0x0A, 0x00, 0x01, 0,
    9, USB_DESC_INTERFACE, 1, 1, 2, 0x0A, 0x00, 0x01, 0,
    7, USB_DESC_ENDPOINT, 0x82, 0x02, lo(kBulkHigh), hi(kBulkHigh), 0,
    7, USB_DESC_ENDPOINT, 0x02, 0x02, lo(kBulkHigh), hi(kBulkHigh), 0,
};

// The total of 57 is the 5-byte header plus the two capabilities of 24 and 28 bytes; the vendor
// codes named here are the bRequest values usb_network_vendor_request answers.
constexpr uint8_t kBos[57] = {
    5, USB_DESC_BOS, 57, 0, 2,
    // WebUSB platform capability: version 1.00, vendor code 1, landing page 1.
    24, 0x10, 0x05, 0x00,
    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65,
    0x00, 0x01, USB_NETWORK_VENDOR_REQUEST_WEBUSB, 1,
    // Microsoft OS 2.0 platform capability: Windows 8.1 and later, the 178-byte set, vendor code 2.
    28, 0x10, 0x05, 0x00,
    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F,
    0x00, 0x00, 0x03, 0x06, lo(USB_NETWORK_MS_OS_20_SET_SIZE), hi(USB_NETWORK_MS_OS_20_SET_SIZE),
    USB_NETWORK_VENDOR_REQUEST_MS_OS_20, 0,
};

// Writes an ASCII character as one little-endian UTF-16 unit: the character, then a zero byte.
#define U16(c) static_cast<uint8_t>(c), 0

// Nested lengths must agree: the 10-byte header plus the 168-byte configuration subset make 178;
// that subset is 8 plus the 160-byte function subset, which is 8 plus the 20-byte compatible ID
// and the 132-byte property. The property is 8 bytes of fields, a 42-byte name of 21 UTF-16 units
// with terminator, a 2-byte data length and 80 bytes of data.
constexpr uint8_t kMsOs20Set[USB_NETWORK_MS_OS_20_SET_SIZE] = {
    // Set header: Windows 8.1.
    10, 0, 0x00, 0x00, 0x00, 0x00, 0x03, 0x06, lo(USB_NETWORK_MS_OS_20_SET_SIZE), hi(USB_NETWORK_MS_OS_20_SET_SIZE),
    // Configuration subset 0.
    8, 0, 0x01, 0x00, 0, 0, lo(168), hi(168),
    // Function subset: interface 0.
    8, 0, 0x02, 0x00, 0, 0, lo(160), hi(160),
    // Compatible ID.
    20, 0, 0x03, 0x00, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Registry property "DeviceInterfaceGUIDs", multi-string.
    lo(132), hi(132), 0x04, 0x00, 0x07, 0x00, 42, 0,
    U16('D'), U16('e'), U16('v'), U16('i'), U16('c'), U16('e'), U16('I'), U16('n'), U16('t'), U16('e'), U16('r'),
    U16('f'), U16('a'), U16('c'), U16('e'), U16('G'), U16('U'), U16('I'), U16('D'), U16('s'), U16(0),
    80, 0,
    U16('{'), U16('1'), U16('2'), U16('3'), U16('4'), U16('5'), U16('6'), U16('7'), U16('8'), U16('-'),
    U16('0'), U16('D'), U16('0'), U16('8'), U16('-'), U16('4'), U16('3'), U16('F'), U16('D'), U16('-'),
    U16('8'), U16('B'), U16('3'), U16('E'), U16('-'), U16('1'), U16('2'), U16('7'), U16('C'), U16('A'),
    U16('8'), U16('A'), U16('F'), U16('F'), U16('F'), U16('9'), U16('D'), U16('}'), U16(0), U16(0),
};

#undef U16

static_assert(sizeof(kMsOs20Set) == USB_NETWORK_MS_OS_20_SET_SIZE);
// Checks that each computed size offset lies in a bulk endpoint descriptor by finding that
// endpoint's address two bytes earlier: 0x82 at 82 and 0x02 at 89.
static_assert(kConfiguration[kBulkInSizeAt - 2] == 0x82 && kConfiguration[kBulkOutSizeAt - 2] == 0x02);

// Builds a string descriptor in the one shared buffer, so each reply overwrites the last. Text is
// cut to 32 characters, keeping the length at most 2 + 64 = 66 bytes; "Network Interface" gives 17
// characters and a length of 36.
const uint8_t* make_string(UsbNetworkDescriptors* d, const char* text) {
    size_t count = strlen(text);
    if(count > USB_NETWORK_STRING_CHARS_MAX) count = USB_NETWORK_STRING_CHARS_MAX;
    d->string[0] = static_cast<uint8_t>(2 + 2 * count);
    d->string[1] = USB_DESC_STRING;
    for(size_t i = 0; i < count; i++) {
        d->string[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        d->string[3 + 2 * i] = 0;
    }
    return d->string;
}

} // namespace

void usb_network_descriptors_init(UsbNetworkDescriptors* d, const char* hostname, const uint8_t* uid,
    size_t uid_size, const uint8_t mac[6]) {
    memset(d, 0, sizeof *d);
    snprintf(d->hostname, sizeof d->hostname, "%s", hostname);
    // Two digits a byte, at most 32 digits.
    if(uid_size > 16) uid_size = 16;
    // Each pass writes two lowercase hex digits and a terminator the next pass overwrites, so 16
    // bytes fill the 33-byte buffer with 32 digits and one NUL.
    for(size_t i = 0; i < uid_size; i++) snprintf(d->serial + 2 * i, 3, "%02x", uid[i]);
    snprintf(d->mac, sizeof d->mac, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // WebUSB URL descriptor: length, type 3, scheme 0 (http), then "<hostname>.local".
    const size_t host = strlen(d->hostname);
    // The descriptor has no terminator: 3 header bytes, the host and the 6 bytes of ".local", so
    // "zuvo" gives 13. A 63-character host gives 72, inside the 73-byte buffer.
    d->url[0] = static_cast<uint8_t>(9 + host);
    d->url[1] = 3;
    d->url[2] = 0;
    memcpy(d->url + 3, d->hostname, host);
    memcpy(d->url + 3 + host, ".local", 6);
}

const uint8_t* usb_network_device_descriptor(void) {
    return kDevice;
}

const uint8_t* usb_network_qualifier_descriptor(void) {
    return kQualifier;
}

const uint8_t* usb_network_configuration_descriptor(
    UsbNetworkDescriptors* d, TaviHalUsbSpeed speed, bool other_speed) {
    // High speed is described when running at high speed or, for the other-speed request, when
    // running at full speed. The template is copied on every call, so one speed's patch never
    // lingers into the next answer.
    const bool high = (speed == TaviHalUsbSpeedHigh) != other_speed;
    memcpy(d->configuration, kConfiguration, sizeof kConfiguration);
    const uint16_t bulk = high ? kBulkHigh : kBulkFull;
    d->configuration[kBulkInSizeAt] = d->configuration[kBulkOutSizeAt] = lo(bulk);
    d->configuration[kBulkInSizeAt + 1] = d->configuration[kBulkOutSizeAt + 1] = hi(bulk);
    if(other_speed) d->configuration[1] = USB_DESC_OTHER_SPEED_CONFIG;
    return d->configuration;
}

// Index 0 lists one language, 0x0409 (US English); 1 to 3 match the device descriptor, 4 names
// interface 0 and 5 is the MAC string the Ethernet descriptor points to. Any other index gets
// null.
const uint8_t* usb_network_string_descriptor(UsbNetworkDescriptors* d, uint8_t index) {
    switch(index) {
    case 0:
        d->string[0] = 4;
        d->string[1] = USB_DESC_STRING;
        d->string[2] = 0x09;
        d->string[3] = 0x04;
        return d->string;
    case 1:
        return make_string(d, USB_NETWORK_MANUFACTURER);
    case 2:
        return make_string(d, USB_NETWORK_PRODUCT);
    case 3:
        return make_string(d, d->serial);
    case 4:
        return make_string(d, "Network Interface");
    case 5:
        return make_string(d, d->mac);
    default:
        return nullptr;
    }
}

const uint8_t* usb_network_bos_descriptor(void) {
    return kBos;
}

const uint8_t* usb_network_ms_os_20_set(void) {
    return kMsOs20Set;
}

// Only device-to-host requests are answered. The WebUSB code returns the URL descriptor with its
// own first byte as the length; the Microsoft OS 2.0 code returns the whole 178-byte set only when
// wIndex is 7; anything else is refused.
bool usb_network_vendor_request(
    UsbNetworkDescriptors* d, const UsbSetup* setup, const uint8_t** data, uint16_t* length) {
    if(!(setup->bmRequestType & USB_REQ_TYPE_DIR_IN)) return false;
    if(setup->bRequest == USB_NETWORK_VENDOR_REQUEST_WEBUSB) {
        *data = d->url;
        *length = d->url[0];
        return true;
    }
    if(setup->bRequest == USB_NETWORK_VENDOR_REQUEST_MS_OS_20 && setup->wIndex == USB_NETWORK_MS_OS_20_DESCRIPTOR_INDEX) {
        *data = kMsOs20Set;
        *length = USB_NETWORK_MS_OS_20_SET_SIZE;
        return true;
    }
    return false;
}
