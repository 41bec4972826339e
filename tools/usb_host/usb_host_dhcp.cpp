// A minimal DHCP client on raw Ethernet frames: broadcast DISCOVER and REQUEST from 0.0.0.0, replies read from
// whatever comes back on UDP port 68 with our transaction identifier.
#include "usb_host_dhcp.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace usbhost {

namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with zero,
// carries are folded back, and the result is inverted. For example, 0x4500 plus 0xFFFF is 0x144FF,
// which folds to 0x4500 and inverts to 0xBAFF.
uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for(size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if(size & 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes dhcp_frame(const uint8_t mac[6], uint32_t xid, uint8_t type, const uint8_t* requested, const uint8_t* server) {
    // Fixed BOOTP part: request opcode, Ethernet hardware type, a hardware address length of 6,
    // the transaction id big-endian at offset 4, and the client hardware address at offset 28.
    Bytes dhcp(240, 0);
    dhcp[0] = 1;
    dhcp[1] = 1;
    dhcp[2] = 6;
    dhcp[4] = static_cast<uint8_t>(xid >> 24);
    dhcp[5] = static_cast<uint8_t>(xid >> 16);
    dhcp[6] = static_cast<uint8_t>(xid >> 8);
    dhcp[7] = static_cast<uint8_t>(xid);
    dhcp[10] = 0x80; // answer by broadcast: we have no address yet
    std::memcpy(dhcp.data() + 28, mac, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(dhcp.data() + 236, cookie, 4);
    dhcp.insert(dhcp.end(), {53, 1, type});
    if(requested) {
        dhcp.insert(dhcp.end(), {50, 4});
        dhcp.insert(dhcp.end(), requested, requested + 4);
    }
    if(server) {
        dhcp.insert(dhcp.end(), {54, 4});
        dhcp.insert(dhcp.end(), server, server + 4);
    }
    dhcp.push_back(255);
    // Padded to 300 bytes. A DISCOVER's options end at byte 244, so the IP length is 20+8+300=328
    // and the frame is 342 bytes.
    dhcp.resize(300, 0);

    Bytes f(14 + 20 + 8 + dhcp.size());
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, mac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f.data() + 14;
    const size_t ip_length = 20 + 8 + dhcp.size();
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip_length >> 8);
    ip[3] = static_cast<uint8_t>(ip_length);
    ip[8] = 64;
    ip[9] = 17;
    std::memset(ip + 16, 0xFF, 4);
    // The header checksum is computed while bytes 10-11 are still zero, as the sum requires.
    const uint16_t sum = checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    uint8_t* udp = ip + 20;
    udp[1] = 68;
    udp[3] = 67;
    const size_t udp_length = 8 + dhcp.size();
    udp[4] = static_cast<uint8_t>(udp_length >> 8);
    udp[5] = static_cast<uint8_t>(udp_length);
    std::memcpy(f.data() + 42, dhcp.data(), dhcp.size());
    return f;
}

struct Reply {
    uint8_t type = 0;
    uint8_t yiaddr[4] = {};
    Lease lease;
};

// Accepts only an IPv4 UDP reply (opcode 2) to port 68 carrying our xid. The IP header length is
// taken from IHL, so any IP options are skipped. yiaddr is the offered address, and the options
// fill in the type, server, mask, lease time and domain. Returns true only when a message-type
// option was seen.
bool parse_reply(const uint8_t* f, size_t size, uint32_t xid, Reply* r) {
    if(size < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0x00) return false;
    const uint8_t* ip = f + 14;
    const size_t ihl = (ip[0] & 0x0F) * 4u;
    if(ip[9] != 17 || ihl < 20 || size < 14 + ihl + 8 + 240) return false;
    const uint8_t* udp = ip + ihl;
    if(udp[2] != 0 || udp[3] != 68) return false;
    const uint8_t* d = udp + 8;
    const size_t dsize = size - 14 - ihl - 8;
    const uint32_t got = static_cast<uint32_t>(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7]);
    if(d[0] != 2 || got != xid) return false;
    std::memcpy(r->yiaddr, d + 16, 4);
    std::memcpy(r->lease.address, d + 16, 4);
    // Option walk: 0 is a one-byte pad and 255 ends the list. An option whose length runs past the
    // data stops the walk, keeping what was already read.
    for(size_t at = 240; at < dsize && d[at] != 255;) {
        if(d[at] == 0) {
            at++;
            continue;
        }
        if(at + 2 > dsize || at + 2 + d[at + 1] > dsize) break;
        const uint8_t code = d[at];
        const uint8_t length = d[at + 1];
        const uint8_t* v = d + at + 2;
        if(code == 53 && length == 1) r->type = v[0];
        if(code == 54 && length == 4) std::memcpy(r->lease.server, v, 4);
        if(code == 1 && length == 4) std::memcpy(r->lease.mask, v, 4);
        if(code == 51 && length == 4) r->lease.seconds = static_cast<uint32_t>(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
        if(code == 15) r->lease.domain.assign(reinterpret_cast<const char*>(v), length);
        at += 2 + length;
    }
    return r->type != 0;
}

} // namespace

std::string dotted(const uint8_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Two exchanges: DISCOVER waiting for an OFFER, then a REQUEST for the offered address to that
// server, waiting for an ACK. limit_ms applies to each exchange separately, so the whole call may
// take up to twice that.
bool dhcp_obtain(Link& link, const uint8_t mac[6], int limit_ms, Lease* lease, std::string* error) {
    // Shared with the handler, which the link's reader may still be running when this returns.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        Reply reply;
        bool have = false;
    };
    auto state = std::make_shared<State>();
    // A random xid, so replies carrying any other transaction id are ignored.
    const uint32_t xid = std::random_device{}();
    link.set_frame_handler([state, xid](const uint8_t* f, size_t size) {
        Reply r;
        if(!parse_reply(f, size, xid, &r)) return;
        std::lock_guard lock(state->mu);
        state->reply = r;
        state->have = true;
        state->cv.notify_all();
    });
    // Sends the frame again every second until the wanted type arrives or limit_ms passes. have is
    // cleared before each send, so neither a reply of the wrong type nor one left from the
    // previous exchange ever satisfies the wait.
    auto exchange = [&](const Bytes& frame, uint8_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while(std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mu);
                state->have = false;
            }
            link.send_frame(frame.data(), frame.size());
            std::unique_lock lock(state->mu);
            if(state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->have && state->reply.type == want; })) {
                return true;
            }
        }
        return false;
    };
    bool ok = exchange(dhcp_frame(mac, xid, 1, nullptr, nullptr), 2);
    Reply offer;
    {
        std::lock_guard lock(state->mu);
        offer = state->reply;
    }
    if(!ok) {
        *error = "no DHCP offer";
    } else {
        ok = exchange(dhcp_frame(mac, xid, 3, offer.yiaddr, offer.lease.server), 5);
        if(!ok) *error = "no DHCP acknowledgement";
    }
    // Cleared on both paths, so this handler sees no further frames; the caller installs its own
    // next.
    link.set_frame_handler(nullptr);
    if(!ok) return false;
    std::lock_guard lock(state->mu);
    *lease = state->reply.lease;
    return true;
}

} // namespace usbhost
