// The DHCP server on lwIP's UDP: bound to port 67 of the USB interface alone, and answering on that interface
// alone. A broadcast reply sent without naming the interface would leave through the default one (Wi-Fi).
#include <string.h>

#include "dhserver.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace {

struct udp_pcb* g_pcb = nullptr;
dhcp_config_t* g_config = nullptr;
uint8_t g_in[DHSERV_DATAGRAM_MAX];
uint8_t g_out[DHSERV_DATAGRAM_MAX];

void udp_recv_proc(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    (void)arg;
    (void)addr;
    const u16_t size = p->tot_len < DHSERV_DATAGRAM_MAX ? p->tot_len : DHSERV_DATAGRAM_MAX;
    const u16_t copied = pbuf_copy_partial(p, g_in, size, 0);
    pbuf_free(p);
    struct netif* netif = g_config->netif;
    const DhservReply reply = dhserv_process(g_config, reinterpret_cast<const uint8_t*>(netif_ip4_addr(netif)),
        reinterpret_cast<const uint8_t*>(netif_ip4_netmask(netif)), g_in, copied, g_out);
    if(reply == DhservReplyNone) return;
    struct pbuf* q = pbuf_alloc(PBUF_TRANSPORT, DHSERV_DATAGRAM_MAX, PBUF_RAM);
    if(q == nullptr) return;
    pbuf_take(q, g_out, DHSERV_DATAGRAM_MAX);
    udp_sendto_if(pcb, q, IP_ADDR_BROADCAST, port, netif);
    pbuf_free(q);
}

} // namespace

extern "C" int dhserv_init(dhcp_config_t* config) {
    dhserv_free();
    struct udp_pcb* pcb = udp_new();
    if(pcb == nullptr) return ERR_MEM;
    udp_bind_netif(pcb, config->netif);
    const err_t err = udp_bind(pcb, IP4_ADDR_ANY, config->port);
    if(err != ERR_OK) {
        udp_remove(pcb);
        return err;
    }
    g_config = config;
    g_pcb = pcb;
    udp_recv(pcb, udp_recv_proc, nullptr);
    return ERR_OK;
}

extern "C" void dhserv_free(void) {
    if(g_pcb == nullptr) return;
    udp_remove(g_pcb);
    g_pcb = nullptr;
    g_config = nullptr;
}
