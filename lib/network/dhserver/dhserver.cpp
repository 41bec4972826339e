// The DHCP datagram logic. A datagram comes from any computer on the link: the fixed part, the cookie and the
// hardware address type are checked before anything is read, options are walked within the datagram, and a
// reply starts from zero so nothing of an earlier one leaks.
#include "dhserver.h"

#include <string.h>

namespace {

// Byte offsets into the BOOTP fixed part. secs and flags are two bytes each, the addresses four,
// chaddr six as checked below, and the cookie's four bytes at 236 end the DHSERV_FIXED_SIZE of
// 240.
constexpr size_t kOp = 0;
constexpr size_t kHtype = 1;
constexpr size_t kHlen = 2;
constexpr size_t kSecs = 8;
constexpr size_t kFlags = 10;
constexpr size_t kCiaddr = 12;
constexpr size_t kYiaddr = 16;
constexpr size_t kChaddr = 28;
constexpr size_t kCookie = 236;
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};

// Option codes. Pad and end are single bytes with no length. Every other option is code, length,
// then that many value bytes, as find_option walks them.
constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptSubnet = 1;
constexpr uint8_t kOptRouter = 3;
constexpr uint8_t kOptDns = 6;
constexpr uint8_t kOptDomain = 15;
constexpr uint8_t kOptRequestedIp = 50;
constexpr uint8_t kOptLeaseTime = 51;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptServerId = 54;
constexpr uint8_t kOptEnd = 255;

// Values of the message type option; datagrams of any other type get no answer.
constexpr uint8_t kDiscover = 1;
constexpr uint8_t kRequest = 3;

// A view into the datagram, never a copy. value stays null when the option is absent; a present
// option of length 0 still has a non-null value.
struct Option {
    const uint8_t* value = nullptr;
    size_t length = 0;
};

// The first option `code` among the datagram's options, never reading past size.
Option find_option(const uint8_t* d, size_t size, uint8_t code) {
    // The walk starts right after the cookie. Example: options 53,1,1 at 240 give value at 242
    // with length 1. An option whose stated length runs past size ends the walk, so nothing after
    // it is found.
    size_t at = DHSERV_FIXED_SIZE;
    while(at < size) {
        const uint8_t c = d[at];
        if(c == kOptEnd) break;
        if(c == kOptPad) {
            at++;
            continue;
        }
        // The code and length bytes must both lie inside the datagram before the length is read.
        if(at + 2 > size) break;
        const size_t length = d[at + 1];
        // length is at most 255 and size at most DHSERV_DATAGRAM_MAX, so this sum cannot wrap.
        if(at + 2 + length > size) break;
        if(c == code) return Option{d + at + 2, length};
        at += 2 + length;
    }
    return Option{};
}

// True for n zero bytes; used for the free-lease marker and for an unset router or DNS address.
bool is_zero(const uint8_t* p, size_t n) {
    for(size_t i = 0; i < n; i++) {
        if(p[i]) return false;
    }
    return true;
}

// The first entry held by this hardware address. dhserv_process rejects an all-zero chaddr first,
// so this never matches a free entry.
dhcp_entry_t* entry_by_mac(dhcp_config_t* c, const uint8_t* mac) {
    for(int i = 0; i < c->num_entry; i++) {
        if(memcmp(c->entries[i].mac, mac, 6) == 0) return &c->entries[i];
    }
    return nullptr;
}

// The first entry with this address, whether free or held.
dhcp_entry_t* entry_by_addr(dhcp_config_t* c, const uint8_t* addr) {
    for(int i = 0; i < c->num_entry; i++) {
        if(memcmp(c->entries[i].addr, addr, 4) == 0) return &c->entries[i];
    }
    return nullptr;
}

// The lowest-index free entry, so the first new computer is offered entries[0].
dhcp_entry_t* free_entry(dhcp_config_t* c) {
    for(int i = 0; i < c->num_entry; i++) {
        if(is_zero(c->entries[i].mac, 6)) return &c->entries[i];
    }
    return nullptr;
}

// Appends options to a reply after the fixed part; out must have DHSERV_DATAGRAM_MAX bytes.
class Writer {
public:
    explicit Writer(uint8_t* out)
        : out_(out) {
    }
    void option(uint8_t code, const void* value, size_t length) {
        // One byte is always kept for end(). An option that would not fit is dropped whole, while
        // a later, shorter one may still fit.
        if(at_ + 2 + length > DHSERV_DATAGRAM_MAX - 1) return; // the end option always fits
        out_[at_++] = code;
        out_[at_++] = static_cast<uint8_t>(length);
        memcpy(out_ + at_, value, length);
        at_ += length;
    }
    void end() {
        out_[at_++] = kOptEnd;
    }

private:
    uint8_t* out_;
    size_t at_ = DHSERV_FIXED_SIZE;
};

