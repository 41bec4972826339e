// Shared by the networking kit's harnesses: a manager over a socket layer of its own with one listener and one
// connection whose peer sends the fuzz input in pieces and then ends its side, and a clock that moves on by
// itself, so that time-outs fire too. Single-threaded and deterministic.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <netkit/netkit.h>
#include <netkit/netkit_sock.h>

#include "fuzz_support.h"

namespace netkitfuzz {

struct Peer {
    const uint8_t* in = nullptr;
    size_t in_len = 0;
    size_t piece = 1;
    bool accepted = false;
    bool eof_given = false;
    bool conn_closed = false;
    std::string out; // what the server sent (the first MiB)
    uint64_t now = 1000;
};

inline Peer g_peer;

constexpr intptr_t kListener = 1;
constexpr intptr_t kConn = 2;

inline const mg_sock_ops kSockets = {
    [](int, bool) -> intptr_t { return kListener; },
    [](intptr_t, const mg_addr*) { return 0; },
    [](intptr_t, int) { return 0; },
    [](intptr_t, mg_addr* peer) -> intptr_t {
        if(g_peer.accepted) return MG_SOCK_WOULDBLOCK;
        g_peer.accepted = true;
        *peer = mg_addr{{127, 0, 0, 1}, 40000, false};
        return kConn;
    },
    [](intptr_t, const mg_addr*) { return MG_SOCK_ERROR; },
    [](intptr_t, const void* buf, size_t len) -> long {
        if(g_peer.out.size() < (1u << 20)) g_peer.out.append(static_cast<const char*>(buf), len);
        return static_cast<long>(len);
    },
    [](intptr_t, void* buf, size_t len) -> long {
        if(g_peer.in_len == 0) {
            g_peer.eof_given = true;
            return 0;
        }
        size_t n = g_peer.piece < len ? g_peer.piece : len;
        if(n > g_peer.in_len) n = g_peer.in_len;
        std::memcpy(buf, g_peer.in, n);
        g_peer.in += n;
        g_peer.in_len -= n;
        return static_cast<long>(n);
    },
    [](intptr_t, const void*, size_t, const mg_addr*) -> long { return MG_SOCK_ERROR; },
    [](intptr_t, void*, size_t, mg_addr*) -> long { return MG_SOCK_WOULDBLOCK; },
    [](intptr_t s) {
        if(s == kConn) g_peer.conn_closed = true;
    },
    [](mg_pollfd* fds, size_t count, int) -> int {
        int ready = 0;
        for(size_t i = 0; i < count; i++) {
            fds[i].revents = 0;
            if(fds[i].fd == kListener && !g_peer.accepted) fds[i].revents = MG_POLLIN;
            if(fds[i].fd == kConn) fds[i].revents = static_cast<short>(fds[i].events & (MG_POLLIN | MG_POLLOUT));
            if(fds[i].revents) ready++;
        }
        return ready;
    },
    [](intptr_t, int, int) { return 0; },
    [](intptr_t, mg_addr* addr) {
        *addr = mg_addr{{127, 0, 0, 1}, 80, false};
        return 0;
    },
    [](intptr_t) { return 0; },
    nullptr,
};

inline void init_hooks() {
    static const bool done = [] {
        mg_hooks hooks = {};
        hooks.calloc = [](size_t n, size_t size) { return std::calloc(n, size); };
        hooks.free = [](void* p) { std::free(p); };
        hooks.now_ms = [] { return g_peer.now; };
        hooks.random = [](void* buf, size_t len) { std::memset(buf, 0x5A, len); };
        mg_init_early(&hooks);
        return true;
    }();
    (void)done;
}

// Serves one connection whose peer sends `in` in pieces of `piece` bytes: polls (the clock moving a second
// each time) until the connection has closed or the poll bound is reached. The manager is freed at the end, so
// whatever is still open closes too.
template <typename Setup>
void serve(const uint8_t* in, size_t len, size_t piece, Setup&& setup) {
    init_hooks();
    g_peer = Peer{};
    g_peer.in = in;
    g_peer.in_len = len;
    g_peer.piece = piece ? piece : 1;
    mg_mgr* mgr = mg_mgr_alloc_with(&kSockets);
    setup(mgr);
    // Enough polls for every piece, and then for the idle time-outs.
    const size_t polls = len / g_peer.piece + 200;
    for(size_t i = 0; i < polls && !g_peer.conn_closed; i++) {
        mg_mgr_poll(mgr, 0);
        g_peer.now += 1000;
    }
    const bool outlived = !g_peer.conn_closed;
    mg_mgr_free(mgr);
    if(outlived) zuvofuzz::fail("connection still open after its peer ended and every time-out passed");
    if(!g_peer.out.empty() && g_peer.out.compare(0, 9, "HTTP/1.1 ") != 0) zuvofuzz::fail("reply without a status line");
}

} // namespace netkitfuzz
