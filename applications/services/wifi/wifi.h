// The Wi-Fi service: drives the co-processor's radio over the link, publishes the Wi-Fi state and remembers the
// last network that worked.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavi/core/state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

#define WIFI_SSID_SIZE 34
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_BSSID_SIZE 6
#define WIFI_SCAN_RESULTS_MAX 28

typedef enum {
    WifiStateUnknown = 0, // co-processor not yet initialised
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5, // link lost, the co-processor is trying again
} WifiState;

typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9, // not yet known inside a blocking call; never returned
} WifiStatus;

typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4, // only ever an unsolicited report
} WifiRequestType;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

typedef enum {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

typedef enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendState;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

// Addresses in network order.
typedef struct {
    uint8_t address[4];
    uint8_t gateway[4];
    uint8_t mask[4];
} WifiIpv4Settings;

// Carried, never configured.
typedef struct {
    uint8_t local[16];
    uint8_t global[16];
    uint8_t gateway[16];
} WifiIpv6Settings;

typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

// The published state.
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[WIFI_BSSID_SIZE];
    int32_t rssi; // dBm, -99 when unknown
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;

typedef struct {
    char ssid[WIFI_SSID_SIZE]; // always terminated
    uint8_t security_mode;
    uint8_t rssi; // as the co-processor reports it
} WifiScanResult;

typedef struct Wifi Wifi;

// Blocking. Fills at most max_count (not 0) results and their number. Refused unless Disconnected.
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, size_t max_count);
// Blocking until the link is configured or has failed.
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
// Blocking. A successful disconnect forgets the saved network.
WifiStatus wifi_disconnect(Wifi* wifi);
// Always WifiStatusOk: a copy of the published state.
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
// The state cell of one WifiInfo: subscribers get the current value at once and after every change.
TaviState* wifi_get_state(Wifi* wifi);

// Display helpers; each writes a terminated text of at most size - 1 characters and returns out.
// "AA:BB:CC:DD:EE:FF" (18 bytes with the terminator).
char* wifi_format_bssid(const uint8_t bssid[WIFI_BSSID_SIZE], char* out, size_t size);
// "192.168.1.2" (16 bytes).
char* wifi_format_ipv4(const uint8_t address[4], char* out, size_t size);
// Eight groups "%hx" joined by ':', the first longest run of two or more zero groups as "::" (40 bytes).
char* wifi_format_ipv6(const uint8_t address[16], char* out, size_t size);

// "open", "wpa", …, "unsupported"; NULL outside the table.
const char* wifi_security_mode_text(WifiSecurityMode mode);
// "WifiStateUnknown", …; NULL outside the table.
const char* wifi_state_name(WifiState state);

// Service entry: the service over the lwIP interface "WL".
int32_t wifi_srv(void* context);

#ifdef __cplusplus
}
#endif
