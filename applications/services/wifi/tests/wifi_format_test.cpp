// The Wi-Fi service's texts, wire messages and state table, without a running service.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "test_support/core.h"
#include "wifi_i.h"

namespace {

// Groups are stored big-endian, and any groups not given stay zero. v6({0x2001, 0xdb8}) is
// therefore 2001:db8::.
std::array<uint8_t, 16> v6(std::initializer_list<uint16_t> groups) {
    std::array<uint8_t, 16> out{};
    size_t i = 0;
    for(uint16_t g : groups) {
        out[2 * i] = static_cast<uint8_t>(g >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(g);
        i++;
    }
    return out;
}

struct Ipv6Case {
    std::array<uint8_t, 16> address;
    const char* text;
};

// Runs of equal length compress the first run: in 2001:db8::1:0:0:1 both runs have two zeros. A
// longer later run wins over a shorter earlier one, as in 1:0:0:2::3. A single zero group is never
// compressed, as in 1:0:2:0:3:0:4:0. Hex is lowercase without leading zeros.
TEST(WifiFormat, Ipv6CompressesTheFirstLongestZeroRun) {
    const Ipv6Case cases[] = {
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({0xfe80, 0, 0, 0, 0x1234, 0, 0, 0}), "fe80::1234:0:0:0"},
        {v6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
        {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {v6({1, 2, 3, 4, 5, 6, 0, 0}), "1:2:3:4:5:6::"},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for(const auto& c : cases) {
        char out[40];
        EXPECT_STREQ(wifi_format_ipv6(c.address.data(), out, sizeof(out)), c.text);
    }
    // A 6-byte buffer holds 5 characters and the terminator, so the text is cut to "2001:".
    char small[6];
    EXPECT_STREQ(wifi_format_ipv6(v6({0x2001, 0xdb8}).data(), small, sizeof(small)), "2001:");
}

// The BSSID is uppercase hex with colons: 17 characters plus the terminator in 18 bytes. 16 bytes
// fit the longest IPv4 text, 255.255.255.255.
TEST(WifiFormat, BssidAndIpv4) {
    const uint8_t bssid[6] = {0x0a, 0xb1, 0x00, 0xff, 0x10, 0x9c};
    char out[18];
    EXPECT_STREQ(wifi_format_bssid(bssid, out, sizeof(out)), "0A:B1:00:FF:10:9C");
    const uint8_t address[4] = {192, 168, 0, 255};
    char ip[16];
    EXPECT_STREQ(wifi_format_ipv4(address, ip, sizeof(ip)), "192.168.0.255");
}

// Each SSID fills its whole field with no terminator. The decoded length of WIFI_SSID_SIZE−1 shows
// the decoder cuts the name to make room for one.
TEST(WifiWire, ScanCountFromThePeerIsClampedToTheSlotsAndTheCallersRoom) {
    uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE] = {};
    for(size_t i = 0; i < WIFI_SCAN_RESULTS_MAX; i++) {
        uint8_t* entry = payload + i * WIFI_SCAN_RESULT_WIRE_SIZE;
        std::memset(entry, 'a' + static_cast<int>(i % 26), WIFI_SSID_SIZE); // no terminator in the field
        entry[WIFI_SSID_SIZE] = WifiSecurityModeWpa2;
        entry[WIFI_SSID_SIZE + 1] = static_cast<uint8_t>(200 + i);
    }
    struct Case {
        uint8_t count;
        size_t capacity;
        size_t expected;
    };
    // The count is clamped first to the slots, then to the caller's room. 255 with room for 40
    // gives the 28 slots, 28 with room for 20 gives 20, and 3 and 0 pass through.
    for(const Case c : {Case{255, 40, 28}, Case{28, 20, 20}, Case{3, 20, 3}, Case{0, 5, 0}}) {
        payload[WIFI_SCAN_COUNT_OFFSET] = c.count;
        WifiScanResult results[40];
        std::memset(results, 0x55, sizeof(results));
        EXPECT_EQ(wifi_scan_results_decode(payload, results, c.capacity), c.expected) << int(c.count);
        for(size_t i = 0; i < c.expected; i++) {
            EXPECT_EQ(std::strlen(results[i].ssid), WIFI_SSID_SIZE - 1u);
            EXPECT_EQ(results[i].rssi, 200 + i);
        }
        // The 0x55 fill shows nothing was written past the returned count.
        if(c.expected < 40) {
            EXPECT_EQ(static_cast<uint8_t>(results[c.expected].ssid[0]), 0x55);
        }
    }
}

// Request layout: type at 0, SSID from 1, passphrase from 35, security mode at 99. An unterminated
// passphrase is encoded as 63 bytes and a terminator. The other types leave every byte after the
// type zero, even when given credentials.
TEST(WifiWire, OnlyAConnectCarriesTheCredentials) {
    WifiCredentials credentials = {};
    std::strcpy(credentials.ssid, "Home");
    std::memset(credentials.passphrase, 'p', sizeof(credentials.passphrase)); // unterminated
    credentials.security_mode = WifiSecurityModeWpa2;
    uint8_t request[WIFI_REQUEST_SIZE];
    wifi_request_encode(WifiRequestTypeConnect, &credentials, request);
    EXPECT_EQ(request[0], WifiRequestTypeConnect);
    EXPECT_STREQ(reinterpret_cast<char*>(request + 1), "Home");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request + 35)), std::string(63, 'p'));
    EXPECT_EQ(request[99], WifiSecurityModeWpa2);
    for(WifiRequestType type : {WifiRequestTypeInit, WifiRequestTypeScan, WifiRequestTypeDisconnect}) {
        wifi_request_encode(type, &credentials, request);
        EXPECT_EQ(request[0], type);
        for(size_t i = 1; i < WIFI_REQUEST_SIZE; i++) ASSERT_EQ(request[i], 0) << "byte " << i;
    }
}

