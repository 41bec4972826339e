// The TCP/IP stack's build options: what the device needs of it and how big each part may grow.
#pragma once

#include "tavi/core/memmgr.h"

// ---- operating system: threads on the kernel layer, core locking ----
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
// Every entry point that needs the core lock checks it: calling the stack without it corrupts it silently.
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#define TCPIP_THREAD_NAME "LwipCore"
#define TCPIP_THREAD_STACKSIZE 4096
#define TCPIP_THREAD_PRIO 17 // TaviThreadPriorityHigh: above the services that feed it
#define TCPIP_MBOX_SIZE 32
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_THREAD_PRIO 16
#define DEFAULT_RAW_RECVMBOX_SIZE 8
#define DEFAULT_UDP_RECVMBOX_SIZE 16
#define DEFAULT_TCP_RECVMBOX_SIZE 16
#define DEFAULT_ACCEPTMBOX_SIZE 16
#define LWIP_TCPIP_TIMEOUT 0

// Each thread waits for its socket calls on its own semaphore (kept in the kernel's thread-local slot 0): a
// semaphore per connection would cost one per socket.
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() lwip_glue_thread_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() lwip_glue_thread_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() lwip_glue_thread_sem_free()
// Not full-duplex: in 2.1.3 closing a listener with connections not yet accepted then trips an assertion
// (the pending connections are drained without being marked closed).
#define LWIP_NETCONN_FULLDUPLEX 0

// ---- memory: the firmware heap for variable-sized blocks, fixed pools for the rest ----
// Fixed pools keep every count below a bound that outside traffic cannot push (connections, segments,
// received frames); only what the device itself sends grows on the heap.
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc lwip_glue_malloc
#define mem_clib_free lwip_glue_free
#define mem_clib_calloc lwip_glue_calloc
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8 // pointers in pool elements on a 64-bit host
#define MEMP_OVERFLOW_CHECK 0

// Sockets: the HTTP server with 16 connections and its listeners, MQTT, SNTP, DNS, the command line and
// its listener, and room for short-lived clients (updates, fetches).
#define MEMP_NUM_NETCONN 32
#define MEMP_NUM_TCP_PCB 32
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_UDP_PCB 12
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_TCP_SEG 128
#define MEMP_NUM_NETBUF 16
#define MEMP_NUM_TCPIP_MSG_API 16
#define MEMP_NUM_TCPIP_MSG_INPKT 32
#define MEMP_NUM_ARP_QUEUE 16
#define MEMP_NUM_IGMP_GROUP 8
#define MEMP_NUM_REASSDATA 4
#define MEMP_NUM_FRAG_PBUF 16
#define MEMP_NUM_NETDB 4
#define MEMP_NUM_SELECT_CB 8
#define MEMP_NUM_PBUF 32
// The stack's own timers plus the responder's, DHCP on two interfaces and the applications' callbacks.
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 16)
// Frames received from the interfaces (each is one pool buffer, room for a full 1500-byte frame).
#define PBUF_POOL_SIZE 48

// ---- link: Ethernet-type interfaces, Wi-Fi MTU 1005 and USB MTU 1500, handed one buffer per frame ----
#define ETH_PAD_SIZE 2 // the IP header lands aligned behind the 14-byte Ethernet header
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define ARP_TABLE_SIZE 16
#define ARP_QUEUEING 1
#define ETHARP_SUPPORT_VLAN 0
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA 2 // the responder's per-interface state, and one spare
#define LWIP_SINGLE_NETIF 0
// 127.0.0.1 is a real interface: requests relayed from Bluetooth and the cloud enter the servers there.
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 1
#define LWIP_LOOPBACK_MAX_PBUFS 64

// ---- IPv4 only; the device never routes between its interfaces ----
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_IGMP 1
#define LWIP_DHCP 1
#define LWIP_AUTOIP 0
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 2
#define DNS_TABLE_SIZE 8
#define LWIP_UDP 1
#define LWIP_TCP 1

// ---- TCP: segments sized for the larger interface; each connection's send size follows its route ----
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 8
#define LWIP_TCP_KEEPALIVE 1
#define TCP_OVERSIZE TCP_MSS
#define LWIP_WND_SCALE 0

// ---- APIs: sockets with poll and select, netconn ----
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 1
// Firmware code calls lwip_socket() and its kin by name; the host's own socket names stay untouched.
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_OFFSET 0
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVBUF 1
#define LWIP_SO_LINGER 1
#define SO_REUSE 1
#define LWIP_TCP_CLOSE_TIMEOUT_MS_DEFAULT 20000
#define LWIP_DNS_API_DECLARE_STRUCTS 1
// Debian's patch of the socket layer reads and writes address lengths through these; the stack's own
// address structures carry the length field.
#define IP4ADDR_SOCKADDR_SET_LEN(sin) ((sin)->sin_len = sizeof(struct sockaddr_in))
#define IPADDR_SOCKADDR_GET_LEN(addr) ((addr)->sa.sa_len)
#define LWIP_NETIF_API 1

// ---- applications built with the stack ----
#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2

// ---- statistics: what netstat --stats prints ----
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEMP_STATS 1
#define MEM_STATS 1
#define SYS_STATS 0 // counted from any thread without a lock: not kept
#define LINK_STATS 1
#define IP_STATS 1
#define TCP_STATS 1
#define UDP_STATS 1

// ---- randomness for ports, identifiers and sequence numbers ----
#define LWIP_RAND() lwip_glue_rand()
#define LWIP_DNS_SECURE (LWIP_DNS_SECURE_RAND_XID | LWIP_DNS_SECURE_NO_MULTIPLE_OUTSTANDING | LWIP_DNS_SECURE_RAND_SRC_PORT)

// ---- debug text: every module's messages reach the log at debug level, but only when switched on here ----
#define LWIP_DEBUG 1
#define LWIP_DBG_MIN_LEVEL LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON LWIP_DBG_ON

#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void* lwip_glue_malloc(size_t size);
void* lwip_glue_calloc(size_t count, size_t size);
void lwip_glue_free(void* pointer);
unsigned int lwip_glue_rand(void);
#ifdef __cplusplus
}
#endif
