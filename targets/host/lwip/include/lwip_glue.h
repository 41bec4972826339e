// What the device's network interfaces share on top of the TCP/IP stack: the one way a received frame enters it.
#pragma once

#include "lwip/err.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// The input function of every interface of the device (Wi-Fi "WL", USB "EX"): pass it as the input of
// netif_add() and hand each received frame to netif->input(p, netif), from any thread, without the core lock.
//
// A frame whose IPv4 source or destination lies in 127.0.0.0/8 is dropped (and freed) here, ERR_OK returned:
// the servers trust the loopback address as they trust the USB link, so a neighbour must not be able to
// claim it. ARP and other frames pass. Everything else goes to tcpip_input(), whose result is returned; on an
// error the caller still owns p and frees it.
//
// Ethernet-type interfaces (NETIF_FLAG_ETHARP or NETIF_FLAG_ETHERNET) carry the stack's ETH_PAD_SIZE bytes
// before the Ethernet header; other interfaces hand in bare IP packets.
err_t lwip_glue_netif_input(struct pbuf* p, struct netif* inp);

#ifdef __cplusplus
}
#endif
