// Received frames into the stack, without the loopback addresses a neighbour could forge.
#include "lwip_glue.h"

#include <cstdint>
#include <cstring>

#include "lwip/def.h"
#include "lwip/prot/ethernet.h"
#include "lwip/prot/ip4.h"
#include "lwip/tcpip.h"

namespace {

constexpr uint16_t kIpv4Header = 20;

bool in_loopback_net(uint32_t address_network_order) {
    return (lwip_ntohl(address_network_order) >> 24) == 127;
}

// Whether p carries an IPv4 packet that is sent from or to 127/8. Reads through the buffer chain.
bool from_or_to_loopback(struct pbuf* p, const struct netif* inp) {
    uint16_t ip_offset = 0;
    if(inp->flags & (NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET)) {
        uint16_t type = 0;
        if(pbuf_copy_partial(p, &type, sizeof(type), ETH_PAD_SIZE + 12) != sizeof(type)) return false;
        if(type != PP_HTONS(ETHTYPE_IP)) return false;
        ip_offset = SIZEOF_ETH_HDR; // the padding included
    } else {
        uint8_t version = 0;
        if(pbuf_copy_partial(p, &version, 1, 0) != 1 || (version >> 4) != 4) return false;
    }
    uint8_t header[kIpv4Header];
    // Too short to name its addresses: not a packet the stack accepts either way, so it goes no further.
    if(pbuf_copy_partial(p, header, sizeof(header), ip_offset) != sizeof(header)) return true;
    uint32_t source = 0;
    uint32_t destination = 0;
    std::memcpy(&source, header + 12, sizeof(source));
    std::memcpy(&destination, header + 16, sizeof(destination));
    return in_loopback_net(source) || in_loopback_net(destination);
}

} // namespace

extern "C" err_t lwip_glue_netif_input(struct pbuf* p, struct netif* inp) {
    LWIP_ASSERT("lwip_glue_netif_input: no frame or interface", p != nullptr && inp != nullptr);
    if(from_or_to_loopback(p, inp)) {
        pbuf_free(p);
        return ERR_OK;
    }
    return tcpip_input(p, inp);
}