// Builds the whole reply in out. It copies the request's first 236 bytes, including the
// transaction id and chaddr the client matches on, then sets op to 2 and yiaddr. Options go in a
// fixed order: type, server id, lease, mask, router, domain, DNS.
void make_reply(const dhcp_config_t* c, const uint8_t* server, const uint8_t* mask, const uint8_t* in,
    const dhcp_entry_t* entry, uint8_t type, uint8_t* out) {
    // Zeroing all DHSERV_DATAGRAM_MAX bytes first leaves nothing of an earlier reply behind the
    // end option.
    memset(out, 0, DHSERV_DATAGRAM_MAX);
    memcpy(out, in, kCookie);
    out[kOp] = 2;
    // secs and flags from the request are not echoed; the broadcast flag is cleared here.
    memset(out + kSecs, 0, 2);
    memset(out + kFlags, 0, 2);
    memcpy(out + kYiaddr, entry->addr, 4);
    memcpy(out + kCookie, kMagic, 4);
    Writer w(out);
    w.option(kOptMessageType, &type, 1);
    w.option(kOptServerId, server, 4);
    // The lease goes most significant byte first: 86400 gives 0, 1, 0x51, 0x80.
    const uint8_t lease[4] = {static_cast<uint8_t>(entry->lease >> 24), static_cast<uint8_t>(entry->lease >> 16),
        static_cast<uint8_t>(entry->lease >> 8), static_cast<uint8_t>(entry->lease)};
    w.option(kOptLeaseTime, lease, 4);
    w.option(kOptSubnet, mask, 4);
    if(!is_zero(c->router, 4)) w.option(kOptRouter, c->router, 4);
    if(c->domain) {
        // Reads at most DHSERV_DOMAIN_MAX + 1 bytes of the string. A longer domain is cut to
        // DHSERV_DOMAIN_MAX, and an empty one sends no option.
        size_t length = strnlen(c->domain, DHSERV_DOMAIN_MAX + 1);
        if(length > DHSERV_DOMAIN_MAX) length = DHSERV_DOMAIN_MAX;
        if(length) w.option(kOptDomain, c->domain, length);
    }
    if(!is_zero(c->dns, 4)) w.option(kOptDns, c->dns, 4);
    w.end();
}

} // namespace

// Validates the datagram, finds its message type, then offers or binds a lease in config->entries.
// The enum value given to make_reply doubles as the message type it writes: 2 for an offer, 5 for
// an ack.
extern "C" DhservReply dhserv_process(dhcp_config_t* config, const uint8_t server_addr[4], const uint8_t netmask[4],
    const uint8_t* datagram, size_t size, uint8_t out[DHSERV_DATAGRAM_MAX]) {
    // Bytes past DHSERV_DATAGRAM_MAX are never read, so options placed there are unseen.
    if(size > DHSERV_DATAGRAM_MAX) size = DHSERV_DATAGRAM_MAX;
    // Only a request (op 1) from Ethernet (htype 1, six-byte address) carrying the cookie is
    // considered.
    if(size < DHSERV_FIXED_SIZE || datagram[kOp] != 1 || datagram[kHtype] != 1 || datagram[kHlen] != 6 ||
        memcmp(datagram + kCookie, kMagic, 4) != 0) {
        return DhservReplyNone;
    }
    const uint8_t* mac = datagram + kChaddr;
    if(is_zero(mac, 6)) return DhservReplyNone; // the free-lease marker is nobody's address
    const Option type = find_option(datagram, size, kOptMessageType);
    // A missing type and a type that is not exactly one byte are both ignored.
    if(type.length != 1) return DhservReplyNone;

    // An offer binds nothing: the entry stays free until a request names it. The client's own held
    // lease is preferred, and the first free one is used otherwise.
    if(type.value[0] == kDiscover) {
        const dhcp_entry_t* entry = entry_by_mac(config, mac);
        if(!entry) entry = free_entry(config);
        if(!entry) return DhservReplyNone;
        make_reply(config, server_addr, netmask, datagram, entry, DhservReplyOffer, out);
        return DhservReplyOffer;
    }
    if(type.value[0] == kRequest) {
        const Option requested = find_option(datagram, size, kOptRequestedIp);
        if(requested.value == nullptr) {
            // A renewal names its address in ciaddr; it is answered only for the lease this client holds.
            dhcp_entry_t* entry = entry_by_mac(config, mac);
            // The ciaddr must equal the address this client already holds; another address or
            // another client's address gets no answer.
            if(!entry || memcmp(entry->addr, datagram + kCiaddr, 4) != 0) return DhservReplyNone;
            make_reply(config, server_addr, netmask, datagram, entry, DhservReplyAck, out);
            return DhservReplyAck;
        }
        // A requested address must be four bytes. Every lease held by this hardware address is
        // then freed, so a client re-requesting its own address finds it free and gets it back.
        if(requested.length != 4) return DhservReplyNone;
        while(dhcp_entry_t* held = entry_by_mac(config, mac)) memset(held->mac, 0, 6);
        dhcp_entry_t* entry = entry_by_addr(config, requested.value);
        // Silence when no lease has that address or another computer holds it.
        if(!entry || !is_zero(entry->mac, 6)) return DhservReplyNone;
        memcpy(entry->mac, mac, 6);
        make_reply(config, server_addr, netmask, datagram, entry, DhservReplyAck, out);
        return DhservReplyAck;
    }
    // Other message types get no answer and change no lease.
    return DhservReplyNone;
}
