// The stack started for a test, and the fake Ethernet interface.
#include "lwip_test_support.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "lwip/etharp.h"
#include "lwip/prot/ethernet.h"
#include "lwip/tcpip.h"
#include "lwip_glue.h"
#include "netif/ethernet.h"

#include "test_support/core.h"

namespace lwiptest {

void start_stack() {
    // The static initialiser runs once per process, and later calls return at once. The
    // done-callback runs on the core thread and releases ready. If that does not happen within
    // 30000, the wait fails and tavi_check stops the test.
    static const bool started = [] {
        zuvotest::start_core_quiet();
        zuvotest::run_on_thread(
            [] {
                TaviSemaphore* ready = tavi_semaphore_alloc(1, 0);
                tcpip_init([](void* context) { tavi_semaphore_release(static_cast<TaviSemaphore*>(context)); },
                           ready);
                tavi_check(tavi_semaphore_acquire(ready, 30000) == TaviStatusOk);
                tavi_semaphore_free(ready);
            },
            "StackStart");
        return true;
    }();
    (void)started;
}

// netif->state points back at this Impl so link_output can find the queue. The mutex guards sent,
// and changed wakes take_sent.
struct FakeEthernet::Impl {
    struct netif netif {};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> sent;
};

namespace {

// The most frames kept. Further frames are dropped, yet link_output still returns ERR_OK.
constexpr size_t kMaxKept = 256;

err_t link_output(struct netif* netif, struct pbuf* p) {
    auto* impl = static_cast<FakeEthernet::Impl*>(netif->state);
    // The leading ETH_PAD_SIZE bytes are stripped, so frames read as they would on the wire: a
    // 44-byte pbuf gives a 42-byte frame.
    Frame frame(p->tot_len - ETH_PAD_SIZE);
    pbuf_copy_partial(p, frame.data(), (u16_t)frame.size(), ETH_PAD_SIZE);
    std::lock_guard<std::mutex> lock(impl->mutex);
    if(impl->sent.size() < kMaxKept) impl->sent.push_back(std::move(frame));
    impl->changed.notify_all();
    return ERR_OK;
}

err_t netif_init(struct netif* netif) {
    netif->name[0] = 'T';
    netif->name[1] = 'E';
    netif->mtu = 1500;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    // The Ethernet flags make lwip_glue_netif_input skip the padding to reach the IP header;
    // output goes through ARP resolution.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = link_output;
    return ERR_OK;
}

void put16(Frame& frame, uint16_t value) {
    frame.push_back((uint8_t)(value >> 8));
    frame.push_back((uint8_t)value);
}

void put_address(Frame& frame, const char* dotted) {
    ip4_addr_t address = ip4(dotted);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address.addr);
    frame.insert(frame.end(), bytes, bytes + 4);
}

void ethernet_header(Frame& frame, const MacAddress& destination, const MacAddress& source, uint16_t type) {
    frame.insert(frame.end(), destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    put16(frame, type);
}

} // namespace

FakeEthernet::FakeEthernet(const MacAddress& mac, const char* address, const char* mask)
    : impl_(new Impl)
    , mac_(mac) {
    ip4_addr_t ip = ip4(address);
    ip4_addr_t netmask = ip4(mask);
    ip4_addr_t gateway = ip4("0.0.0.0");
    // netif_init leaves hwaddr alone, so the MAC is set before netif_add. The add and both up
    // calls run under the core lock that sys_check_core_locking demands.
    std::memcpy(impl_->netif.hwaddr, mac.data(), mac.size());
    LOCK_TCPIP_CORE();
    netif_add(&impl_->netif, &ip, &netmask, &gateway, impl_, netif_init, lwip_glue_netif_input);
    netif_set_link_up(&impl_->netif);
    netif_set_up(&impl_->netif);
    UNLOCK_TCPIP_CORE();
}

FakeEthernet::~FakeEthernet() {
    LOCK_TCPIP_CORE();
    // The netif lives inside Impl, so it is removed from the stack before Impl is deleted.
    netif_remove(&impl_->netif);
    UNLOCK_TCPIP_CORE();
    delete impl_;
}

err_t FakeEthernet::receive(const Frame& frame) {
    // The buffer reserves the padding ahead of the frame that lwip_glue_netif_input expects: a
    // 42-byte ARP request becomes a 44-byte pbuf with its data at offset 2.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(frame.size() + ETH_PAD_SIZE), PBUF_POOL);
    if(p == nullptr) return ERR_MEM;
    pbuf_take_at(p, frame.data(), (u16_t)frame.size(), ETH_PAD_SIZE);
    err_t result = impl_->netif.input(p, &impl_->netif);
    // Only an error leaves p with the caller; dropped loopback frames were already freed and
    // return ERR_OK.
    if(result != ERR_OK) pbuf_free(p);
    return result;
}

Frame FakeEthernet::take_sent(uint32_t limit_ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate also catches frames queued before the wait and guards against spurious
    // wake-ups. On timeout an empty Frame comes back.
    if(!impl_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !impl_->sent.empty(); })) {
        return {};
    }
    Frame frame = std::move(impl_->sent.front());
    impl_->sent.pop_front();
    return frame;
}

