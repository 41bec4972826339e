// The networking kit's WebSocket server side: upgrade, messages, ping/pong liveness.
#pragma once

#include "http.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MG_WS_OP_CONTINUE = 0,
    MG_WS_OP_TEXT = 1,
    MG_WS_OP_BINARY = 2,
    MG_WS_OP_CLOSE = 8,
    MG_WS_OP_PING = 9,
    MG_WS_OP_PONG = 10,
};

// A whole message (fragments joined) or a control frame.
struct mg_ws_message {
    struct mg_str data;
    int op; // MG_WS_OP_*
    uint16_t close_code; // MG_WS_OP_CLOSE: the peer's status code (0 when none)
};

// Server options; zero members take the defaults.
struct mg_ws_opts {
    size_t max_message; // largest client message (default 16 KiB); larger ones close the connection with 1009
    uint32_t ping_interval_ms; // a ping this often (default 0: none); no frame back within it closes
    const char* extra_headers; // added to the 101 reply
};

#define MG_WS_MAX_MESSAGE (16u * 1024u)

// From the handler of MG_EV_HTTP_HDRS or MG_EV_HTTP_MSG of a request that asks for a WebSocket: replies 101
// and, once the request is done, the connection speaks WebSocket (MG_EV_WS_OPEN first). False (nothing sent)
// when the request is not a valid upgrade; the caller then replies with an error.
bool mg_ws_upgrade(struct mg_connection* c, const struct mg_http_message* hm, const struct mg_ws_opts* opts);
// Queues a message (MG_WS_OP_TEXT or MG_WS_OP_BINARY, or a ping); false when the send limit would be passed
// or the connection is closing. Manager thread only: other threads wake the connection (mg_wakeup) and send
// from its MG_EV_WAKEUP.
bool mg_ws_send(struct mg_connection* c, const void* data, size_t len, int op);
// Starts the closing handshake with a status code and reason.
void mg_ws_close(struct mg_connection* c, uint16_t code, const char* reason);

// The Sec-WebSocket-Accept value for a key (28 characters and a terminator in out).
bool mg_ws_accept_key(struct mg_str key, char out[29]);

#ifdef __cplusplus
}
#endif
