// The Wi-Fi service: one request at a time to the co-processor, its answers and reports, the published state, the
// saved network and the bring-up of the network interface, all on the service's own loop.
#include <cstring>

#include "wifi_i.h"

// The tag leads every line this service logs, which is how the tests match its lines as "[WifiSrv]
// ...".
#define TAG "WifiSrv"

namespace {

// ---- the published state ----------------------------------------------------------------------------------

WifiInfo info_get(Wifi* wifi) {
    // Returns a copy of the published record, so a change reaches readers only once it is written
    // back with tavi_state_set.
    WifiInfo info;
    tavi_state_get(wifi->state, &info);
    return info;
}

void info_clear(WifiInfo* info) {
    std::memset(info, 0, sizeof(*info));
    // -99 is the signal strength published when there is no link; a fresh service reports it while
    // disconnected.
    info->rssi = -99;
}

// Enters a state, keeping what is published.
void enter(Wifi* wifi, WifiState to) {
    // The transition is checked against the state published now, before the record is changed;
    // SSID, address and radio fields carry over.
    WifiInfo info = info_get(wifi);
    wifi_state_check_transition(info.state, to);
    info.state = to;
    tavi_state_set(wifi->state, &info);
}

// Enters a state with the published record cleared.
void enter_cleared(Wifi* wifi, WifiState to) {
    // Used where the network is gone for good, so the SSID and address vanish from the record
    // while the state changes.
    WifiInfo info = info_get(wifi);
    wifi_state_check_transition(info.state, to);
    info_clear(&info);
    info.state = to;
    tavi_state_set(wifi->state, &info);
}

const char* escaped(const char* ssid, char (&out)[WIFI_ESCAPED_SSID_SIZE]) {
    // The buffer's size comes from its array type, so a caller can only pass a buffer of
    // WIFI_ESCAPED_SSID_SIZE.
    return wifi_escape_ssid(ssid, out, sizeof(out));
}

void log_connected(const WifiInfo& info) {
    char ssid[WIFI_ESCAPED_SSID_SIZE];
    // Only the IPv4 address is logged, as four dotted bytes, after the escaped SSID; the
    // passphrase never appears.
    const uint8_t* a = info.ip_config.ip4.address;
    TAVI_LOG_I(TAG, "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu",
        escaped(info.ssid, ssid), a[0], a[1], a[2], a[3]);
}

// ---- the request in flight ----------------------------------------------------------------------------------

// A result for a waiting caller that a later step of the same request must not overwrite.
void record_outcome(Wifi* wifi, WifiStatus status) {
    tavi::MutexLock lock(wifi->api_mutex);
    // WifiStatusMax marks a result not yet written, so the first outcome wins: a DHCP timeout
    // records ConfigurationFailed, and the follow-up disconnect later completes with Ok, yet the
    // caller still sees ConfigurationFailed.
    if(wifi->message.result && *wifi->message.result == WifiStatusMax) *wifi->message.result = status;
}

void complete(Wifi* wifi, WifiStatus status) {
    // Cleared first, so a deadline or a late answer arriving after this point finds no request to
    // match.
    wifi->in_flight = false;
    tavi_event_loop_timer_stop(wifi->deadline);
    {
        tavi::MutexLock lock(wifi->api_mutex);
        WifiMessage& m = wifi->message;
        // A caller is blocked only when a lock was given; the service's own requests carry none,
        // so nothing is unlocked or written for them.
        if(m.lock) {
            if(*m.result == WifiStatusMax) *m.result = status;
            api_lock_unlock(m.lock);
        }
        // The caller's pointers are dropped under api_mutex, the same lock the scan decode takes,
        // so nothing writes into a caller's buffers after it has been released.
        m.result = nullptr;
        m.lock = nullptr;
        m.scan_results = nullptr;
        m.scan_count = nullptr;
    }
    // Wipes the passphrase so it does not stay in memory, or reach a later follow-up request, once
    // the request is done.
    std::memset(&wifi->message.credentials, 0, sizeof(wifi->message.credentials));
    // Released last: this admits the next request, which overwrites wifi->message, so all of the
    // cleanup above must already be done.
    tavi_semaphore_release(wifi->api_semaphore);
}

// The service's own requests: dropped when one is already in flight.
void request_nonblocking(Wifi* wifi, const WifiMessage& message) {
    // Timeout 0: the loop thread never blocks here. If a request holds the slot, this one is lost,
    // not queued.
    if(tavi_semaphore_acquire(wifi->api_semaphore, 0) != TaviStatusOk) {
        TAVI_LOG_D(TAG, "Request type: %d dropped, another is in flight", message.type);
        return;
    }
    {
        tavi::MutexLock lock(wifi->api_mutex);
        wifi->message = message;
        // No caller waits on the service's own requests, so complete() skips the result write and
        // the unlock for them.
        wifi->message.result = nullptr;
        wifi->message.lock = nullptr;
    }
    // The request starts later on the loop, in start_request, and not on the thread that called
    // this.
    tavi_event_loop_set_custom_event(wifi->loop, WifiEventRequest);
}

uint32_t deadline_of(Wifi* wifi, WifiRequestType type) {
    switch(type) {
    case WifiRequestTypeInit:
        return wifi->timeouts.init_ms;
    case WifiRequestTypeScan:
        return wifi->timeouts.scan_ms;
    case WifiRequestTypeConnect:
        return wifi->timeouts.connect_ms;
    // Disconnect takes this branch, as does any other type.
    default:
        return wifi->timeouts.disconnect_ms;
    }
}

// Declared ahead because a failed send leads into the failure handling defined further down.
void request_failed(Wifi* wifi, WifiRequestType type, WifiStatus status);

// A co-processor without Wi-Fi never answers Init: after the first failure, the retries log at debug level.
void log_failed(Wifi* wifi, WifiRequestType type, WifiStatus status) {
    // init_failures is raised in request_failed after this is logged, so the first Init failure
    // logs as an error and every retry after it logs at debug level.
    const TaviLogLevel level = type == WifiRequestTypeInit && wifi->init_failures > 0 ? TaviLogLevelDebug
                                                                                       : TaviLogLevelError;
    tavi_log_print_format(level, TAG, "Request type: %d failed with status: %d", type, status);
}

void send_request(Wifi* wifi, WifiRequestType type) {
    wifi->message.type = type;
    // The request is encoded from the message's credentials; the tests check that a disconnect
    // request goes out with every byte after its type set to 0.
    wifi_request_encode(type, &wifi->message.credentials, wifi->request);
    wifi->in_flight = true;
    wifi->in_flight_type = type;
    // The deadline starts before the send, so the time the link takes to accept the request also
    // counts against it.
    tavi_event_loop_timer_start(wifi->deadline, deadline_of(wifi, type));
    // A short or timed-out send is handled like a request that was never answered: the same
    // logging and request_failed path that on_deadline takes.
    if(intercom_tx(wifi->control, wifi->request, WIFI_REQUEST_SIZE, wifi->timeouts.send_ms) != WIFI_REQUEST_SIZE) {
        TAVI_LOG_D(TAG, "Request type: %d could not be sent", type);
        wifi->in_flight = false;
        tavi_event_loop_timer_stop(wifi->deadline);
        log_failed(wifi, type, WifiStatusTimeout);
        request_failed(wifi, type, WifiStatusTimeout);
    }
}

// ---- DHCP ---------------------------------------------------------------------------------------------------

void cancel_dhcp_wait(Wifi* wifi) {
    // Safe to call when nothing is pending, which lets every disconnect path call it without
    // checking first.
    if(wifi->dhcp_wait == WifiDhcpWaitNone) return;
    wifi->dhcp_wait = WifiDhcpWaitNone;
    // Dropping the arm makes any later wifi_net_address_supplied from the network stack a no-op.
    wifi->dhcp_armed = false;
    tavi_event_loop_timer_stop(wifi->dhcp_timer);
    wifi->net->disarm(wifi);
}

// After a connect that could not be completed: the co-processor is told to let go, on the same request slot, so
// the caller completes once that is done (with the outcome already recorded).
void follow_up_disconnect(Wifi* wifi) {
    cancel_dhcp_wait(wifi);
    // Keeps the saved network: only a disconnect the caller asked for resets the settings.
    wifi->message.forget_on_disconnect = false;
    enter(wifi, WifiStateDisconnecting);
    // The request slot from the connect is still held, so no other request can start before this
    // one, and the connect's caller stays blocked until this disconnect ends.
    send_request(wifi, WifiRequestTypeDisconnect);
}

void disconnect_on_own(Wifi* wifi) {
    // The service's own disconnect, used when a reconnect cannot get an address; it has no caller,
    // and it is lost if another request is in flight.
    WifiMessage message = {};
    message.type = WifiRequestTypeDisconnect;
    request_nonblocking(wifi, message);
}

void bring_up_succeeded(Wifi* wifi, WifiDhcpWait purpose) {
    WifiIpConfig config;
    // The published address is the one the interface reports, which may be a DHCP lease, while the
    // settings below keep the caller's own ip_config.
    wifi->net->get_ip_config(wifi, &config);
    WifiInfo info = info_get(wifi);
    wifi_state_check_transition(info.state, WifiStateConnected);
    info.ip_config = config;
    info.state = WifiStateConnected;
    tavi_state_set(wifi->state, &info);
    // Only a caller's connect is saved; a reconnect joins a network that is already saved.
    if(purpose == WifiDhcpWaitConnect) {
        WifiSettings settings;
        settings.credentials = wifi->message.credentials;
        settings.ip_config = wifi->message.ip_config;
        wifi_settings_save(wifi->settings, &settings);
    }
    log_connected(info);
    // A reconnect has no request in flight, so only a connect completes here, and only after it
    // has been saved and logged.
    if(purpose == WifiDhcpWaitConnect) complete(wifi, WifiStatusOk);
}

void bring_up_failed(Wifi* wifi, WifiDhcpWait purpose) {
    // The interface goes down before the co-processor is told to disconnect, in both cases.
    wifi->net->down(wifi);
    if(purpose == WifiDhcpWaitConnect) {
        record_outcome(wifi, WifiStatusConfigurationFailed);
        follow_up_disconnect(wifi);
    } else {
        disconnect_on_own(wifi);
    }
}

void bring_up(Wifi* wifi, const WifiIpConfig& config, WifiDhcpWait purpose) {
    // Armed before up(), so an address reported while up() runs still raises an event;
    // on_address_supplied then decides whether it counts.
    wifi->dhcp_armed = config.mgmt == WifiIpManagementDynamic;
    switch(wifi->net->up(wifi, &config)) {
    case WifiNetUpDone:
        wifi->dhcp_armed = false;
        bring_up_succeeded(wifi, purpose);
        break;
    case WifiNetUpFailed:
        wifi->dhcp_armed = false;
        bring_up_failed(wifi, purpose);
        break;
    // The answer arrives later through wifi_net_address_supplied, or the DHCP timer ends the wait.
    case WifiNetUpPending:
        TAVI_LOG_I(TAG, "Waiting for IP configuration");
        wifi->dhcp_wait = purpose;
        tavi_event_loop_timer_start(wifi->dhcp_timer, wifi->timeouts.dhcp_ms);
        break;
    }
}

void on_dhcp_timeout(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // The purpose is read before cancel_dhcp_wait, because that call resets it to
    // WifiDhcpWaitNone.
    const WifiDhcpWait purpose = wifi->dhcp_wait;
    // Guards a timer that fires after an address already ended the wait.
    if(purpose == WifiDhcpWaitNone) return;
    cancel_dhcp_wait(wifi);
    TAVI_LOG_E(TAG, "Failed to receive IP configuration");
    bring_up_failed(wifi, purpose);
}

void on_address_supplied(Wifi* wifi) {
    const WifiDhcpWait purpose = wifi->dhcp_wait;
    // A bring-up that was given up on may still report: only an address now in place ends the current wait.
    if(purpose == WifiDhcpWaitNone || !wifi->net->has_address(wifi)) return;
    wifi->dhcp_wait = WifiDhcpWaitNone;
    wifi->dhcp_armed = false;
    tavi_event_loop_timer_stop(wifi->dhcp_timer);
    // The wait is closed before bring_up_succeeded, so a second event for the same bring-up finds
    // WifiDhcpWaitNone and is ignored.
    bring_up_succeeded(wifi, purpose);
}

// ---- requests and their answers ---------------------------------------------------------------------------

void settings_step(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiSettings settings;
    wifi_settings_load(wifi->settings, &settings);
    if(settings.credentials.ssid[0] == '\0') {
        TAVI_LOG_I(TAG, "No SSID specified");
        return;
    }
    WifiMessage message = {};
    message.type = WifiRequestTypeConnect;
    message.credentials = settings.credentials;
    message.ip_config = settings.ip_config;
    request_nonblocking(wifi, message);
    // Both local copies held the passphrase, so both are wiped after the message has been copied
    // into the request slot.
    std::memset(&settings, 0, sizeof(settings));
    std::memset(&message, 0, sizeof(message));
}

// Called once at start-up, then again by the init_retry timer after each failed Init.
void request_init(void* context) {
    WifiMessage message = {};
    message.type = WifiRequestTypeInit;
    request_nonblocking(static_cast<Wifi*>(context), message);
}

void request_failed(Wifi* wifi, WifiRequestType type, WifiStatus status) {
    switch(type) {
    case WifiRequestTypeInit:
        wifi->init_failures++;
        // Completed before the retry timer starts, so the slot is free when request_init asks for
        // it again.
        complete(wifi, status);
        tavi_event_loop_timer_start(wifi->init_retry, wifi->timeouts.init_retry_ms);
        break;
    case WifiRequestTypeConnect:
        // Only a timeout leaves the co-processor's state unknown; any other failure status already
        // means it is not joined.
        if(status == WifiStatusTimeout) {
            // The co-processor may still be joining: it is told to stop.
            record_outcome(wifi, status);
            follow_up_disconnect(wifi);
        } else {
            // The saved network stays: a router still starting must not make the device forget it.
            wifi->net->down(wifi);
            enter(wifi, WifiStateDisconnected);
            complete(wifi, status);
        }
        break;
    case WifiRequestTypeDisconnect:
        cancel_dhcp_wait(wifi);
        // Ends Disconnected even when the co-processor never confirmed; the settings stay because
        // only the success path resets them.
        wifi->net->down(wifi);
        enter_cleared(wifi, WifiStateDisconnected);
        complete(wifi, status);
        break;
    default:
        complete(wifi, status);
        break;
    }
}

void on_deadline(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // The response may have cleared in_flight just before this timer callback ran; the late timer
    // then does nothing.
    if(!wifi->in_flight) return;
    wifi->in_flight = false;
    log_failed(wifi, wifi->in_flight_type, WifiStatusTimeout);
    request_failed(wifi, wifi->in_flight_type, WifiStatusTimeout);
}

void start_request(Wifi* wifi) {
    WifiMessage& m = wifi->message;
    const WifiInfo info = info_get(wifi);
    const WifiStatus check = wifi_state_check_request_type(info.state, m.type);
    // Refusals such as a connect while connected or a scan while not connected end here, with
    // nothing sent on the link.
    if(check != WifiStatusOk) {
        TAVI_LOG_E(TAG, "Request type: %d failed with status: %d", m.type, check);
        complete(wifi, check);
        return;
    }
    if(m.type == WifiRequestTypeConnect) {
        WifiInfo next = info;
        // The SSID and security mode are published as Connecting before the request goes out, so a
        // failed attempt still shows which network was tried.
        wifi_state_check_transition(info.state, WifiStateConnecting);
        wifi_copy_text(next.ssid, sizeof(next.ssid), reinterpret_cast<const uint8_t*>(m.credentials.ssid),
            sizeof(m.credentials.ssid));
        next.security_mode = m.credentials.security_mode;
        next.state = WifiStateConnecting;
        tavi_state_set(wifi->state, &next);
        char ssid[WIFI_ESCAPED_SSID_SIZE];
        TAVI_LOG_I(TAG, "Connecting to \"%s\"", escaped(next.ssid, ssid));
    } else if(m.type == WifiRequestTypeDisconnect) {
        // A caller's disconnect ends any reconnect that is waiting for DHCP before the
        // co-processor is asked.
        cancel_dhcp_wait(wifi);
        enter(wifi, WifiStateDisconnecting);
    }
    send_request(wifi, m.type);
}

void on_response(Wifi* wifi, const uint8_t* response) {
    const uint8_t type = response[0];
    const uint8_t status = response[1];
    // Types past Disconnect, and statuses at or above WifiStatusMax, are outside the known ranges
    // and cannot be trusted; reports never reach this function.
    if(type > WifiRequestTypeDisconnect || status >= WifiStatusMax) {
        TAVI_LOG_W(TAG, "Response of type %u with status %u dropped", type, status);
        return;
    }
    // A late answer to a request that already timed out, or one of the wrong type, must not
    // complete whatever is in flight now.
    if(!wifi->in_flight || type != wifi->in_flight_type) {
        TAVI_LOG_W(TAG, "Response of type %u without its request dropped", type);
        return;
    }
    wifi->in_flight = false;
    tavi_event_loop_timer_stop(wifi->deadline);
    const auto request = static_cast<WifiRequestType>(type);
    if(status != WifiStatusOk) {
        log_failed(wifi, request, static_cast<WifiStatus>(status));
        request_failed(wifi, request, static_cast<WifiStatus>(status));
        return;
    }
    // The payload starts at byte 4 of the response, after the type byte and the status byte.
    const uint8_t* payload = response + 4;
    switch(request) {
    case WifiRequestTypeInit:
        // Init's payload gives the interface its MAC address.
        wifi->net->init(wifi, payload);
        enter_cleared(wifi, WifiStateDisconnected);
        complete(wifi, WifiStatusOk);
        // Pended rather than called, so the saved-network step runs after this handler has
        // returned, with the request slot already free.
        tavi_event_loop_pend_callback(wifi->loop, settings_step, wifi);
        break;
    case WifiRequestTypeScan: {
        // Held across the decode because complete() clears the caller's buffer pointers under the
        // same mutex.
        tavi::MutexLock lock(wifi->api_mutex);
        if(wifi->message.scan_results && wifi->message.scan_count) {
            *wifi->message.scan_count =
                wifi_scan_results_decode(payload, wifi->message.scan_results, wifi->message.scan_capacity);
        }
    }
        complete(wifi, WifiStatusOk);
        break;
    case WifiRequestTypeConnect:
        // A successful join completes only once the interface is up; bring_up either finishes it
        // or starts a DHCP wait.
        bring_up(wifi, wifi->message.ip_config, WifiDhcpWaitConnect);
        break;
    case WifiRequestTypeDisconnect:
        wifi->net->down(wifi);
        enter_cleared(wifi, WifiStateDisconnected);
        // Only a caller's disconnect forgets the network; the service's own follow-ups keep it for the next boot.
        if(wifi->message.forget_on_disconnect) wifi_settings_reset(wifi->settings);
        complete(wifi, WifiStatusOk);
        break;
    default:
        break;
    }
}

void on_report(Wifi* wifi, const uint8_t* response) {
    const WifiBackendInfo report = wifi_backend_info_decode(response + 4);
    // Reports with a state past Reconnecting are outside the known range and are dropped.
    if(report.state > WifiBackendStateReconnecting) {
        TAVI_LOG_W(TAG, "Backend report with state %u dropped", report.state);
        return;
    }
    const WifiInfo info = info_get(wifi);
    char ssid[WIFI_ESCAPED_SSID_SIZE];
    escaped(info.ssid, ssid);
    // The state changes only from Connected or Reconnecting. While disconnected or connecting, a
    // report updates just the radio fields below.
    if(info.state == WifiStateConnected) {
        if(report.state == WifiBackendStateReconnecting) {
            TAVI_LOG_W(TAG, "Disconnected from \"%s\", trying to reconnect", ssid);
            wifi->net->down(wifi);
            enter(wifi, WifiStateReconnecting);
        } else if(report.state == WifiBackendStateDisconnected) {
            // The co-processor gave up on the network: the link is lost, not waiting to come back.
            TAVI_LOG_W(TAG, "Disconnected from \"%s\"", ssid);
            wifi->net->down(wifi);
            enter_cleared(wifi, WifiStateDisconnected);
        }
    } else if(info.state == WifiStateReconnecting) {
        // Skipped while a reconnect is already waiting for DHCP, so a repeated Connected report
        // does not start a second bring-up.
        if(report.state == WifiBackendStateConnected && wifi->dhcp_wait == WifiDhcpWaitNone) {
            TAVI_LOG_I(TAG, "Reconnected to \"%s\"", ssid);
            bring_up(wifi, info.ip_config, WifiDhcpWaitReconnect);
        } else if(report.state == WifiBackendStateDisconnected) {
            cancel_dhcp_wait(wifi);
            wifi->net->down(wifi);
            enter_cleared(wifi, WifiStateDisconnected);
        }
    }
    // Read again because the branches above may have changed the state; the radio fields are
    // written even after a clear, so the newest signal always shows.
    WifiInfo now = info_get(wifi);
    std::memcpy(now.bssid, report.bssid, sizeof(now.bssid));
    now.channel = report.channel;
    now.rssi = report.rssi;
    tavi_state_set(wifi->state, &now);
}

// Takes a slot's message out, so that the receive thread can fill it again at once.
bool take(Wifi* wifi, WifiSlot& slot, uint8_t* out) {
    tavi::MutexLock lock(wifi->slot_mutex);
    if(!slot.full) return false;
    // The message is copied out under the lock, and the slot is freed at once, so it is never read
    // while control_rx writes it.
    std::memcpy(out, slot.data, WIFI_RESPONSE_SIZE);
    slot.full = false;
    return true;
}

void on_custom_event(uint32_t events, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(events & WifiEventRequest) start_request(wifi);
    // Reused by both handlers below; each one finishes before the next take overwrites the buffer.
    static uint8_t buffer[WIFI_RESPONSE_SIZE]; // the service thread's only; kept off its stack
    // Several events can arrive in one wake-up. A request starts first, then its answer is read,
    // then a report, then a DHCP result.
    if((events & WifiEventResponse) && take(wifi, wifi->response, buffer)) on_response(wifi, buffer);
    if((events & WifiEventBackendReport) && take(wifi, wifi->report, buffer)) on_report(wifi, buffer);
    if(events & WifiEventAddressSupplied) on_address_supplied(wifi);
}

// On the link's receive thread: never waits for the service. A report replaces an unread older one; the
// answer to the request in flight has its own slot, and a second answer while one is unread is dropped.
void control_rx(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(size != WIFI_RESPONSE_SIZE) {
        TAVI_LOG_W(TAG, "Response of %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    const bool report = data[0] == WifiRequestTypeBackendInfo;
    bool dropped = false;
    {
        tavi::MutexLock lock(wifi->slot_mutex);
        WifiSlot& slot = report ? wifi->report : wifi->response;
        // An unread answer is kept and the new one dropped, since only one request is ever in
        // flight; an unread report is simply overwritten with the newer one.
        if(slot.full && !report) {
            dropped = true;
            wifi->responses_dropped++;
        } else {
            if(slot.full) wifi->reports_coalesced++;
            std::memcpy(slot.data, data, WIFI_RESPONSE_SIZE);
            slot.full = true;
        }
    }
    if(dropped) {
        TAVI_LOG_W(TAG, "Response of type %u while another is unread dropped", data[0]);
        return;
    }
    // Signalled after the lock is released, so this thread never holds the slot lock while it
    // wakes the loop.
    tavi_event_loop_set_custom_event(wifi->loop, report ? WifiEventBackendReport : WifiEventResponse);
}

} // namespace

void wifi_net_address_supplied(Wifi* wifi) {
    // Callable from any thread. The exchange lets only the first report after each arming raise an
    // event, and the event is handled later on the loop.
    if(wifi->dhcp_armed.exchange(false)) tavi_event_loop_set_custom_event(wifi->loop, WifiEventAddressSupplied);
}

int32_t wifi_srv_run(const WifiNetOps* net, const WifiTimeouts* timeouts) {
    tavi_check(net && timeouts);
    Wifi* wifi = tavi::make<Wifi>();
    wifi->loop = tavi_event_loop_alloc();
    // A single permit: at most one request, from a caller or from the service, is in flight at a
    // time.
    wifi->api_semaphore = tavi_semaphore_alloc(1, 1);
    wifi->api_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    wifi->slot_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    // The published record is allocated before the record is created, so callers can read it from
    // the start.
    wifi->state = tavi_state_alloc(sizeof(WifiInfo));
    wifi->net = net;
    wifi->timeouts = *timeouts;
    wifi->deadline = tavi_event_loop_timer_alloc(wifi->loop, on_deadline, TaviEventLoopTimerTypeOnce, wifi);
    wifi->init_retry = tavi_event_loop_timer_alloc(wifi->loop, request_init, TaviEventLoopTimerTypeOnce, wifi);
    wifi->dhcp_timer = tavi_event_loop_timer_alloc(wifi->loop, on_dhcp_timeout, TaviEventLoopTimerTypeOnce, wifi);
    wifi->settings = wifi_settings_alloc();
    wifi->intercom = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    // The callback is installed before the channel opens, so the first frame received can already
    // signal the loop.
    tavi_event_loop_set_custom_event_callback(wifi->loop, on_custom_event, wifi);
    wifi->control = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, control_rx, wifi);
    // Queues the first Init as an event; it is handled once the loop below runs.
    request_init(wifi);
    tavi_record_create(RECORD_WIFI, wifi);
    // The loop handles every request, answer, report, timer and DHCP result on this one thread.
    tavi_event_loop_run(wifi->loop);
    return 0;
}
