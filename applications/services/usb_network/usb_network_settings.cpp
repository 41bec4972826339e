// Reading and checking the USB network's settings. The file comes from a card anyone can write: every value is
// checked and a bad one keeps its default, so the link always comes up with a usable subnet.
#include "usb_network_settings.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include "storage.h"
#include "tavi/core/core.h"
#include "toolbox/json_hooks.h"

// Every warning and debug line from this file is logged under this tag.
#define TAG "UsbNetCfg"

namespace {

// The fallback address. Both the parse and the lease code treat its last byte as the device's own
// host number in a /24.
constexpr uint8_t kDefaultIp[4] = {10, 0, 4, 20};
constexpr uint8_t kDefaultMask[4] = {255, 255, 255, 0};

uint32_t to_u32(const uint8_t a[4]) {
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 |
           a[3];
}

// Contiguous ones, and room for the device and its three leases besides the network and broadcast addresses.
bool mask_usable(const uint8_t m[4]) {
    const uint32_t mask = to_u32(m);
    const uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0 && hosts >= 7 && mask != 0;
}

// A unicast host address of its subnet.
bool address_usable(const uint8_t a[4], const uint8_t m[4]) {
    const uint32_t address = to_u32(a);
    const uint32_t hosts = ~to_u32(m);
    // First bytes 0, 127 and 224 and above are refused whatever the mask.
    if(a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
    return (address & hosts) != 0 && (address & hosts) != hosts;
}

} // namespace

void usb_network_settings_defaults(UsbNetworkSettings* settings) {
    // Zeroing first leaves the hostname terminated and any bytes past the copied default cleared.
    memset(settings, 0, sizeof *settings);
    snprintf(settings->hostname, sizeof settings->hostname, "%s", USB_NETWORK_HOSTNAME_DEFAULT);
    memcpy(settings->ip, kDefaultIp, 4);
    memcpy(settings->netmask, kDefaultMask, 4);
}

bool usb_network_parse_ipv4(const char* text, uint8_t out[4]) {
    uint8_t parts[4];
    const char* p = text;
    for(int i = 0; i < 4; i++) {
        unsigned value = 0;
        int digits = 0;
        while(*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if(++digits > 3) return false;
            p++;
        }
        if(digits == 0 || value > 255) return false;
        parts[i] = static_cast<uint8_t>(value);
        if(i < 3 && *p++ != '.') return false;
    }
    if(*p != '\0') return false;
    memcpy(out, parts, 4);
    return true;
}

bool usb_network_hostname_valid(const char* text) {
    const size_t length = strlen(text);
    // An empty name is refused, and so is one that would not leave room for the terminator in the
    // hostname field.
    if(length < 1 || length > USB_NETWORK_HOSTNAME_SIZE - 1) return false;
    for(size_t i = 0; i < length; i++) {
        const char c = text[i];
        if(!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Fields that are not strings are ignored without a log. Only a missing object returns false.
// Unusable values are replaced, but the call still returns true.
bool usb_network_settings_parse(UsbNetworkSettings* settings, const char* text, size_t size) {
    json_hooks_init();
    cJSON* root = cJSON_ParseWithLength(text, size);
    // A parse failure yields null. That fails the object test, and cJSON_Delete accepts null.
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
    if(cJSON_IsString(hostname)) {
        if(usb_network_hostname_valid(hostname->valuestring)) {
            snprintf(settings->hostname, sizeof settings->hostname, "%s", hostname->valuestring);
        } else {
            TAVI_LOG_W(TAG, "Hostname is not 1 to 63 letters, digits and hyphens, keeping \"%s\"", settings->hostname);
        }
    }
    uint8_t ip[4];
    uint8_t mask[4];
    // Working copies start from the current settings. A failed parse leaves them untouched, which
    // is why the logs say the value is kept.
    memcpy(ip, settings->ip, 4);
    memcpy(mask, settings->netmask, 4);
    const cJSON* ip_item = cJSON_GetObjectItemCaseSensitive(root, "ip");
    if(cJSON_IsString(ip_item) && !usb_network_parse_ipv4(ip_item->valuestring, ip)) {
        TAVI_LOG_W(TAG, "IP does not parse, keeping the default");
    }
    const cJSON* mask_item = cJSON_GetObjectItemCaseSensitive(root, "netmask");
    if(cJSON_IsString(mask_item) && !usb_network_parse_ipv4(mask_item->valuestring, mask)) {
        TAVI_LOG_W(TAG, "Netmask does not parse, keeping the default");
    }
    cJSON_Delete(root);
    // The mask is settled first because the address test depends on it. These checks run even when
    // neither key was present.
    if(!mask_usable(mask)) {
        TAVI_LOG_W(TAG, "Netmask %u.%u.%u.%u is not usable, using the default", mask[0], mask[1], mask[2], mask[3]);
        memcpy(mask, kDefaultMask, 4);
    }
    // Both values are reset together, so the default address is never paired with a custom mask.
    if(!address_usable(ip, mask)) {
        TAVI_LOG_W(TAG, "IP %u.%u.%u.%u is not a host address of its subnet, using the defaults", ip[0], ip[1], ip[2],
            ip[3]);
        memcpy(ip, kDefaultIp, 4);
        memcpy(mask, kDefaultMask, 4);
    }
    memcpy(settings->ip, ip, 4);
    memcpy(settings->netmask, mask, 4);
    return true;
}

void usb_network_settings_init(UsbNetworkSettings* settings, Storage* storage) {
    usb_network_settings_defaults(settings);
    File* file = storage_file_alloc(storage);
    // Defaults were applied above, so a missing, empty, oversized, unreadable or unparsable file
    // leaves them in place.
    if(storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            TAVI_LOG_W(TAG, "Settings file size is 0");
        } else if(size > USB_NETWORK_SETTINGS_FILE_MAX) {
            TAVI_LOG_W(TAG, "Settings file is larger than %u bytes, not read", USB_NETWORK_SETTINGS_FILE_MAX);
        } else {
            // No terminator is added, because the parser is given the exact length.
            char* text = static_cast<char*>(tavi_malloc(size));
            if(storage_file_read(file, text, size) != size) {
                TAVI_LOG_W(TAG, "Failed to read settings file");
            } else if(!usb_network_settings_parse(settings, text, size)) {
                TAVI_LOG_W(TAG, "Failed to parse settings file");
            }
            tavi_free(text);
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    TAVI_LOG_D(TAG, "Hostname: %s", settings->hostname);
    TAVI_LOG_D(TAG, "IP: %d.%d.%d.%d", settings->ip[0], settings->ip[1], settings->ip[2], settings->ip[3]);
    TAVI_LOG_D(TAG, "Netmask: %d.%d.%d.%d", settings->netmask[0], settings->netmask[1], settings->netmask[2],
        settings->netmask[3]);
}

// The results depend only on the settings, so repeated calls give the same three addresses.
void usb_network_lease_addresses(const UsbNetworkSettings* settings, uint8_t leases[USB_NETWORK_LEASES][4]) {
    const uint32_t mask = to_u32(settings->netmask);
    const uint32_t own = to_u32(settings->ip);
    size_t found = 0;
    uint8_t n = settings->ip[3];
    for(int step = 0; step < 256 && found < USB_NETWORK_LEASES; step++) {
        n = static_cast<uint8_t>(n + 1);
        const uint8_t candidate[4] = {settings->ip[0], settings->ip[1], settings->ip[2], n};
        const uint32_t address = to_u32(candidate);
        // Only the last byte varies. The subnet test drops candidates that fall outside narrower
        // masks, for example outside .0–.7 with a /29.
        if(n == 0 || address == own || (address & mask) != (own & mask) || !address_usable(candidate, settings->netmask)) {
            continue;
        }
        memcpy(leases[found++], candidate, 4);
    }
    // A usable mask leaves at least five other hosts, so three are always found.
    tavi_check(found == USB_NETWORK_LEASES);
}
