// The USB link's DHCP server: any datagram a computer sends. Beside memory and undefined behaviour: a reply is
// always a BOOTREPLY with the cookie, its options end within the reply, and leases only ever go to the
// hardware address of the datagram that took them.
// Input: one byte of leases already taken (a bit each), then the datagram.
#include <cstdlib>
#include <cstring>

#include "dhserver.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const uint8_t taken = input.u8();
    const auto datagram = input.rest();
    dhcp_entry_t entries[3] = {};
    for(int i = 0; i < 3; i++) {
        const uint8_t addr[4] = {10, 0, 4, static_cast<uint8_t>(21 + i)};
        std::memcpy(entries[i].addr, addr, 4);
        entries[i].lease = 86400;
        if(taken & (1 << i)) entries[i].mac[5] = static_cast<uint8_t>(0xE0 + i);
    }
    dhcp_config_t config = {};
    config.port = 67;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = entries;
    const uint8_t server[4] = {10, 0, 4, 20};
    const uint8_t mask[4] = {255, 255, 255, 0};
    uint8_t out[DHSERV_DATAGRAM_MAX + 1];
    out[DHSERV_DATAGRAM_MAX] = 0x5A;
    const DhservReply reply = dhserv_process(&config, server, mask, datagram.data(), datagram.size(), out);
    if(out[DHSERV_DATAGRAM_MAX] != 0x5A) zuvofuzz::fail("reply written past its size");
    if(reply != DhservReplyNone) {
        if(out[0] != 2 || out[236] != 99 || out[239] != 99) zuvofuzz::fail("reply without BOOTREPLY and cookie");
        if(out[240] != 53 || out[242] != reply) zuvofuzz::fail("reply type not first");
    }
    for(int i = 0; i < 3; i++) {
        const uint8_t* mac = entries[i].mac;
        const bool empty = std::memcmp(mac, "\0\0\0\0\0\0", 6) == 0;
        const bool original = (taken & (1 << i)) && mac[5] == 0xE0 + i && std::memcmp(mac, "\0\0\0\0\0", 5) == 0;
        const bool sender = datagram.size() >= 34 && std::memcmp(mac, datagram.data() + 28, 6) == 0;
        if(!empty && !original && !sender) zuvofuzz::fail("lease given to an address that did not ask");
    }
    return 0;
}
