// A tiny DHCP server for a point-to-point link: a fixed table of leases handed out by hardware address, answering
// DISCOVER with OFFER and REQUEST with ACK. The datagram logic is a pure function; dhserv_init binds it to UDP
// port 67 of one lwIP interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DHSERV_FIXED_SIZE 240u   // BOOTP fixed part and the magic cookie
#define DHSERV_DATAGRAM_MAX 516u // what is read of a datagram, and the size of every reply
#define DHSERV_OPTIONS_SIZE (DHSERV_DATAGRAM_MAX - DHSERV_FIXED_SIZE)
#define DHSERV_DOMAIN_MAX 63u

typedef struct {
    uint8_t mac[6]; // all zero: free
    uint8_t padding[2];
    uint8_t addr[4];
    uint32_t lease; // seconds
} dhcp_entry_t;

struct netif;

typedef struct {
    struct netif* netif; // the only interface served
    uint8_t router[4];   // 0.0.0.0: not sent
    uint16_t port;
    uint8_t dns[4];      // 0.0.0.0: not sent
    const char* domain;
    int num_entry;
    dhcp_entry_t* entries;
} dhcp_config_t;

typedef enum {
    DhservReplyNone = 0,
    DhservReplyOffer = 2,
    DhservReplyAck = 5,
} DhservReply;

// Handles one datagram that arrived at the server whose interface has this address and mask. The reply (always
// DHSERV_DATAGRAM_MAX bytes) goes to out; DhservReplyNone means stay silent. Leases change as the answer says.
DhservReply dhserv_process(dhcp_config_t* config, const uint8_t server_addr[4], const uint8_t netmask[4],
    const uint8_t* datagram, size_t size, uint8_t out[DHSERV_DATAGRAM_MAX]);

// Starts the server on config->netif (with the stack's core lock held or in its core thread). 0 when bound,
// otherwise an lwIP error (the caller tries again).
int dhserv_init(dhcp_config_t* config);
void dhserv_free(void);

#ifdef __cplusplus
}
#endif
