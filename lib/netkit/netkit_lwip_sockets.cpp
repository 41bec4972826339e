// The kit's socket operations over lwIP's socket layer (the firmware's), compiled where the build has lwIP.
#include "netkit_sock.h"

#include <string.h>

#include <errno.h>

#include <lwip/def.h>
#include <lwip/errno.h>
#include <lwip/netdb.h>
#include <lwip/sockets.h>

namespace {

// Fills a zeroed sockaddr_storage from the kit's address and returns the length of the form
// actually used, which bind, connect and sendto need; the port goes into network byte order.
socklen_t to_sockaddr(const mg_addr* addr, sockaddr_storage* ss) {
    memset(ss, 0, sizeof(*ss));
#if LWIP_IPV6
    // This branch exists only when lwIP is built with IPv6; otherwise every address is written in
    // the IPv4 form from its first 4 bytes.
    if(addr->is_ip6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = lwip_htons(addr->port);
        memcpy(&sin6->sin6_addr, addr->ip, 16);
        return sizeof(sockaddr_in6);
    }
#endif
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = lwip_htons(addr->port);
    memcpy(&sin->sin_addr, addr->ip, 4);
    return sizeof(sockaddr_in);
}

// Resets the whole address before filling it, so an IPv4 result always has is_ip6 false and the
// unused bytes of ip zeroed.
void from_sockaddr(const sockaddr_storage* ss, mg_addr* addr) {
    *addr = mg_addr{};
#if LWIP_IPV6
    if(ss->ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ss);
        addr->is_ip6 = true;
        addr->port = lwip_ntohs(sin6->sin6_port);
        memcpy(addr->ip, &sin6->sin6_addr, 16);
        return;
    }
#endif
    auto* sin = reinterpret_cast<const sockaddr_in*>(ss);
    addr->port = lwip_ntohs(sin->sin_port);
    memcpy(addr->ip, &sin->sin_addr, 4);
}

// Maps a socket call's return to the kit's convention. A count passes through as is, including 0,
// which recv uses for a closed peer. Would-block and interrupted calls become MG_SOCK_WOULDBLOCK,
// so the manager simply tries again on a later poll. Anything else becomes MG_SOCK_ERROR.
long io_result(ssize_t n) {
    if(n >= 0) return static_cast<long>(n);
    if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MG_SOCK_WOULDBLOCK;
    return MG_SOCK_ERROR;
}

