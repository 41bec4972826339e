// Shared by the Wi-Fi tests: a scripted co-processor on the raw link peer, which answers the service's requests
// on the control channel and trades frames on the data channel.
#pragma once

#include "link_test_support.h"

#include <array>
#include <atomic>
#include <set>

#include "wifi_i.h"

namespace wifitest {

using linktest::Peer;

// Returned at payload offset 4 of every Init answer. This is the device MAC the net test expects
// as the source of its frames.
inline const uint8_t kMac[6] = {0x02, 0x5a, 0x56, 0x00, 0x00, 0x01};

using Request = std::array<uint8_t, WIFI_REQUEST_SIZE>;
using Response = std::vector<uint8_t>;

// A detached thread runs serve(). It polls the peer's frames, records control requests and data
// frames under mu_, and answers the requests. Tests read copies through requests() and
// data_frames(), and steer the answers through silent, connect_status and scan_count_byte.
class FakeCoproc {
public:
    // The thread never stops and uses this and peer_. The object and the peer must therefore stay
    // alive for the rest of the process.
    explicit FakeCoproc(Peer& peer)
        : peer_(peer) {
        std::thread([this] { serve(); }).detach();
    }

    // Requests of these types get no answer.
    std::set<uint8_t> silent;
    // Atomic, so a test can change the connect answer while the serve thread reads it.
    std::atomic<uint8_t> connect_status{WifiStatusOk};
    // Written as the scan answer's count byte, apart from the slots filled, so tests can claim
    // more results than exist.
    std::atomic<uint8_t> scan_count_byte{3};

    // Returns a copy taken under the lock, so the caller can iterate while the serve thread keeps
    // appending.
    std::vector<Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Matches on byte 0, the request type, and counts every recorded request, including those left
    // unanswered.
    size_t count(WifiRequestType type) {
        size_t n = 0;
        for(const auto& r : requests()) n += r[0] == type;
        return n;
    }
    bool wait_requests(WifiRequestType type, size_t n) {
        return linktest::wait_until([&] { return count(type) >= n; });
    }

    // Zero-filled to the full response size. Byte 0 holds the type, byte 1 the status, and the
    // payload starts at byte 4.
    static Response response(uint8_t type, uint8_t status) {
        Response r(WIFI_RESPONSE_SIZE, 0);
        r[0] = type;
        r[1] = status;
        return r;
    }
    // Payload layout: state at 0, BSSID at 1–6, RSSI at 8–11 copied in host byte order, and the
    // channel little-endian at 12–13. Channel 0x124 becomes 0x24, then 0x01.
    static Response report(WifiBackendState state, int32_t rssi, uint16_t channel, uint8_t bssid_last = 0x77) {
        Response r = response(WifiRequestTypeBackendInfo, WifiStatusOk);
        r[4] = state;
        const uint8_t bssid[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, bssid_last};
        std::memcpy(&r[5], bssid, 6);
        std::memcpy(&r[12], &rssi, 4);
        r[16] = static_cast<uint8_t>(channel);
        r[17] = static_cast<uint8_t>(channel >> 8);
        return r;
    }
    // Defaults to the control channel. Ethernet frames are passed with the data channel.
    void send(const Response& r, uint8_t channel = IntercomChannelIdWifiControl) {
        peer_.send_frame(channel, r);
    }

private:
    // An empty response tells serve() to send nothing.
    Response answer(const Request& request) {
        {
            std::lock_guard lock(mu_);
            if(silent.count(request[0])) return {};
        }
        switch(request[0]) {
        case WifiRequestTypeInit: {
            Response r = response(WifiRequestTypeInit, WifiStatusOk);
            std::memcpy(&r[4], kMac, 6);
            return r;
        }
        // All WIFI_SCAN_RESULTS_MAX slots are filled with "net<i>", WPA2 and an RSSI byte of 40+i.
        // The zeroed buffer terminates each name.
        case WifiRequestTypeScan: {
            Response r = response(WifiRequestTypeScan, WifiStatusOk);
            for(size_t i = 0; i < WIFI_SCAN_RESULTS_MAX; i++) {
                uint8_t* entry = &r[4 + i * WIFI_SCAN_RESULT_WIRE_SIZE];
                const std::string name = "net" + std::to_string(i);
                std::memcpy(entry, name.data(), name.size());
                entry[WIFI_SSID_SIZE] = WifiSecurityModeWpa2;
                entry[WIFI_SSID_SIZE + 1] = static_cast<uint8_t>(40 + i);
            }
            r[4 + WIFI_SCAN_COUNT_OFFSET] = scan_count_byte;
            return r;
        }
        case WifiRequestTypeConnect:
            return response(WifiRequestTypeConnect, connect_status);
        default:
            return response(request[0], WifiStatusOk);
        }
    }

    // For each channel, it announces readiness with a {0, channel} frame on IntercomChannelIdMax,
    // but only after the raw handshake.
    void serve() {
        while(!peer_.raw_handshake_done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for(uint8_t channel : {IntercomChannelIdWifiControl, IntercomChannelIdWifiData}) {
            const uint8_t ready[2] = {0, channel};
            peer_.send_frame(IntercomChannelIdMax, ready);
        }
        size_t seen = 0;
        while(true) {
            const auto frames = peer_.frames();
            // seen indexes into frames(), so it relies on frames() keeping every received frame in
            // order. Each frame is handled once.
            for(; seen < frames.size(); seen++) {
                const auto& f = frames[seen];
                // The frame header is the channel in byte 0, then the payload length little-endian
                // in bytes 1–2. The payload follows from byte 3.
                const size_t size = f[1] | (f[2] << 8);
                if(f[0] == IntercomChannelIdWifiData) {
                    std::lock_guard lock(mu_);
                    // Copies are capped at 1019 bytes, which is the bound the net test checks.
                    data_frames_.emplace_back(f.begin() + 3, f.begin() + 3 + std::min<size_t>(size, 1019));
                    continue;
                }
                // Control frames of any other length are ignored and never recorded.
                if(f[0] != IntercomChannelIdWifiControl || size != WIFI_REQUEST_SIZE) continue;
                Request request;
                std::memcpy(request.data(), &f[3], WIFI_REQUEST_SIZE);
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(request);
                }
                const Response r = answer(request);
                if(!r.empty()) send(r);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

public:
    // Takes the same lock as the lookup in answer().
    void set_silent(std::initializer_list<uint8_t> types) {
        std::lock_guard lock(mu_);
        silent = types;
    }

private:
    Peer& peer_;
    // Guards silent, requests_ and data_frames_.
    std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::vector<uint8_t>> data_frames_;

public:
    // Ethernet frames the device sent on the data channel.
    std::vector<std::vector<uint8_t>> data_frames() {
        std::lock_guard lock(mu_);
        return data_frames_;
    }
};

} // namespace wifitest