// Channel bytes 0x24 then 0x01 decode to 0x124, or 292.
TEST(WifiWire, BackendReportFieldsAreLittleEndian) {
    uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE] = {};
    payload[0] = WifiBackendStateReconnecting;
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(payload + 1, bssid, 6);
    const int32_t rssi = -67;
    std::memcpy(payload + 8, &rssi, 4);
    payload[12] = 0x24;
    payload[13] = 0x01;
    const WifiBackendInfo info = wifi_backend_info_decode(payload);
    EXPECT_EQ(info.state, WifiBackendStateReconnecting);
    EXPECT_EQ(0, std::memcmp(info.bssid, bssid, 6));
    EXPECT_EQ(info.rssi, -67);
    EXPECT_EQ(info.channel, 0x124);
}

// Format characters pass through as text. Quote and backslash get a backslash. Control bytes and
// 0xFF become \xHH in uppercase. An unterminated input is read only to WIFI_SSID_SIZE−1 bytes,
// each expanding to 4 characters, hence WIFI_SSID_SIZE*4−4.
TEST(WifiWire, SsidsReachLogsEscaped) {
    char out[WIFI_ESCAPED_SSID_SIZE];
    EXPECT_STREQ(wifi_escape_ssid("Cafe %s%n", out, sizeof(out)), "Cafe %s%n"); // an argument, never a format
    EXPECT_STREQ(wifi_escape_ssid("a\"b\\c", out, sizeof(out)), "a\\\"b\\\\c");
    EXPECT_STREQ(wifi_escape_ssid("x\r\n\x1b[2J\xff", out, sizeof(out)), "x\\x0D\\x0A\\x1B[2J\\xFF");
    char full[WIFI_SSID_SIZE + 8];
    std::memset(full, 0x01, sizeof(full)); // no terminator within the field
    EXPECT_EQ(std::strlen(wifi_escape_ssid(full, out, sizeof(out))), WIFI_SSID_SIZE * 4u - 4u);
}

// Each row pairs a state and a request with the status the table must return. Init is allowed only
// from Unknown, and backend reports are accepted while reconnecting but not while disconnected.
TEST(WifiStateTable, RequestsMeetTheStatusOfTheirState) {
    struct Case {
        WifiState state;
        WifiRequestType type;
        WifiStatus status;
    };
    const Case cases[] = {
        {WifiStateUnknown, WifiRequestTypeInit, WifiStatusOk},
        {WifiStateDisconnected, WifiRequestTypeInit, WifiStatusError},
        {WifiStateDisconnected, WifiRequestTypeScan, WifiStatusOk},
        {WifiStateConnected, WifiRequestTypeScan, WifiStatusScanNotPossible},
        {WifiStateDisconnected, WifiRequestTypeConnect, WifiStatusOk},
        {WifiStateConnected, WifiRequestTypeConnect, WifiStatusAlreadyConnected},
        {WifiStateReconnecting, WifiRequestTypeConnect, WifiStatusAlreadyConnected},
        {WifiStateConnected, WifiRequestTypeDisconnect, WifiStatusOk},
        {WifiStateConnecting, WifiRequestTypeDisconnect, WifiStatusOk},
        {WifiStateReconnecting, WifiRequestTypeDisconnect, WifiStatusOk},
        {WifiStateDisconnected, WifiRequestTypeDisconnect, WifiStatusAlreadyDisconnected},
        {WifiStateUnknown, WifiRequestTypeDisconnect, WifiStatusAlreadyDisconnected},
        {WifiStateReconnecting, WifiRequestTypeBackendInfo, WifiStatusOk},
        {WifiStateDisconnected, WifiRequestTypeBackendInfo, WifiStatusError},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(wifi_state_check_request_type(c.state, c.type), c.status) << c.state << " " << c.type;
    }
}

// An unlisted transition dies with a message naming the source state, and a value outside the enum
// (9) dies with its own message. The last two calls are listed transitions and must return
// normally.
TEST(WifiStateTableDeathTest, AnUnlistedTransitionStopsTheSystem) {
    zuvotest::start_core();
    EXPECT_DEATH(wifi_state_check_transition(WifiStateUnknown, WifiStateConnected),
        "Invalid transition from WifiStateUnknown");
    EXPECT_DEATH(wifi_state_check_transition(WifiStateDisconnected, WifiStateConnected),
        "Invalid transition from WifiStateDisconnected");
    EXPECT_DEATH(wifi_state_check_transition(WifiStateDisconnecting, WifiStateConnecting),
        "Invalid transition from WifiStateDisconnecting");
    EXPECT_DEATH(wifi_state_check_transition(static_cast<WifiState>(9), WifiStateConnected), "Invalid WifiState value");
    wifi_state_check_transition(WifiStateConnected, WifiStateDisconnected); // a lost link
    wifi_state_check_transition(WifiStateReconnecting, WifiStateDisconnecting);
}

} // namespace
