// The service's public calls: blocking requests with bounded waits, and the published state.
#include <cstring>

#include "wifi_i.h"

#define TAG "WifiSrv"

namespace {

// The longest a request can take inside the service: a connect that times out at each step and is followed by
// a disconnect that times out too, with the sends; then room for a loaded machine.
uint32_t request_bound_ms(const Wifi* wifi) {
    const WifiTimeouts& t = wifi->timeouts;
    return t.connect_ms + t.dhcp_ms + t.disconnect_ms + 2 * t.send_ms + 5000;
}

WifiStatus blocking_request(Wifi* wifi, WifiMessage message) {
    WifiStatus result = WifiStatusMax;
    const uint32_t bound = request_bound_ms(wifi);
    if(tavi_semaphore_acquire(wifi->api_semaphore, bound) != TaviStatusOk) {
        TAVI_LOG_W(TAG, "Request type: %d not started, another did not end in time", message.type);
        return WifiStatusTimeout;
    }
    TaviApiLock lock = api_lock_alloc_locked();
    message.result = &result;
    message.lock = lock;
    {
        tavi::MutexLock guard(wifi->api_mutex);
        wifi->message = message;
    }
    std::memset(&message.credentials, 0, sizeof(message.credentials));
    tavi_event_loop_set_custom_event(wifi->loop, WifiEventRequest);
    tavi_event_flag_wait(lock, TAVI_API_LOCK_EVENT, TaviFlagWaitAny, bound);
    WifiStatus outcome;
    {
        // The service writes the result and drops these pointers under the same lock; a caller that gives up
        // takes them back so that nothing is written to its stack afterwards.
        tavi::MutexLock guard(wifi->api_mutex);
        if(wifi->message.lock == lock) {
            wifi->message.result = nullptr;
            wifi->message.lock = nullptr;
            wifi->message.scan_results = nullptr;
            wifi->message.scan_count = nullptr;
            TAVI_LOG_W(TAG, "Request type: %d gave no answer in time", message.type);
        }
        outcome = result == WifiStatusMax ? WifiStatusTimeout : result;
    }
    api_lock_free(lock);
    return outcome;
}

} // namespace

extern "C" {

WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, size_t max_count) {
    tavi_check(wifi && results && count && max_count);
    *count = 0;
    WifiMessage message = {};
    message.type = WifiRequestTypeScan;
    message.scan_results = results;
    message.scan_count = count;
    message.scan_capacity = max_count;
    return blocking_request(wifi, message);
}

WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    tavi_check(wifi && credentials && ip_config);
    WifiMessage message = {};
    message.type = WifiRequestTypeConnect;
    // Bounded and terminated whatever the caller's buffers hold.
    wifi_copy_text(message.credentials.ssid, sizeof(message.credentials.ssid),
        reinterpret_cast<const uint8_t*>(credentials->ssid), sizeof(credentials->ssid));
    wifi_copy_text(message.credentials.passphrase, sizeof(message.credentials.passphrase),
        reinterpret_cast<const uint8_t*>(credentials->passphrase), sizeof(credentials->passphrase));
    message.credentials.security_mode = credentials->security_mode;
    message.ip_config = *ip_config;
    return blocking_request(wifi, message);
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    tavi_check(wifi);
    WifiMessage message = {};
    message.type = WifiRequestTypeDisconnect;
    message.forget_on_disconnect = true;
    return blocking_request(wifi, message);
}

WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    tavi_check(wifi && info);
    tavi_state_get(wifi->state, info);
    return WifiStatusOk;
}

TaviState* wifi_get_state(Wifi* wifi) {
    tavi_check(wifi);
    return wifi->state;
}

} // extern "C"
