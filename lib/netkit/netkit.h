// The networking kit's connection manager: listeners, clients, UDP, timers and cross-thread wake-up, polled by one thread.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mg_fs;
struct mg_sock_ops;

// A piece of text or bytes that is not owned and not zero-terminated.
struct mg_str {
    const char* buf;
    size_t len;
};

struct mg_str mg_str_of(const char* text);
struct mg_str mg_str_n(const char* buf, size_t len);
bool mg_str_eq(struct mg_str a, struct mg_str b);
bool mg_str_eq_nocase(struct mg_str a, struct mg_str b);

// An IPv4 or IPv6 address with a port (host order).
struct mg_addr {
    uint8_t ip[16];
    uint16_t port;
    bool is_ip6;
};

// "a.b.c.d" or an IPv6 literal (without brackets); no name look-up.
bool mg_addr_parse(struct mg_str text, struct mg_addr* addr);
// "a.b.c.d:port" or "[v6]:port" into buf; the length written.
size_t mg_addr_print(const struct mg_addr* addr, char* buf, size_t size);

// Log levels of the kit (the system's log hook maps them to its own).
enum {
    MG_LL_NONE = 0,
    MG_LL_ERROR = 1,
    MG_LL_INFO = 2,
    MG_LL_DEBUG = 3,
    MG_LL_VERBOSE = 4,
};

// What the system supplies. Every member may be null: memory then comes from the firmware heap, the clock
// and the random source must be given before a manager is made, logging stays silent.
struct mg_hooks {
    void* (*calloc)(size_t count, size_t size); // zeroed; null only when the system can go on without it
    void (*free)(void* pointer);
    uint64_t (*now_ms)(void); // monotonic milliseconds
    void (*random)(void* buf, size_t len);
    void (*log)(int level, const char* file, unsigned line, const char* text);
    const struct mg_fs* fs; // the file system static files, CA bundles and downloads use by default
    const struct mg_sock_ops* sock; // the socket layer every new manager uses
};