struct netif* FakeEthernet::netif() {
    return &impl_->netif;
}

ip4_addr_t ip4(const char* dotted) {
    ip4_addr_t address;
    // A string that does not parse gives 0.0.0.0.
    if(!ip4addr_aton(dotted, &address)) ip4_addr_set_zero(&address);
    return address;
}

Frame udp_frame(const MacAddress& destination, const MacAddress& source, const char* source_ip,
                const char* destination_ip, uint16_t source_port, uint16_t destination_port,
                const std::string& payload) {
    Frame frame;
    ethernet_header(frame, destination, source, ETHTYPE_IP);
    const size_t ip_start = frame.size();
    const uint16_t udp_length = (uint16_t)(8 + payload.size());
    // 0x45 means version 4 and a header of five 32-bit words (20 bytes).
    frame.push_back(0x45);
    frame.push_back(0);
    put16(frame, (uint16_t)(20 + udp_length));
    put16(frame, 0x1234); // identification
    put16(frame, 0); // no fragments
    frame.push_back(64); // time to live
    frame.push_back(17); // UDP
    put16(frame, 0); // checksum, below
    put_address(frame, source_ip);
    put_address(frame, destination_ip);
    uint32_t sum = 0;
    // The one's-complement sum of the ten header words, taken while the checksum field is still 0.
    // Carries are folded back in until 16 bits remain.
    for(size_t i = ip_start; i < ip_start + 20; i += 2) sum += (uint32_t)(frame[i] << 8 | frame[i + 1]);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = (uint16_t)~sum;
    frame[ip_start + 10] = (uint8_t)(checksum >> 8);
    frame[ip_start + 11] = (uint8_t)checksum;
    put16(frame, source_port);
    put16(frame, destination_port);
    put16(frame, udp_length);
    // A zero UDP checksum over IPv4 means none was computed, and the stack accepts it.
    put16(frame, 0); // no UDP checksum
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Frame arp_request(const MacAddress& source, const char* sender_ip, const char* target_ip) {
    Frame frame;
    ethernet_header(frame, MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, source, ETHTYPE_ARP);
    // The ARP body follows: hardware type, protocol type, address lengths 6 and 4, operation, then
    // the sender pair and a zero target MAC before the target IP.
    put16(frame, 1); // Ethernet
    put16(frame, ETHTYPE_IP);
    frame.push_back(6);
    frame.push_back(4);
    put16(frame, 1); // request
    frame.insert(frame.end(), source.begin(), source.end());
    put_address(frame, sender_ip);
    frame.insert(frame.end(), 6, 0);
    put_address(frame, target_ip);
    return frame;
}

} // namespace lwiptest
