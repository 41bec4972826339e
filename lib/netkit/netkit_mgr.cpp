// The connection manager: sockets, the poll loop, timers and the cross-thread wake-up.
#include "netkit_i.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include <tavi/core/check.h>

// Wake-ups wait in a bounded lock-free ring (many producers, the manager's thread consumes); a one-byte
// datagram to the manager's own socket only ends its poll. Losing such a datagram to a full socket buffer
// is harmless: a full buffer means the manager has doorbells waiting anyway.
struct mg_wake_ring {
    // A cell's sequence records its state. It equals the ring position while the cell is free for
    // the producer at that position, and that position plus 1 once the cell is filled and ready to
    // pop.
    struct Cell {
        std::atomic<uint32_t> sequence;
        uint64_t id;
        uint32_t len;
        uint8_t payload[MG_WAKEUP_MAX];
    };
    Cell cells[MG_WAKEUP_QUEUE];
    // Free-running counters. The cell index is the counter modulo MG_WAKEUP_QUEUE, and comparisons
    // use signed differences so that wrap-around of the 32-bit values still orders correctly.
    std::atomic<uint32_t> enqueue;
    std::atomic<uint32_t> dequeue;
};

namespace {

// The largest single read into a connection's receive buffer.
constexpr size_t kReadChunk = 4096;
// Bytes one connection may read or write in a single poll, so that one busy peer cannot starve the others.
constexpr size_t kIoBudget = 64 * 1024;
// At most this many connections are accepted per listener in one poll; the rest wait for the next
// poll.
constexpr size_t kAcceptBudget = 32;

// Cell i starts with sequence i, so each cell is free for the producer that reaches position i.
void ring_init(mg_wake_ring* ring) {
    for(uint32_t i = 0; i < MG_WAKEUP_QUEUE; i++) ring->cells[i].sequence.store(i, std::memory_order_relaxed);
    ring->enqueue.store(0, std::memory_order_relaxed);
    ring->dequeue.store(0, std::memory_order_relaxed);
}

// A producer may take position pos only while that cell's sequence equals pos. When the sequence
// is behind, the cell still holds an unpopped item from one round earlier, so the ring is full.
// When it is ahead, another producer already took pos, so the position is reloaded. For example,
// with 8 cells and pos 9 (cell 1), a sequence of 2 gives a diff of -7, which means full.
bool ring_push(mg_wake_ring* ring, uint64_t id, const void* payload, size_t len) {
    uint32_t pos = ring->enqueue.load(std::memory_order_relaxed);
    for(;;) {
        mg_wake_ring::Cell& cell = ring->cells[pos % MG_WAKEUP_QUEUE];
        const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
        const int32_t diff = static_cast<int32_t>(sequence - pos);
        if(diff == 0) {
            // On failure, compare_exchange_weak loads the current enqueue into pos, so the loop
            // retries at the position that is now current; a spurious failure just retries.
            if(ring->enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.id = id;
                cell.len = static_cast<uint32_t>(len);
                if(len) memcpy(cell.payload, payload, len);
                // The release store publishes id, len and payload before the consumer's acquire
                // load can see the cell as ready.
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if(diff < 0) {
            return false; // full
        } else {
            pos = ring->enqueue.load(std::memory_order_relaxed);
        }
    }
}

// Only the manager's thread pops.
bool ring_pop(mg_wake_ring* ring, uint64_t* id, uint8_t* payload, size_t* len) {
    // dequeue needs no atomic exchange, because only the manager's thread pops.
    const uint32_t pos = ring->dequeue.load(std::memory_order_relaxed);
    mg_wake_ring::Cell& cell = ring->cells[pos % MG_WAKEUP_QUEUE];
    const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
    // A cell is ready only once its sequence reaches pos + 1.
    if(static_cast<int32_t>(sequence - (pos + 1)) < 0) return false;
    *id = cell.id;
    *len = cell.len;
    // The caller's buffer must hold MG_WAKEUP_MAX bytes; mg_wakeup rejects longer payloads before
    // they reach the ring.
    memcpy(payload, cell.payload, cell.len);
    ring->dequeue.store(pos + 1, std::memory_order_relaxed);
    // Advances the sequence by a full ring, to the position the next producer to use this cell
    // will hold, which frees the cell.
    cell.sequence.store(pos + MG_WAKEUP_QUEUE, std::memory_order_release);
    return true;
}

// Tries the host as a literal address first, then the socket layer's resolver. The host is copied
// into a zero-terminated buffer for that resolver, so names of 256 bytes or more fail. The port is
// set again afterwards because a resolver may fill in the whole address.
bool resolve(mg_mgr* mgr, const mg_url& url, mg_addr* addr) {
    char host[256];
    if(url.host.len >= sizeof(host)) return false;
    memcpy(host, url.host.buf, url.host.len);
    host[url.host.len] = '\0';
    addr->port = url.port;
    if(mg_addr_parse(url.host, addr)) return true;
    if(!mgr->sock->resolve || !mgr->sock->resolve(host, addr)) return false;
    addr->port = url.port;
    return true;
}

// Connections are pushed onto the head of the list, so walks see the newest first. Ids start at 1
// and only grow.
mg_connection* conn_alloc(mg_mgr* mgr, intptr_t fd) {
    auto* c = static_cast<mg_connection*>(mg_calloc(1, sizeof(mg_connection)));
    c->mgr = mgr;
    c->id = ++mgr->next_id;
    c->fd = fd;
    c->send_limit = MG_SEND_LIMIT;
    c->recv_limit = MG_RECV_LIMIT;
    // Receive idleness is counted from creation until the first bytes arrive.
    c->last_rx_ms = mg_millis();
    c->next = mgr->conns;
    mgr->conns = c;
    return c;
}

// The handlers get MG_EV_CLOSE while protocol state, TLS and buffers still exist; those are freed
// next, then the socket is closed.
void conn_free(mg_connection* c) {
    mg_mgr* mgr = c->mgr;
    mg_call(c, MG_EV_CLOSE, nullptr);
    mg_ws_state_free(c);
    mg_http_state_free(c);
    mg_tls_free(c);
    if(c->fd >= 0) mgr->sock->close(c->fd);
    if(c->parent && c->parent->children > 0) c->parent->children--;
    for(mg_connection** link = &mgr->conns; *link; link = &(*link)->next) {
        if(*link == c) {
            *link = c->next;
            break;
        }
    }
    // The children of a freed listener lose their parent pointer, so none is left pointing at
    // freed memory or decrementing its count later.
    if(c->is_listening) {
        for(mg_connection* child = mgr->conns; child; child = child->next) {
            if(child->parent == c) child->parent = nullptr;
        }
    }
    mg_iobuf_free(&c->recv);
    mg_iobuf_free(&c->send);
    mg_free(c->host);
    mg_free(c);
}

void accept_conns(mg_connection* listener) {
    mg_mgr* mgr = listener->mgr;
    for(size_t i = 0; i < kAcceptBudget; i++) {
        mg_addr peer = {};
        const intptr_t fd = mgr->sock->accept(listener->fd, &peer);
        if(fd == MG_SOCK_WOULDBLOCK) return;
        if(fd < 0) {
            MG_LOG(MG_LL_ERROR, "accept failed on %lu", static_cast<unsigned long>(listener->id));
            return;
        }
        // A max_children of 0 means no limit. Refused peers are closed at once and the loop goes
        // on, so the backlog still drains.
        if(listener->max_children && listener->children >= listener->max_children) {
            char text[64];
            mg_addr_print(&peer, text, sizeof(text));
            MG_LOG(MG_LL_INFO, "%s refused: %u connections open", text, static_cast<unsigned>(listener->children));
            mgr->sock->close(fd);
            continue;
        }
        mgr->sock->setsockopt(fd, MG_SO_NODELAY, 1);
        mg_connection* c = conn_alloc(mgr, fd);
        c->rem = peer;
        mgr->sock->local_addr(fd, &c->loc);
        c->is_accepted = true;
        c->parent = listener;
        listener->children++;
        // Accepted connections inherit the listener's handler, its protocol layer and that layer's
        // options.
        c->fn = listener->fn;
        c->fn_data = listener->fn_data;
        c->pfn = listener->pfn;
        c->proto_opts = listener->proto_opts;
        // Each event goes to the protocol layer first, then to the user's handler (see mg_call).
        mg_call(c, MG_EV_OPEN, nullptr);
        mg_call(c, MG_EV_ACCEPT, nullptr);
    }
}

// Reads up to 16 datagrams per poll. A server's remote address follows each sender, so a reply
// made with mg_send goes back to the latest peer.
void read_udp(mg_connection* c) {
    uint8_t buf[1500];
    for(size_t i = 0; i < 16 && !c->is_closing; i++) {
        mg_addr from = {};
        const long n = c->mgr->sock->recvfrom(c->fd, buf, sizeof(buf), &from);
        if(n == MG_SOCK_WOULDBLOCK) return;
        if(n < 0) {
            mg_error(c, "receive failed");
            return;
        }
        // Each datagram alone in the receive buffer: the handler sees one at a time.
        mg_iobuf_free(&c->recv);
        mg_iobuf_add(&c->recv, buf, static_cast<size_t>(n));
        if(!c->is_client) c->rem = from;
        c->last_rx_ms = mg_millis();
        // ev_data points at the datagram's byte count.
        mg_call(c, MG_EV_READ, const_cast<long*>(&n));
    }
}

// Each pass reads at most 4096 bytes, and never past recv_limit. For example, with a limit of
// 10000 and 8000 bytes held, room is 2000. A 64 KiB budget bounds the bytes read in one poll. The
// handler runs after each chunk and may consume from recv.
void read_tcp(mg_connection* c) {
    size_t budget = kIoBudget;
    while(budget > 0 && !c->is_closing && !c->is_hup) {
        if(c->recv.len >= c->recv_limit) return;
        size_t room = c->recv_limit - c->recv.len;
        if(room > kReadChunk) room = kReadChunk;
        mg_iobuf_reserve(&c->recv, c->recv.len + room);
        const long n = c->tls ? mg_tls_recv(c, c->recv.buf + c->recv.len, room)
                              : mg_io_recv(c, c->recv.buf + c->recv.len, room);
        if(n == MG_SOCK_WOULDBLOCK) {
            // An empty buffer is released, so an idle connection holds no receive memory.
            if(c->recv.len == 0) mg_iobuf_free(&c->recv);
            return;
        }
        if(n < 0) {
            mg_error(c, "receive failed");
            return;
        }
        if(n == 0) {
            // The peer has finished sending: what it asked for still goes out, then the connection closes.
            if(c->recv.len == 0) mg_iobuf_free(&c->recv);
            c->is_hup = true;
            c->is_draining = true;
            return;
        }
        c->recv.len += static_cast<size_t>(n);
        // The subtraction is clamped so the unsigned budget cannot wrap around.
        budget -= static_cast<size_t>(n) < budget ? static_cast<size_t>(n) : budget;
        c->last_rx_ms = mg_millis();
        mg_call(c, MG_EV_READ, const_cast<long*>(&n));
    }
}

// Sends from the front of the buffer and drops what went out. It stops on would-block, on the 64
// KiB budget or on failure, and a send of 0 bytes counts as a failure.
void write_conn(mg_connection* c) {
    size_t budget = kIoBudget;
    while(c->send.len > 0 && budget > 0 && !c->is_closing) {
        const long n = c->tls ? mg_tls_send(c, c->send.buf, c->send.len) : mg_io_send(c, c->send.buf, c->send.len);
        if(n == MG_SOCK_WOULDBLOCK) return;
        if(n <= 0) {
            mg_error(c, "send failed");
            return;
        }
        mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
        budget -= static_cast<size_t>(n) < budget ? static_cast<size_t>(n) : budget;
        mg_call(c, MG_EV_WRITE, const_cast<long*>(&n));
    }
}

// Called once the nonblocking connect completes; the local address is only known now.
void connected(mg_connection* c) {
    c->is_connecting = false;
    c->mgr->sock->local_addr(c->fd, &c->loc);
    mg_call(c, MG_EV_CONNECT, nullptr);
}

// While in_timers is set, mg_timer_free only marks timers dead, so callbacks can free timers
// without breaking this walk; dead ones are unlinked afterwards. A repeating timer that has fallen
// behind is rescheduled from now instead of firing again to catch up. For example, with period
// 100, due 1000 and now 1350, the next due is 1450. Timers added by callbacks go onto the head of
// the list, so they are not reached in this pass.
void run_timers(mg_mgr* mgr, uint64_t now) {
    mgr->in_timers = true;
    for(mg_timer* t = mgr->timers; t; t = t->next) {
        if(t->dead || t->due_ms > now) continue;
        if(t->flags & MG_TIMER_REPEAT) {
            t->due_ms += t->period_ms;
            if(t->due_ms <= now) t->due_ms = now + t->period_ms;
        } else {
            // A one-shot timer is marked dead before its callback, so it runs once and the
            // callback may free it.
            t->dead = true;
        }
        t->fn(t->arg);
    }
    mgr->in_timers = false;
    for(mg_timer** link = &mgr->timers; *link;) {
        if((*link)->dead) {
            mg_timer* dead = *link;
            *link = dead->next;
            mg_free(dead);
        } else {
            link = &(*link)->next;
        }
    }
}

// Drains the doorbell datagrams first, then delivers queued payloads. An id with no live
// connection, or with a closing one, is dropped.
void run_wakeups(mg_mgr* mgr) {
    uint8_t bell[64];
    mg_addr from = {};
    while(mgr->sock->recvfrom(mgr->wake_rx, bell, sizeof(bell), &from) > 0) {
    }
    uint8_t payload[MG_WAKEUP_MAX];
    uint64_t id = 0;
    size_t len = 0;
    // At most one ring's worth per poll, so producers that keep adding cannot hold the manager here.
    for(size_t i = 0; i < MG_WAKEUP_QUEUE && ring_pop(mgr->wake_ring, &id, payload, &len); i++) {
        for(mg_connection* c = mgr->conns; c; c = c->next) {
            if(c->id == id) {
                if(!c->is_closing) {
                    mg_str data = mg_str_n(reinterpret_cast<const char*>(payload), len);
                    mg_call(c, MG_EV_WAKEUP, &data);
                }
                break;
            }
        }
    }
}

// The same readiness test as ring_pop without consuming anything. A poll uses it so that it does
// not sleep when the doorbell datagram was lost.
bool ring_has_items(mg_wake_ring* ring) {
    const uint32_t pos = ring->dequeue.load(std::memory_order_relaxed);
    const uint32_t sequence = ring->cells[pos % MG_WAKEUP_QUEUE].sequence.load(std::memory_order_acquire);
    return static_cast<int32_t>(sequence - (pos + 1)) >= 0;
}

// Decides whether the end of a poll frees the connection. A closing connection goes at once. A
// connection still connecting or in a TLS handshake stays. A draining one goes only when nothing
// is left to send and no TLS output is waiting.
bool finished(mg_connection* c) {
    if(c->is_closing) return true;
    if(c->is_connecting || c->is_tls_hs) return false;
    if(!c->is_draining || c->send.len > 0 || (c->tls && mg_tls_wants_write(c))) return false;
    // A file reply still streaming keeps the connection.
    return !mg_http_refill(c) && c->send.len == 0;
}

} // namespace

extern "C" {

// The protocol layer runs first, so it can parse or frame data before the user's handler sees the
// event.
void mg_call(mg_connection* c, int ev, void* ev_data) {
    if(c->pfn) c->pfn(c, ev, ev_data);
    if(c->fn) c->fn(c, ev, ev_data);
}

// The message is cut to 127 characters. is_closing is set before MG_EV_ERROR, so handlers see the
// connection as closing; the end of the poll frees it.
void mg_error(mg_connection* c, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    MG_LOG(MG_LL_ERROR, "%lu %s", static_cast<unsigned long>(c->id), text);
    c->is_closing = true;
    mg_call(c, MG_EV_ERROR, text);
}

long mg_io_recv(mg_connection* c, void* buf, size_t len) {
    return c->mgr->sock->recv(c->fd, buf, len);
}

long mg_io_send(mg_connection* c, const void* buf, size_t len) {
    return c->mgr->sock->send(c->fd, buf, len);
}

// Uses the socket operations from the global hooks.
mg_mgr* mg_mgr_alloc(void) {
    return mg_mgr_alloc_with(mg_hooks_get()->sock);
}

// Returns null when no socket operations are given. A wake descriptor of -1 means none is open,
// which mg_mgr_free checks.
mg_mgr* mg_mgr_alloc_with(const mg_sock_ops* sock) {
    if(!sock) return nullptr;
    auto* mgr = static_cast<mg_mgr*>(mg_calloc(1, sizeof(mg_mgr)));
    mgr->sock = sock;
    mgr->wake_rx = -1;
    mgr->wake_tx = -1;
    return mgr;
}

void mg_mgr_free(mg_mgr* mgr) {
    if(!mgr) return;
    while(mgr->conns) conn_free(mgr->conns);
    while(mgr->timers) {
        mg_timer* t = mgr->timers;
        mgr->timers = t->next;
        mg_free(t);
    }
    if(mgr->wake_rx >= 0) mgr->sock->close(mgr->wake_rx);
    if(mgr->wake_tx >= 0) mgr->sock->close(mgr->wake_tx);
    if(mgr->wake_ring) {
        // The ring was built with placement new in heap memory, so its destructor is called by
        // hand before the memory is freed.
        mgr->wake_ring->~mg_wake_ring();
        mg_free(mgr->wake_ring);
    }
    mg_free(mgr->pollfds);
    mg_free(mgr->pollconns);
    mg_free(mgr);
}

const mg_sock_ops* mg_mgr_sock(mg_mgr* mgr) {
    return mgr->sock;
}

size_t mg_mgr_conn_count(mg_mgr* mgr) {
    size_t n = 0;
    // Walks the whole list on each call.
    for(mg_connection* c = mgr->conns; c; c = c->next) n++;
    return n;
}

bool mg_wakeup_init(mg_mgr* mgr) {
    if(mgr->wake_ready) return true;
    mg_addr loop = {};
    loop.ip[0] = 127;
    loop.ip[3] = 1;
    mgr->wake_rx = mgr->sock->socket(MG_SOCK_UDP, false);
    mgr->wake_tx = mgr->sock->socket(MG_SOCK_UDP, false);
    if(mgr->wake_rx < 0 || mgr->wake_tx < 0 || mgr->sock->bind(mgr->wake_rx, &loop) != 0 ||
       mgr->sock->local_addr(mgr->wake_rx, &mgr->wake_addr) != 0) {
        MG_LOG(MG_LL_ERROR, "wake-up socket failed");
        if(mgr->wake_rx >= 0) mgr->sock->close(mgr->wake_rx);
        if(mgr->wake_tx >= 0) mgr->sock->close(mgr->wake_tx);
        mgr->wake_rx = mgr->wake_tx = -1;
        return false;
    }
    void* memory = mg_calloc(1, sizeof(mg_wake_ring));
    // The ring holds atomics, so it is constructed in place rather than used as raw calloc memory.
    mgr->wake_ring = new(memory) mg_wake_ring;
    ring_init(mgr->wake_ring);
    mgr->wake_ready = true;
    return true;
}

// Can be called from any thread. It fails when wake-ups were never set up, when the payload
// exceeds MG_WAKEUP_MAX or is missing, or when the ring is full. The doorbell's send result is
// ignored, because a queued item also shortens the next poll.
bool mg_wakeup(mg_mgr* mgr, uint64_t conn_id, const void* payload, size_t len) {
    if(!mgr || !mgr->wake_ready || len > MG_WAKEUP_MAX || (len > 0 && !payload)) return false;
    if(!ring_push(mgr->wake_ring, conn_id, payload, len)) return false;
    const uint8_t bell = 1;
    mgr->sock->sendto(mgr->wake_tx, &bell, 1, &mgr->wake_addr);
    return true;
}

mg_connection* mg_conn_new(mg_mgr* mgr, intptr_t fd) {
    mg_connection* c = conn_alloc(mgr, fd);
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

// A udp URL gives a bound datagram socket that is not marked listening; other schemes give a TCP
// listener with a backlog of 16. SO_REUSEADDR is set before bind so a port can be bound again soon
// after it was closed.
mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    mg_url u;
    mg_addr addr = {};
    if(!mg_url_parse(url, &u) || !resolve(mgr, u, &addr)) {
        MG_LOG(MG_LL_ERROR, "cannot listen on %s", url ? url : "(null)");
        return nullptr;
    }
    const bool udp = mg_str_eq(u.scheme, mg_str_of("udp"));
    const intptr_t fd = mgr->sock->socket(udp ? MG_SOCK_UDP : MG_SOCK_TCP, addr.is_ip6);
    if(fd < 0) return nullptr;
    mgr->sock->setsockopt(fd, MG_SO_REUSEADDR, 1);
    if(mgr->sock->bind(fd, &addr) != 0 || (!udp && mgr->sock->listen(fd, 16) != 0)) {
        MG_LOG(MG_LL_ERROR, "cannot listen on %s", url);
        mgr->sock->close(fd);
        return nullptr;
    }
    mg_connection* c = conn_alloc(mgr, fd);
    mgr->sock->local_addr(fd, &c->loc);
    c->is_listening = !udp;
    c->is_udp = udp;
    c->fn = fn;
    c->fn_data = fn_data;
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

// A URL without a port is rejected. The udp and sntp schemes make a datagram socket with no
// connect call; sends go to rem. A TCP connection starts as connecting even when connect succeeds
// at once, and the poll completes it on writability.
mg_connection* mg_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    mg_url u;
    mg_addr addr = {};
    if(!mg_url_parse(url, &u) || u.port == 0) {
        MG_LOG(MG_LL_ERROR, "bad URL %s", url ? url : "(null)");
        return nullptr;
    }
    if(!resolve(mgr, u, &addr)) {
        MG_LOG(MG_LL_ERROR, "cannot resolve %.*s", static_cast<int>(u.host.len), u.host.buf);
        return nullptr;
    }
    const bool udp = mg_str_eq(u.scheme, mg_str_of("udp")) || mg_str_eq(u.scheme, mg_str_of("sntp"));
    const intptr_t fd = mgr->sock->socket(udp ? MG_SOCK_UDP : MG_SOCK_TCP, addr.is_ip6);
    if(fd < 0) return nullptr;
    int result = 0;
    if(!udp) {
        mgr->sock->setsockopt(fd, MG_SO_NODELAY, 1);
        result = mgr->sock->connect(fd, &addr);
        if(result == MG_SOCK_ERROR) {
            mgr->sock->close(fd);
            MG_LOG(MG_LL_ERROR, "cannot connect to %s", url);
            return nullptr;
        }
    }
    mg_connection* c = conn_alloc(mgr, fd);
    c->rem = addr;
    // The host is kept zero-terminated (length + 1, zeroed) for later use as a C string.
    c->host = static_cast<char*>(mg_calloc(1, u.host.len + 1));
    memcpy(c->host, u.host.buf, u.host.len);
    c->is_client = true;
    c->is_udp = udp;
    c->is_connecting = !udp;
    c->fn = fn;
    c->fn_data = fn_data;
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

// UDP data goes out at once as one datagram and succeeds only if every byte was sent. TCP data is
// only appended to the send buffer.
bool mg_send_force(mg_connection* c, const void* buf, size_t len) {
    if(c->is_closing || c->is_listening) return false;
    if(c->is_udp) {
        const long n = c->mgr->sock->sendto(c->fd, buf, len, &c->rem);
        return n == static_cast<long>(len);
    }
    return mg_iobuf_add(&c->send, buf, len);
}

bool mg_send(mg_connection* c, const void* buf, size_t len) {
    // A sum smaller than send.len means size_t overflow. The limit applies only to TCP, since UDP
    // is never buffered.
    if(!c->is_udp && (c->send.len + len < c->send.len || c->send.len + len > c->send_limit)) return false;
    return mg_send_force(c, buf, len);
}

// Formats into a 256-byte stack buffer first. Longer output is formatted again into a heap buffer
// of the exact size; for example, 300 characters give a 301-byte buffer. va_copy is needed because
// the first vsnprintf uses up its argument list. Returns the bytes queued, or 0.
size_t mg_vprintf(mg_connection* c, const char* format, va_list args) {
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if(n < 0) return 0;
    if(static_cast<size_t>(n) < sizeof(small)) return mg_send(c, small, static_cast<size_t>(n)) ? static_cast<size_t>(n) : 0;
    auto* big = static_cast<char*>(mg_calloc(1, static_cast<size_t>(n) + 1));
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    const bool ok = mg_send(c, big, static_cast<size_t>(n));
    mg_free(big);
    return ok ? static_cast<size_t>(n) : 0;
}

size_t mg_printf(mg_connection* c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = mg_vprintf(c, format, args);
    va_end(args);
    return n;
}

uint64_t mg_conn_id(const mg_connection* c) {
    return c->id;
}

mg_mgr* mg_conn_mgr(const mg_connection* c) {
    return c->mgr;
}

void* mg_conn_fn_data(const mg_connection* c) {
    return c->fn_data;
}

void mg_conn_set_handler(mg_connection* c, mg_event_handler_t fn, void* fn_data) {
    c->fn = fn;
    c->fn_data = fn_data;
}

uintptr_t* mg_conn_slots(mg_connection* c) {
    return c->slots;
}

const mg_addr* mg_conn_remote(const mg_connection* c) {
    return &c->rem;
}

const mg_addr* mg_conn_local(const mg_connection* c) {
    return &c->loc;
}

struct mg_str mg_conn_recv(const mg_connection* c) {
    return mg_str_n(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
}

void mg_conn_consume(mg_connection* c, size_t len) {
    mg_iobuf_del(&c->recv, 0, len);
}

size_t mg_conn_send_pending(const mg_connection* c) {
    return c->send.len;
}

void mg_conn_set_limits(mg_connection* c, size_t send_limit, size_t recv_limit) {
    c->send_limit = send_limit;
    // A zero receive limit becomes 1, so read_tcp always has at least one byte of room while the
    // buffer is empty.
    c->recv_limit = recv_limit ? recv_limit : 1;
}

// Draining closes the connection after its queued output is sent, whereas mg_conn_close frees it
// at the end of the current poll.
void mg_conn_drain(mg_connection* c) {
    c->is_draining = true;
}

void mg_conn_close(mg_connection* c) {
    c->is_closing = true;
}

bool mg_conn_is_closing(const mg_connection* c) {
    return c->is_closing || c->is_draining;
}

bool mg_conn_is_listening(const mg_connection* c) {
    return c->is_listening;
}

bool mg_conn_is_websocket(const mg_connection* c) {
    return c->is_websocket;
}

bool mg_conn_is_tls(const mg_connection* c) {
    return c->tls != nullptr;
}

void mg_conn_set_max_children(mg_connection* listener, size_t max_children) {
    listener->max_children = max_children;
}

// The earlier of the HTTP and WebSocket deadlines.
uint64_t mg_conn_deadline(mg_connection* c) {
    uint64_t a = mg_http_deadline(c);
    const uint64_t b = mg_ws_deadline(c);
    return b < a ? b : a;
}

mg_timer* mg_timer_add(mg_mgr* mgr, uint64_t period_ms, unsigned flags, void (*fn)(void*), void* arg) {
    tavi_check(fn != nullptr);
    auto* t = static_cast<mg_timer*>(mg_calloc(1, sizeof(mg_timer)));
    t->period_ms = period_ms;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    // With MG_TIMER_RUN_NOW the first run comes on the next poll rather than one period later.
    t->due_ms = (flags & MG_TIMER_RUN_NOW) ? mg_millis() : mg_millis() + period_ms;
    t->next = mgr->timers;
    mgr->timers = t;
    return t;
}

// A timer not in the list is ignored. Inside a timer callback it is only marked, and run_timers
// frees it.
void mg_timer_free(mg_mgr* mgr, mg_timer* timer) {
    if(!timer) return;
    for(mg_timer** link = &mgr->timers; *link; link = &(*link)->next) {
        if(*link == timer) {
            if(mgr->in_timers) {
                timer->dead = true;
            } else {
                *link = timer->next;
                mg_free(timer);
            }
            return;
        }
    }
}

// One round: refill streamed replies, work out the wait, poll, handle I/O per connection, send
// MG_EV_POLL, run timers, then free finished connections. pollfds and pollconns stay
// index-aligned, and a slot without a connection stands for the wake socket.
void mg_mgr_poll(mg_mgr* mgr, int timeout_ms) {
    uint64_t now = mg_millis();
    uint64_t deadline = now + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    size_t count = mgr->wake_ready ? 1 : 0;
    for(mg_connection* c = mgr->conns; c; c = c->next) {
        if(!c->is_closing && !c->is_listening && !c->is_udp && !c->is_connecting && !c->is_websocket) {
            // Refilling before the events are chosen lets freshly pulled file data ask for
            // writability in this same poll.
            mg_http_refill(c);
        }
        count++;
    }
    for(mg_timer* t = mgr->timers; t; t = t->next) {
        if(!t->dead && t->due_ms < deadline) deadline = t->due_ms;
    }
    if(mgr->wake_ready && ring_has_items(mgr->wake_ring)) deadline = now;
    // Both arrays are rebuilt from scratch in each poll, so growing them needs no copy; 8 spare
    // slots cut down on reallocations.
    if(count > mgr->pollfds_size) {
        mg_free(mgr->pollfds);
        mg_free(mgr->pollconns);
        mgr->pollfds_size = count + 8;
        mgr->pollfds = static_cast<mg_pollfd*>(mg_calloc(mgr->pollfds_size, sizeof(mg_pollfd)));
        mgr->pollconns = static_cast<mg_connection**>(mg_calloc(mgr->pollfds_size, sizeof(mg_connection*)));
    }
    size_t n = 0;
    if(mgr->wake_ready) {
        mgr->pollfds[n] = mg_pollfd{mgr->wake_rx, MG_POLLIN, 0};
        mgr->pollconns[n++] = nullptr;
    }
    for(mg_connection* c = mgr->conns; c; c = c->next) {
        const uint64_t due = mg_conn_deadline(c);
        if(due < deadline) deadline = due;
        // A finished connection, or TLS data already decrypted with room to take it, must not wait
        // in poll.
        if(finished(c) || (c->tls && mg_tls_pending(c) && c->recv.len < c->recv_limit)) deadline = now;
        short events = 0;
        // A connecting socket waits only for writability, which signals the end of the connect.
        if(c->is_connecting) {
            events = MG_POLLOUT;
        } else if(!c->is_closing) {
            // Reading pauses while recv is full or the peer has hung up. Closing connections get
            // no events but keep their slot.
            if(c->is_listening || c->is_udp || (!c->is_hup && c->recv.len < c->recv_limit)) events |= MG_POLLIN;
            if(c->send.len > 0 || (c->tls && mg_tls_wants_write(c))) events |= MG_POLLOUT;
        }
        mgr->pollfds[n] = mg_pollfd{c->fd, events, 0};
        mgr->pollconns[n++] = c;
    }
    // The wait is clamped to the largest int; for example, a gap of 3000000000 ms becomes
    // 0x7fffffff.
    const int wait = deadline <= now ? 0 : static_cast<int>(deadline - now > 0x7fffffff ? 0x7fffffff : deadline - now);
    const int ready = n ? mgr->sock->poll(mgr->pollfds, n, wait) : 0;
    (void)ready;
    for(size_t i = 0; i < n; i++) {
        mg_connection* c = mgr->pollconns[i];
        const short revents = mgr->pollfds[i].revents;
        if(!c) {
            // The wake slot is also checked against the ring, so queued items are delivered even
            // without a doorbell.
            if(revents || ring_has_items(mgr->wake_ring)) run_wakeups(mgr);
            continue;
        }
        // Handlers earlier in this pass may have closed the connection. Connections accepted in
        // this pass are not in pollconns, so their first I/O comes on the next poll.
        if(c->is_closing) continue;
        if(c->is_listening) {
            if(revents & MG_POLLIN) accept_conns(c);
            continue;
        }
        if(c->is_connecting) {
            if(revents) {
                // Either a pending socket error or MG_POLLERR fails the connect.
                if(mgr->sock->sock_error(c->fd) != 0 || (revents & MG_POLLERR)) {
                    mg_error(c, "connection refused");
                } else {
                    connected(c);
                }
            }
            continue;
        }
        const bool tls_more = c->tls && mg_tls_pending(c);
        if(c->is_tls_hs) {
            // A handshake that completes here falls through, so data that arrived with it is read
            // in this same pass.
            if(revents || tls_more) mg_tls_handshake(c);
            if(c->is_tls_hs) continue;
        }
        if(c->is_udp) {
            if(revents & MG_POLLIN) read_udp(c);
            continue;
        }
        // Reading on hang-up or error lets recv report the end of the stream or the failure.
        if((revents & (MG_POLLIN | MG_POLLHUP | MG_POLLERR)) || tls_more) read_tcp(c);
        if(c->send.len > 0 && !c->is_closing) write_conn(c);
    }
    // The time is refreshed after I/O, so MG_EV_POLL and timers see the time after any blocking.
    now = mg_millis();
    for(mg_connection* c = mgr->conns; c; c = c->next) {
        if(c->is_closing) continue;
        mg_ws_poll(c, now);
        mg_call(c, MG_EV_POLL, &now);
        // Output that MG_EV_POLL handlers queued is flushed now instead of waiting for the next
        // poll.
        if(c->send.len > 0 && !c->is_connecting && !c->is_tls_hs && !c->is_closing && !c->is_udp) write_conn(c);
    }
    run_timers(mgr, now);
    // conn_free unlinks c itself, so link then already points at the next connection and is not
    // advanced.
    for(mg_connection** link = &mgr->conns; *link;) {
        mg_connection* c = *link;
        if(finished(c)) {
            conn_free(c);
        } else {
            link = &c->next;
        }
    }
}

} // extern "C"
