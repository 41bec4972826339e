// The connection manager's private structures, shared by the kit's sources.
#pragma once

#include "netkit.h"
#include "netkit_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mg_tls;
struct mg_http_state;
struct mg_ws_state;

// A growing byte buffer on the kit's heap; freed when emptied so that idle connections hold nothing.
struct mg_iobuf {
    uint8_t* buf;
    size_t len;
    size_t size;
};

bool mg_iobuf_reserve(struct mg_iobuf* io, size_t total);
bool mg_iobuf_add(struct mg_iobuf* io, const void* data, size_t len);
void mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len);
void mg_iobuf_free(struct mg_iobuf* io);

struct mg_connection {
    struct mg_connection* next;
    struct mg_mgr* mgr;
    uint64_t id;
    intptr_t fd;
    struct mg_addr loc;
    struct mg_addr rem;
    mg_event_handler_t fn;
    void* fn_data;
    // The protocol layer (HTTP server or client, WebSocket) sees every event before the user's handler.
    mg_event_handler_t pfn;
    const void* proto_opts; // the protocol layer's options, inherited by accepted connections
    struct mg_http_state* http;
    struct mg_ws_state* ws;
    struct mg_tls* tls;
    char* host; // clients: the host name they were made for (the TLS name by default)
    struct mg_connection* parent; // the listener an accepted connection came from
    struct mg_iobuf recv;
    struct mg_iobuf send;
    size_t send_limit;
    size_t recv_limit;
    size_t children; // listeners: open accepted connections
    size_t max_children;
    uint64_t last_rx_ms;
    uintptr_t slots[MG_CONN_SLOTS];
    bool is_listening;
    bool is_udp;
    bool is_client;
    bool is_accepted;
    bool is_connecting;
    bool is_draining;
    bool is_closing;
    bool is_websocket;
    bool is_tls_hs;
    bool is_hup; // the peer ended its side
};

struct mg_timer {
    struct mg_timer* next;
    uint64_t period_ms;
    uint64_t due_ms;
    unsigned flags;
    void (*fn)(void*);
    void* arg;
    bool dead;
};

struct mg_wake_ring;

struct mg_mgr {
    struct mg_connection* conns;
    struct mg_timer* timers;
    const struct mg_sock_ops* sock;
    uint64_t next_id;
    intptr_t wake_rx;
    intptr_t wake_tx;
    struct mg_addr wake_addr;
    bool wake_ready;
    bool in_timers;
    struct mg_pollfd* pollfds;
    size_t pollfds_size;
    struct mg_wake_ring* wake_ring;
    struct mg_connection** pollconns;
};

// Calls the protocol layer, then the user's handler.
void mg_call(struct mg_connection* c, int ev, void* ev_data);
void mg_error(struct mg_connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A connection for a socket that exists (accepted or client): linked, with MG_EV_OPEN sent.
struct mg_connection* mg_conn_new(struct mg_mgr* mgr, intptr_t fd);
// Queues bytes without looking at the limit (protocol framing that must not be cut).
bool mg_send_force(struct mg_connection* c, const void* buf, size_t len);
// The earliest time a protocol layer wants a poll to end (UINT64_MAX: none).
uint64_t mg_conn_deadline(struct mg_connection* c);

// Raw transport under TLS: what the socket gives, MG_SOCK_WOULDBLOCK or MG_SOCK_ERROR.
long mg_io_recv(struct mg_connection* c, void* buf, size_t len);
long mg_io_send(struct mg_connection* c, const void* buf, size_t len);

// TLS (tls.cpp). recv/send give bytes, MG_SOCK_WOULDBLOCK or MG_SOCK_ERROR (0 from recv: closed).
void mg_tls_handshake(struct mg_connection* c);
long mg_tls_recv(struct mg_connection* c, void* buf, size_t len);
long mg_tls_send(struct mg_connection* c, const void* buf, size_t len);
bool mg_tls_pending(struct mg_connection* c);
bool mg_tls_wants_write(struct mg_connection* c);
void mg_tls_free(struct mg_connection* c);

// Protocol hooks the manager calls (http_server.cpp, ws.cpp).
void mg_http_state_free(struct mg_connection* c);
void mg_ws_state_free(struct mg_connection* c);
void mg_ws_poll(struct mg_connection* c, uint64_t now);
uint64_t mg_http_deadline(struct mg_connection* c);
uint64_t mg_ws_deadline(struct mg_connection* c);
// Pulls file data into the send buffer for a reply being streamed; true when more is to come.
bool mg_http_refill(struct mg_connection* c);

#ifdef __cplusplus
}
#endif