// Each socket created or accepted here goes through this, so no call except poll ever waits.
void set_nonblocking(int fd) {
    lwip_fcntl(fd, F_SETFL, lwip_fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Returns the descriptor, or MG_SOCK_ERROR when lwIP has no socket to give.
intptr_t s_socket(int type, bool ip6) {
    const int fd = lwip_socket(ip6 ? AF_INET6 : AF_INET, type == MG_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    if(fd < 0) return MG_SOCK_ERROR;
    set_nonblocking(fd);
    return fd;
}

int s_bind(intptr_t s, const mg_addr* addr) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(addr, &ss);
    return lwip_bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : MG_SOCK_ERROR;
}

int s_listen(intptr_t s, int backlog) {
    return lwip_listen(static_cast<int>(s), backlog) == 0 ? 0 : MG_SOCK_ERROR;
}

intptr_t s_accept(intptr_t s, mg_addr* peer) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    const int fd = lwip_accept(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
    // An empty accept queue reports would-block, so accept_conns ends its loop quietly instead of
    // logging an error.
    if(fd < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? MG_SOCK_WOULDBLOCK : MG_SOCK_ERROR;
    set_nonblocking(fd);
    from_sockaddr(&ss, peer);
    return fd;
}

int s_connect(intptr_t s, const mg_addr* addr) {
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(addr, &ss);
    if(lwip_connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
    // A nonblocking connect normally ends here with EINPROGRESS; the manager then waits for
    // writability and reads the outcome through sock_error.
    return errno == EINPROGRESS ? MG_SOCK_INPROGRESS : MG_SOCK_ERROR;
}

long s_send(intptr_t s, const void* buf, size_t len) {
    return io_result(lwip_send(static_cast<int>(s), buf, len, 0));
}

long s_recv(intptr_t s, void* buf, size_t len) {
    return io_result(lwip_recv(static_cast<int>(s), buf, len, 0));
}

long s_sendto(intptr_t s, const void* buf, size_t len, const mg_addr* to) {
    sockaddr_storage ss;
    const socklen_t sl = to_sockaddr(to, &ss);
    return io_result(lwip_sendto(static_cast<int>(s), buf, len, 0, reinterpret_cast<sockaddr*>(&ss), sl));
}

long s_recvfrom(intptr_t s, void* buf, size_t len, mg_addr* from) {
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    const ssize_t n = lwip_recvfrom(static_cast<int>(s), buf, len, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    // The sender's address is written only when a datagram arrived and the caller asked for it.
    if(n >= 0 && from) from_sockaddr(&ss, from);
    return io_result(n);
}

void s_close(intptr_t s) {
    lwip_close(static_cast<int>(s));
}

#if !LWIP_SOCKET_SELECT
#error "the kit's manager needs lwIP's select (LWIP_SOCKET_SELECT in lwipopts.h)"
#endif

// Emulates poll with select. Each entry's revents is rebuilt from the three sets, and MG_POLLHUP
// is never reported.
int s_poll(mg_pollfd* fds, size_t count, int timeout_ms) {
    // select over lwIP's descriptors: available in every lwIP configuration with sockets.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    int max_fd = -1;
    for(size_t i = 0; i < count; i++) {
        const int fd = static_cast<int>(fds[i].fd);
        fds[i].revents = 0;
        if(fds[i].events & MG_POLLIN) FD_SET(fd, &rd);
        if(fds[i].events & MG_POLLOUT) FD_SET(fd, &wr);
        // Each descriptor is watched for exceptions even when no events were asked, so a failure
        // still shows as MG_POLLERR.
        FD_SET(fd, &ex);
        if(fd > max_fd) max_fd = fd;
    }
    // Splits milliseconds into seconds and microseconds; for example, 2500 ms becomes {2, 500000}.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int n = lwip_select(max_fd + 1, &rd, &wr, &ex, &tv);
    if(n < 0) return MG_SOCK_ERROR;
    // When select found nothing ready, the loop is skipped and the revents already cleared above
    // stay 0.
    for(size_t i = 0; i < count && n > 0; i++) {
        const int fd = static_cast<int>(fds[i].fd);
        fds[i].revents = static_cast<short>((FD_ISSET(fd, &rd) ? MG_POLLIN : 0) | (FD_ISSET(fd, &wr) ? MG_POLLOUT : 0) |
                                            (FD_ISSET(fd, &ex) ? MG_POLLERR : 0));
    }
    return n;
}

// Any option other than MG_SO_NODELAY and MG_SO_KEEPALIVE is applied as SO_REUSEADDR at socket
// level.
int s_setsockopt(intptr_t s, int option, int value) {
    int level = SOL_SOCKET;
    int name = SO_REUSEADDR;
    if(option == MG_SO_NODELAY) {
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
    } else if(option == MG_SO_KEEPALIVE) {
        name = SO_KEEPALIVE;
    }
    return lwip_setsockopt(static_cast<int>(s), level, name, &value, sizeof(value)) == 0 ? 0 : MG_SOCK_ERROR;
}

int s_local_addr(intptr_t s, mg_addr* addr) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if(lwip_getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return MG_SOCK_ERROR;
    from_sockaddr(&ss, addr);
    return 0;
}

// Gives the socket's pending error, which the manager checks once a nonblocking connect turns
// writable; if getsockopt itself fails, errno is returned in its place.
int s_sock_error(intptr_t s) {
    int error = 0;
    socklen_t len = sizeof(error);
    if(lwip_getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

#if LWIP_DNS
// Asks only for IPv4 and keeps the first result; the copy is capped at the size of
// sockaddr_storage.
bool s_resolve(const char* host, mg_addr* addr) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if(lwip_getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    sockaddr_storage ss = {};
    memcpy(&ss, result->ai_addr, result->ai_addrlen < sizeof(ss) ? result->ai_addrlen : sizeof(ss));
    lwip_freeaddrinfo(result);
    from_sockaddr(&ss, addr);
    return true;
}
#else
// Without DNS the table holds a null resolve, which the manager's resolve() checks before calling
// it.
constexpr bool (*s_resolve)(const char*, mg_addr*) = nullptr;
#endif

} // namespace

// Aggregate initialisation is positional, so these entries must follow the member order of
// mg_sock_ops.
extern "C" const mg_sock_ops mg_sock_lwip = {
    s_socket, s_bind, s_listen, s_accept, s_connect, s_send, s_recv, s_sendto, s_recvfrom, s_close, s_poll,
    s_setsockopt, s_local_addr, s_sock_error, s_resolve,
};
