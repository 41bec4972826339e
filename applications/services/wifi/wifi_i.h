// The Wi-Fi service's record, its wire messages and the seam to the network interface, shared by its files.
#pragma once

#include <atomic>
#include <cstdint>

#include "intercom.h"
#include "tavi/core/core.h"
#include "wifi.h"

#define WIFI_REQUEST_SIZE 100
#define WIFI_RESPONSE_SIZE 1016
#define WIFI_RESPONSE_PAYLOAD_SIZE 1012
#define WIFI_SCAN_RESULT_WIRE_SIZE 36
#define WIFI_SCAN_COUNT_OFFSET 1008

// Custom events of the service's loop.
enum : uint32_t {
    WifiEventRequest = (1U << 0),
    WifiEventResponse = (1U << 1),
    WifiEventBackendReport = (1U << 2),
    WifiEventAddressSupplied = (1U << 3),
};

// How long each exchange may take before it completes with WifiStatusTimeout.
typedef struct {
    uint32_t init_ms; // the co-processor answers Init at once once it runs; a late one is asked again
    uint32_t scan_ms;
    uint32_t connect_ms; // association and authentication, the co-processor's own retries included
    uint32_t disconnect_ms;
    uint32_t dhcp_ms; // from link up to an address
    uint32_t init_retry_ms; // pause before Init is asked again after a failure
    uint32_t send_ms; // handing one request to the link
} WifiTimeouts;

extern const WifiTimeouts wifi_timeouts_default;

typedef enum {
    WifiNetUpDone = 0, // configured (static)
    WifiNetUpPending = 1, // DHCP runs; wifi_net_address_supplied() follows
    WifiNetUpFailed = 2,
} WifiNetUpResult;

// The network interface behind the service: lwIP's "WL" in the firmware, a fake in the service's tests. Every
// operation runs on the service thread.
typedef struct {
    // Creates the interface with the co-processor's MAC address.
    void (*init)(Wifi* wifi, const uint8_t mac[WIFI_BSSID_SIZE]);
    WifiNetUpResult (*up)(Wifi* wifi, const WifiIpConfig* config);
    // The wait for DHCP is abandoned: no more wifi_net_address_supplied() for this bring-up.
    void (*disarm)(Wifi* wifi);
    // Whether the interface holds an IPv4 address now.
    bool (*has_address)(Wifi* wifi);
    void (*down)(Wifi* wifi);
    void (*get_ip_config)(Wifi* wifi, WifiIpConfig* config);
} WifiNetOps;

// Called by the interface (any thread, never blocks) when DHCP has supplied an address.
void wifi_net_address_supplied(Wifi* wifi);

// Runs the service with this interface and these deadlines; never returns.
int32_t wifi_srv_run(const WifiNetOps* net, const WifiTimeouts* timeouts);

struct WifiMessage {
    WifiRequestType type;
    // A blocking caller's: where the result goes (written only while WifiStatusMax) and its completion lock.
    WifiStatus* result;
    TaviApiLock lock;
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    WifiScanResult* scan_results;
    size_t* scan_count;
    size_t scan_capacity;
    // A caller's disconnect forgets the saved network; the service's own follow-ups do not.
    bool forget_on_disconnect;
};

typedef enum {
    WifiDhcpWaitNone = 0,
    WifiDhcpWaitConnect = 1,
    WifiDhcpWaitReconnect = 2,
} WifiDhcpWait;

struct WifiSlot {
    uint8_t data[WIFI_RESPONSE_SIZE];
    bool full;
};

struct Wifi {
    TaviEventLoop* loop;
    TaviSemaphore* api_semaphore; // one request in flight
    TaviMutex* api_mutex; // the caller-facing pointers of message, against a caller that gave up
    TaviState* state; // WifiInfo
    Intercom* intercom;
    IntercomChannel* control;
    IntercomChannel* data;
    const WifiNetOps* net;
    void* net_context; // the interface's own record
    WifiTimeouts timeouts;

    WifiMessage message;
    uint8_t request[WIFI_REQUEST_SIZE];
    bool in_flight; // a request was sent and its answer is awaited
    WifiRequestType in_flight_type;
    TaviEventLoopTimer* deadline;
    TaviEventLoopTimer* init_retry;
    uint32_t init_failures;

    WifiDhcpWait dhcp_wait;
    TaviEventLoopTimer* dhcp_timer;
    std::atomic<bool> dhcp_armed; // read by the interface's callback on the stack's thread

    // Filled by the link's receive thread, emptied by the service: it never waits for the service.
    TaviMutex* slot_mutex;
    WifiSlot response; // the answer to the request in flight
    WifiSlot report; // the newest backend report
    uint32_t responses_dropped;
    uint32_t reports_coalesced;

    void* settings; // SettingProvider
};

// ---- wire ----
void wifi_request_encode(WifiRequestType type, const WifiCredentials* credentials, uint8_t out[WIFI_REQUEST_SIZE]);

struct WifiBackendInfo {
    uint8_t state;
    uint8_t bssid[WIFI_BSSID_SIZE];
    int32_t rssi;
    uint16_t channel;
};
WifiBackendInfo wifi_backend_info_decode(const uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE]);
// Copies at most capacity results; the peer's count is clamped to the 28 slots. Returns the number copied.
size_t wifi_scan_results_decode(
    const uint8_t payload[WIFI_RESPONSE_PAYLOAD_SIZE], WifiScanResult* results, size_t capacity);
// A text field from the peer, copied bounded and always terminated.
void wifi_copy_text(char* out, size_t out_size, const uint8_t* field, size_t field_size);
// The SSID as a log line may carry it: quotes, backslashes and control or non-ASCII bytes escaped.
const char* wifi_escape_ssid(const char* ssid, char* out, size_t size);
#define WIFI_ESCAPED_SSID_SIZE (WIFI_SSID_SIZE * 4)

// ---- settings ----
typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettings;

void* wifi_settings_alloc(void);
void wifi_settings_load(void* provider, WifiSettings* settings);
void wifi_settings_save(void* provider, const WifiSettings* settings);
void wifi_settings_reset(void* provider);
void wifi_settings_defaults(WifiSettings* settings);

// ---- state table ----
// The status a request meets in this state (WifiStatusOk when accepted).
WifiStatus wifi_state_check_request_type(WifiState state, WifiRequestType type);
// Stops the system on a transition the table does not hold.
void wifi_state_check_transition(WifiState from, WifiState to);
