// Display texts of the Wi-Fi records, the wire messages on the control channel and the state table.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wifi_i.h"

namespace {

// Indexed by the WifiSecurityMode value, so the eight texts must stay in the enum's order, from
// open (0) to unsupported (7).
constexpr const char* kSecurityTexts[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};

// Indexed by the WifiState value; its length sets kStates, which bounds the name lookup, the crash
// texts and the transition table.
constexpr const char* kStateNames[] = {"WifiStateUnknown", "WifiStateDisconnected", "WifiStateConnected",
    "WifiStateConnecting", "WifiStateDisconnecting", "WifiStateReconnecting"};

// One crash text per from-state, in the same order as kStateNames, so that the text can be picked
// by index.
constexpr const char* kInvalidTransition[] = {"Invalid transition from WifiStateUnknown",
    "Invalid transition from WifiStateDisconnected", "Invalid transition from WifiStateConnected",
    "Invalid transition from WifiStateConnecting", "Invalid transition from WifiStateDisconnecting",
    "Invalid transition from WifiStateReconnecting"};

constexpr size_t kStates = sizeof(kStateNames) / sizeof(kStateNames[0]);

// allowed[from] has bit `to` set. Connected -> Disconnected is a lost link that the co-processor gave up on.
constexpr uint8_t bit(WifiState state) {
    // The six states need bits 0 to 5, so every mask fits in a byte: WifiStateReconnecting (5)
    // gives 0x20.
    return static_cast<uint8_t>(1U << state);
}
// No row allows Unknown as a target, and no state may go to itself. For example, the Connected row
// is 0x10 | 0x20 | 0x02 = 0x32.
constexpr uint8_t kAllowed[kStates] = {
    /* Unknown */ bit(WifiStateDisconnected),
    /* Disconnected */ bit(WifiStateConnecting),
    /* Connected */ bit(WifiStateDisconnecting) | bit(WifiStateReconnecting) | bit(WifiStateDisconnected),
    /* Connecting */ bit(WifiStateConnected) | bit(WifiStateDisconnected) | bit(WifiStateDisconnecting),
    /* Disconnecting */ bit(WifiStateDisconnected),
    /* Reconnecting */ bit(WifiStateConnected) | bit(WifiStateDisconnected) | bit(WifiStateDisconnecting),
};

uint16_t read_u16_le(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Each byte is widened before it is shifted, so that at[3] << 24 never lands in the sign bit of an
// int.
uint32_t read_u32_le(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

} // namespace

// With these values a blocking request waits at most 30000 + 30000 + 5000 + 2 * 2000 + 5000 =
// 74000 ms.
const WifiTimeouts wifi_timeouts_default = {
    .init_ms = 5000,
    .scan_ms = 15000,
    .connect_ms = 30000,
    .disconnect_ms = 5000,
    .dhcp_ms = 30000,
    .init_retry_ms = 5000,
    .send_ms = 2000,
};

extern "C" {

char* wifi_format_bssid(const uint8_t bssid[WIFI_BSSID_SIZE], char* out, size_t size) {
    tavi_check(bssid && out && size);
    // Two uppercase hex digits per byte; a size below 18 cuts the text, and snprintf still
    // terminates it.
    snprintf(out, size, "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
        bssid[5]);
    return out;
}

char* wifi_format_ipv4(const uint8_t address[4], char* out, size_t size) {
    tavi_check(address && out && size);
    snprintf(out, size, "%hhu.%hhu.%hhu.%hhu", address[0], address[1], address[2], address[3]);
    return out;
}

char* wifi_format_ipv6(const uint8_t address[16], char* out, size_t size) {
    tavi_check(address && out && size);
    uint16_t groups[8];
    // Each group is read big-endian from two bytes, so 0x20, 0x01 gives 0x2001.
    for(size_t i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    // The first of the longest runs of zero groups, when longer than one group.
    size_t best_start = 8, best_length = 1;
    for(size_t i = 0; i < 8;) {
        if(groups[i] != 0) {
            i++;
            continue;
        }
        size_t j = i;
        while(j < 8 && groups[j] == 0) j++;
        // The strict > keeps the first of equal runs: for 1:0:0:2:0:0:3:4 the text is
        // "1::2:0:0:3:4".
        if(j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    size_t at = 0;
    out[0] = '\0';
    // snprintf returns the length it would have written, so at is clamped to size - 1 and later
    // appends stop once out is full.
    auto append = [&](const char* text) {
        if(at + 1 >= size) return;
        const int n = snprintf(out + at, size - at, "%s", text);
        if(n > 0) at = std::min(size - 1, at + static_cast<size_t>(n));
    };
    for(size_t i = 0; i < 8; i++) {
        // The "::" stands for the whole run, and i jumps to the run's last group so that the
        // loop's i++ lands just after it.
        if(i == best_start) {
            append("::");
            i += best_length - 1;
            continue;
        }
        char group[6];
        snprintf(group, sizeof(group), "%hx", groups[i]);
        // No colon goes before group 0 or before the group right after "::", since "::" already
        // ends in one. All zeros give just "::".
        const bool first = i == 0 || (best_start < 8 && i == best_start + best_length);
        if(!first) append(":");
        append(group);
    }
    return out;
}

const char* wifi_security_mode_text(WifiSecurityMode mode) {
    // A value past the table gives nullptr instead of reading beyond it.
    const auto index = static_cast<size_t>(mode);
    return index < sizeof(kSecurityTexts) / sizeof(kSecurityTexts[0]) ? kSecurityTexts[index] : nullptr;
}

const char* wifi_state_name(WifiState state) {
    const auto index = static_cast<size_t>(state);
    return index < kStates ? kStateNames[index] : nullptr;
}

} // extern "C"

WifiStatus wifi_state_check_request_type(WifiState state, WifiRequestType type) {
    switch(type) {
    case WifiRequestTypeInit:
        return state == WifiStateUnknown ? WifiStatusOk : WifiStatusError;
    case WifiRequestTypeScan:
        return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusScanNotPossible;
    case WifiRequestTypeConnect:
        // A connect is refused as AlreadyConnected in every state but Disconnected, Unknown and
        // Connecting included.
        return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusAlreadyConnected;
    case WifiRequestTypeDisconnect:
        return state == WifiStateConnected || state == WifiStateConnecting || state == WifiStateReconnecting
                   ? WifiStatusOk
                   : WifiStatusAlreadyDisconnected;
    case WifiRequestTypeBackendInfo:
        return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusOk : WifiStatusError;
    }
    // Reached only for a type value outside the enum.
    return WifiStatusError;
}

void wifi_state_check_transition(WifiState from, WifiState to) {
    const auto index = static_cast<size_t>(from);
    // Both values are checked first, so neither the table index nor the shift in bit() ever sees a
    // value outside the six states.
    if(index >= kStates || static_cast<size_t>(to) >= kStates) tavi_crash("Invalid WifiState value");
    if((kAllowed[index] & bit(to)) == 0) tavi_crash(kInvalidTransition[index]);
}

void wifi_request_encode(WifiRequestType type, const WifiCredentials* credentials, uint8_t out[WIFI_REQUEST_SIZE]) {
    // The layout is type at byte 0, SSID at bytes 1 to 34, passphrase at 35 to 98 and security
    // mode at 99: 1 + 34 + 64 = 99. Other request types send only the type byte followed by zeros.
    std::memset(out, 0, WIFI_REQUEST_SIZE);
    out[0] = static_cast<uint8_t>(type);
    // Only a Connect carries the credentials: nothing else puts a passphrase on the line.
    if(type != WifiRequestTypeConnect || credentials == nullptr) return;
    wifi_copy_text(reinterpret_cast<char*>(out + 1), WIFI_SSID_SIZE, reinterpret_cast<const uint8_t*>(credentials->ssid),
        WIFI_SSID_SIZE);
    wifi_copy_text(reinterpret_cast<char*>(out + 1 + WIFI_SSID_SIZE), WIFI_PASSPHRASE_SIZE,
        reinterpret_cast<const uint8_t*>(credentials->passphrase), WIFI_PASSPHRASE_SIZE);
    out[WIFI_REQUEST_SIZE - 1] = static_cast<uint8_t>(credentials->security_mode);
}

WifiBackendInfo wifi_backend_info_decode(const uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE]) {
    WifiBackendInfo info = {};
    info.state = payload[0];
    std::memcpy(info.bssid, payload + 1, WIFI_BSSID_SIZE);
    // The RSSI sits at bytes 8 to 11 and is read as two's complement, so 0xFFFFFF9D gives -99. The
    // channel follows at bytes 12 and 13.
    info.rssi = static_cast<int32_t>(read_u32_le(payload + 8));
    info.channel = read_u16_le(payload + 12);
    return info;
}

size_t wifi_scan_results_decode(
    const uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE], WifiScanResult* results, size_t capacity) {
    size_t count = payload[WIFI_SCAN_COUNT_OFFSET];
    // Clamping to 28 keeps the entries within 28 * 36 = 1008 bytes, so they never overlap the
    // count byte at offset 1008.
    if(count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
    if(count > capacity) count = capacity;
    for(size_t i = 0; i < count; i++) {
        // Each 36-byte entry holds the 34-byte SSID, then the security byte at 34 and the RSSI
        // byte at 35.
        const uint8_t* entry = payload + i * WIFI_SCAN_RESULT_WIRE_SIZE;
        wifi_copy_text(results[i].ssid, sizeof(results[i].ssid), entry, WIFI_SSID_SIZE);
        results[i].security_mode = entry[WIFI_SSID_SIZE];
        results[i].rssi = entry[WIFI_SSID_SIZE + 1];
    }
    return count;
}

void wifi_copy_text(char* out, size_t out_size, const uint8_t* field, size_t field_size) {
    size_t length = 0;
    while(length + 1 < out_size && length < field_size && field[length] != 0) length++;
    std::memcpy(out, field, length);
    std::memset(out + length, 0, out_size - length);
}

const char* wifi_escape_ssid(const char* ssid, char* out, size_t size) {
    size_t at = 0;
    // At most WIFI_SSID_SIZE bytes are read, so an SSID without a terminator still stays bounded.
    for(size_t i = 0; i < WIFI_SSID_SIZE && ssid[i] != '\0'; i++) {
        const auto c = static_cast<unsigned char>(ssid[i]);
        char piece[5];
        if(c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(c);
            piece[2] = '\0';
        } else if(c < 0x20 || c >= 0x7F) {
            // A control or non-ASCII byte becomes the four characters "\xHH". The loop stops at
            // the first piece that would not fit with the terminator, so an escape is never cut in
            // half.
            snprintf(piece, sizeof(piece), "\\x%02X", c);
        } else {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        }
        const size_t length = std::strlen(piece);
        if(at + length + 1 > size) break;
        std::memcpy(out + at, piece, length);
        at += length;
    }
    out[at] = '\0';
    return out;
}
