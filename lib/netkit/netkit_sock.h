// The socket layer under the connection manager: a table of operations that lwIP's sockets (firmware) or the
// host's (tests and benchmarks only) fill in.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "netkit.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results besides a byte count or zero.
#define MG_SOCK_ERROR (-1)
#define MG_SOCK_WOULDBLOCK (-2)
#define MG_SOCK_INPROGRESS 1

enum {
    MG_SOCK_TCP = 1,
    MG_SOCK_UDP = 2,
};

enum {
    MG_SO_REUSEADDR = 1,
    MG_SO_NODELAY = 2,
    MG_SO_KEEPALIVE = 3,
};

#define MG_POLLIN 1
#define MG_POLLOUT 2
#define MG_POLLERR 4
#define MG_POLLHUP 8

struct mg_pollfd {
    intptr_t fd;
    short events;
    short revents;
};

// Every socket is non-blocking from its creation. Handles are non-negative.
struct mg_sock_ops {
    intptr_t (*socket)(int type, bool ip6);
    int (*bind)(intptr_t s, const struct mg_addr* addr);
    int (*listen)(intptr_t s, int backlog);
    // A new socket (non-blocking), MG_SOCK_WOULDBLOCK or MG_SOCK_ERROR.
    intptr_t (*accept)(intptr_t s, struct mg_addr* peer);
    // 0 connected, MG_SOCK_INPROGRESS (writable once done; then sock_error says how it went), MG_SOCK_ERROR.
    int (*connect)(intptr_t s, const struct mg_addr* addr);
    // Bytes moved, MG_SOCK_WOULDBLOCK or MG_SOCK_ERROR; recv gives 0 at the peer's end of stream.
    long (*send)(intptr_t s, const void* buf, size_t len);
    long (*recv)(intptr_t s, void* buf, size_t len);
    long (*sendto)(intptr_t s, const void* buf, size_t len, const struct mg_addr* to);
    long (*recvfrom)(intptr_t s, void* buf, size_t len, struct mg_addr* from);
    void (*close)(intptr_t s);
    // Number of entries with events, 0 on time-out, MG_SOCK_ERROR.
    int (*poll)(struct mg_pollfd* fds, size_t count, int timeout_ms);
    int (*setsockopt)(intptr_t s, int option, int value);
    int (*local_addr)(intptr_t s, struct mg_addr* addr);
    // The pending error of a socket (0 none), read once a connect has finished.
    int (*sock_error)(intptr_t s);
    // Host name to address, or null when names are not supported (numeric hosts only).
    bool (*resolve)(const char* host, struct mg_addr* addr);
};

// lwIP's socket layer (firmware builds with lwIP only); the blocking name resolver runs on the manager's thread.
extern const struct mg_sock_ops mg_sock_lwip;

#ifdef __cplusplus
}
#endif