// The kit's one-time set-up, before any other call; a second call replaces the hooks.
void mg_init_early(const struct mg_hooks* hooks);
const struct mg_hooks* mg_hooks_get(void);
void mg_log_set_level(int level);
int mg_log_get_level(void);
void mg_log_print(int level, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define MG_LOG(level, ...)                                              \
    do {                                                                \
        if((level) <= mg_log_get_level()) {                             \
            mg_log_print((level), __FILE__, __LINE__, __VA_ARGS__);     \
        }                                                               \
    } while(0)

// Memory through the hook; mg_calloc never returns null (out of memory is fatal).
void* mg_calloc(size_t count, size_t size);
void mg_free(void* pointer);
uint64_t mg_millis(void);
void mg_random(void* buf, size_t len);

// Events a connection's handler receives, with what ev_data points to.
enum {
    MG_EV_ERROR = 0, // const char*: why the connection fails (it closes next)
    MG_EV_OPEN, // null: the connection exists (its first event)
    MG_EV_POLL, // const uint64_t*: now, once per poll
    MG_EV_ACCEPT, // null: an accepted connection
    MG_EV_CONNECT, // null: a client connection is established
    MG_EV_TLS_HS, // null: the TLS handshake is done
    MG_EV_READ, // const long*: bytes just added to the receive buffer
    MG_EV_WRITE, // const long*: bytes just sent
    MG_EV_CLOSE, // null: the last event
    MG_EV_HTTP_HDRS, // struct mg_http_message*: a request's headers (every request), body still to come
    MG_EV_HTTP_MSG, // struct mg_http_message*: a whole request (or a whole reply, for clients)
    MG_EV_HTTP_BODY, // struct mg_http_body*: a piece of a body taken over at the header stage
    MG_EV_WS_OPEN, // struct mg_http_message*: the upgrade request; the connection now speaks WebSocket
    MG_EV_WS_MSG, // struct mg_ws_message*: a whole text or binary message
    MG_EV_WS_CTL, // struct mg_ws_message*: ping, pong or close
    MG_EV_WAKEUP, // struct mg_str*: the payload another thread gave mg_wakeup
    MG_EV_USER, // first number free for the user
};

struct mg_mgr;
struct mg_connection;

typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

// A manager over the socket layer of the hooks (or the one given). Null when no socket layer is there.
struct mg_mgr* mg_mgr_alloc(void);
struct mg_mgr* mg_mgr_alloc_with(const struct mg_sock_ops* sock);
// Closes every connection (each gets MG_EV_CLOSE) and frees the timers. Other threads must have stopped
// calling mg_wakeup.
void mg_mgr_free(struct mg_mgr* mgr);
// Waits for socket activity for at most timeout_ms, or until the next timer or time-out is due, and runs
// every event and timer that is due. Called by one thread only, the manager's.
void mg_mgr_poll(struct mg_mgr* mgr, int timeout_ms);
const struct mg_sock_ops* mg_mgr_sock(struct mg_mgr* mgr);
// Number of open connections (listeners included).
size_t mg_mgr_conn_count(struct mg_mgr* mgr);

// Cross-thread wake-up. mg_wakeup_init is called on the manager's thread once; afterwards any thread may
// call mg_wakeup: the connection with that id gets MG_EV_WAKEUP with a copy of the payload on the manager's
// thread. A wake-up for a connection that has closed is dropped. mg_wakeup never waits: false when the
// payload is too large (MG_WAKEUP_MAX bytes) or MG_WAKEUP_QUEUE wake-ups are already waiting.
#define MG_WAKEUP_MAX 128
#define MG_WAKEUP_QUEUE 32
bool mg_wakeup_init(struct mg_mgr* mgr);
bool mg_wakeup(struct mg_mgr* mgr, uint64_t conn_id, const void* payload, size_t len);

// Connections. The URL is "tcp://", "udp://", "http://", "https://", "ws://" or "mqtt(s)://"-like:
// scheme, a host (numeric, or a name the socket layer's resolver knows), and a port (default by scheme).
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// Queues bytes for sending; false (nothing queued) when that would pass the connection's send limit or the
// connection is closing. UDP connections send one datagram at once.
bool mg_send(struct mg_connection* c, const void* buf, size_t len);
size_t mg_printf(struct mg_connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(struct mg_connection* c, const char* format, va_list args);

uint64_t mg_conn_id(const struct mg_connection* c);
struct mg_mgr* mg_conn_mgr(const struct mg_connection* c);
void* mg_conn_fn_data(const struct mg_connection* c);
void mg_conn_set_handler(struct mg_connection* c, mg_event_handler_t fn, void* fn_data);
// Words a handler keeps with the connection (all zero at first).
#define MG_CONN_SLOTS 6
uintptr_t* mg_conn_slots(struct mg_connection* c);
const struct mg_addr* mg_conn_remote(const struct mg_connection* c);
const struct mg_addr* mg_conn_local(const struct mg_connection* c);
// The receive buffer (raw connections: what arrived and has not been consumed).
struct mg_str mg_conn_recv(const struct mg_connection* c);
void mg_conn_consume(struct mg_connection* c, size_t len);
// Bytes queued and not yet sent.
size_t mg_conn_send_pending(const struct mg_connection* c);
// The most bytes that may wait in the send buffer (default MG_SEND_LIMIT) and in the receive buffer
// (default MG_RECV_LIMIT; a full receive buffer stops reading until the handler consumes).
#define MG_SEND_LIMIT (128u * 1024u)
#define MG_RECV_LIMIT (16u * 1024u)
void mg_conn_set_limits(struct mg_connection* c, size_t send_limit, size_t recv_limit);
// Close once the send buffer has gone out; no more reading.
void mg_conn_drain(struct mg_connection* c);
// Close at the end of this poll, dropping what is unsent.
void mg_conn_close(struct mg_connection* c);
bool mg_conn_is_closing(const struct mg_connection* c);
bool mg_conn_is_listening(const struct mg_connection* c);
bool mg_conn_is_websocket(const struct mg_connection* c);
bool mg_conn_is_tls(const struct mg_connection* c);
// Most children a listener keeps at once; more are closed as soon as they are accepted (0: no limit).
void mg_conn_set_max_children(struct mg_connection* listener, size_t max_children);

// Manager timers. The callback runs on the manager's thread; a timer may free itself in its callback.
enum {
    MG_TIMER_ONCE = 0,
    MG_TIMER_REPEAT = 1,
    MG_TIMER_RUN_NOW = 2, // first run at the next poll
};
struct mg_timer;
struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t period_ms, unsigned flags, void (*fn)(void* arg), void* arg);
void mg_timer_free(struct mg_mgr* mgr, struct mg_timer* timer);

// URL pieces (the kit's own, no allocation).
struct mg_url {
    struct mg_str scheme, host, uri; // uri from the first "/" on ("/" when absent)
    uint16_t port; // the given one or the scheme's default (0 when unknown)
    bool is_tls;
};
bool mg_url_parse(const char* url, struct mg_url* out);
// Percent-decoding (and "+" as space when form is true); the length, or -1 when it does not fit or is malformed.
long mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_size, bool form);

#ifdef __cplusplus
}
#endif
