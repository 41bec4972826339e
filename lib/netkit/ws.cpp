// WebSocket connections over libwslay's event engine: upgrade, messages, closing and ping liveness.
#include "http_i.h"

#include <string.h>

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>
#include <wslay/wslay.h>

// Per-connection WebSocket state, created by mg_ws_begin and freed by mg_ws_state_free; ctx is
// wslay's engine, and opts is a copy of the upgrade options.
struct mg_ws_state {
    wslay_event_context_ptr ctx;
    mg_ws_opts opts;
    // next_ping_ms is when mg_ws_poll next acts. ping_sent_ms and ping_outstanding mark the last
    // ping, so that poll can tell whether anything arrived since.
    uint64_t next_ping_ms;
    uint64_t ping_sent_ms;
    bool ping_outstanding;
    // True during wslay_event_recv, so sends that handlers make from msg_cb only queue, and are
    // flushed after the receive.
    bool in_recv;
    uint64_t message_bytes; // announced so far for the message being received
    uint16_t refuse_code; // a close to send instead of reading on
    // Frame headers are checked as bytes arrive, before wslay reads them, so that a peer announcing a huge
    // or malformed frame is refused before any of its payload is awaited.
    uint8_t header[14];
    // Bytes of the current header gathered so far; a header may be split across reads.
    size_t header_len;
    // Payload bytes of the current frame still to skip before the next header.
    uint64_t payload_left;
    size_t inspected; // bytes at the start of the receive buffer already checked
};

namespace {

const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// wslay reads only bytes that inspect() has passed, and none once a refusal is set: with 10 bytes
// buffered and 6 inspected, wslay gets 6. Consumed bytes are removed from recv, and inspected
// shrinks by the same count so that it still counts from the buffer's start.
ssize_t recv_cb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int flags, void* user) {
    (void)flags;
    auto* c = static_cast<mg_connection*>(user);
    if(c->recv.len == 0 || c->ws->refuse_code) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    size_t n = len < c->recv.len ? len : c->recv.len;
    // wslay never gets bytes that were not checked.
    if(n > c->ws->inspected) n = c->ws->inspected;
    if(n == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    memcpy(buf, c->recv.buf, n);
    mg_iobuf_del(&c->recv, 0, n);
    c->ws->inspected -= n;
    return static_cast<ssize_t>(n);
}

// Accepts at most what fits under send_limit and reports that partial count. wslay keeps the rest
// queued, and mg_ws_poll flushes again once the buffer has room.
ssize_t send_cb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags, void* user) {
    (void)flags;
    auto* c = static_cast<mg_connection*>(user);
    if(c->is_closing || c->send.len >= c->send_limit) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    const size_t room = c->send_limit - c->send.len;
    const size_t n = len < room ? len : room;
    mg_send_force(c, data, n);
    return static_cast<ssize_t>(n);
}

// Only whole messages arrive here: text and binary go to MG_EV_WS_MSG; ping, pong and close go to
// MG_EV_WS_CTL.
void msg_cb(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* user) {
    (void)ctx;
    auto* c = static_cast<mg_connection*>(user);
    mg_ws_message msg = {};
    msg.data = mg_str_n(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    msg.op = arg->opcode;
    if(arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) {
        mg_call(c, MG_EV_WS_MSG, &msg);
    } else {
        if(arg->opcode == WSLAY_CONNECTION_CLOSE) {
            msg.close_code = arg->status_code;
            // The status code is not part of what the handler reads as the reason.
            msg.data = arg->msg_length >= 2 ? mg_str_n(reinterpret_cast<const char*>(arg->msg) + 2, arg->msg_length - 2)
                                            : mg_str_n(nullptr, 0);
        }
        mg_call(c, MG_EV_WS_CTL, &msg);
    }
}

// Decodes one complete header, sets payload_left and returns the close code to refuse with, or 0.
// Control frames (opcode 8 and up) must be final and at most 125 bytes. message_bytes totals a
// fragmented message: with max_message 1024, a 600-byte first frame and a 500-byte continuation
// give 1100 and close 1009. Control frames leave the total alone, so they can sit between
// fragments.
uint16_t check_header(mg_ws_state* st) {
    const uint8_t* h = st->header;
    const bool fin = (h[0] & 0x80) != 0;
    const uint8_t opcode = h[0] & 0x0f;
    const uint8_t len7 = h[1] & 0x7f;
    uint64_t length = len7;
    if(len7 == 126) {
        length = (static_cast<uint64_t>(h[2]) << 8) | h[3];
    } else if(len7 == 127) {
        length = 0;
        for(int i = 0; i < 8; i++) length = (length << 8) | h[2 + i];
        // A 64-bit length with its top bit set is a protocol error.
        if(length >> 63) return WSLAY_CODE_PROTOCOL_ERROR;
    }
    st->payload_left = length;
    if(opcode >= WSLAY_CONNECTION_CLOSE) {
        return !fin || length > 125 ? WSLAY_CODE_PROTOCOL_ERROR : 0;
    }
    st->message_bytes = opcode == WSLAY_CONTINUATION_FRAME ? st->message_bytes + length : length;
    return length > st->opts.max_message || st->message_bytes > st->opts.max_message ? WSLAY_CODE_MESSAGE_TOO_BIG : 0;
}

// Walks the frame headers in what arrived since the last call; the close code to refuse with, or 0.
uint16_t inspect(mg_connection* c) {
    mg_ws_state* st = c->ws;
    while(st->inspected < c->recv.len) {
        // Payload bytes are only counted, never looked at.
        if(st->payload_left > 0) {
            const size_t avail = c->recv.len - st->inspected;
            const size_t take = st->payload_left < avail ? static_cast<size_t>(st->payload_left) : avail;
            st->payload_left -= take;
            st->inspected += take;
            continue;
        }
        // Header bytes are gathered one at a time. Once the second byte is in, the full size is
        // known: 2, plus 2 or 8 for an extended length, plus 4 if masked; a masked frame under 126
        // bytes needs 6.
        st->header[st->header_len++] = c->recv.buf[st->inspected++];
        if(st->header_len < 2) continue;
        const uint8_t len7 = st->header[1] & 0x7f;
        const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((st->header[1] & 0x80) ? 4 : 0);
        if(st->header_len < need) continue;
        st->header_len = 0;
        const uint16_t code = check_header(st);
        // Stops at the first bad header; bytes after it stay uninspected and so never reach wslay.
        if(code) return code;
    }
    return 0;
}

// Only the receive, send and whole-message callbacks are set.
const wslay_event_callbacks kCallbacks = {recv_cb, send_cb, nullptr, nullptr, nullptr, nullptr, msg_cb};

// Moves queued frames to the send buffer and ends the connection once both directions are closed.
void flush(mg_connection* c) {
    mg_ws_state* st = c->ws;
    // After a refusal the close frame has been written by hand, and wslay must not add frames.
    if(!st || c->is_closing || st->refuse_code) return;
    if(wslay_event_send(st->ctx) != 0) {
        mg_conn_close(c);
        return;
    }
    // When neither direction wants more, the close handshake is complete and the connection is
    // drained.
    if(!wslay_event_want_read(st->ctx) && !wslay_event_want_write(st->ctx)) mg_conn_drain(c);
}

// Case-insensitive match of one element in a comma-separated header value, ignoring spaces and
// tabs around elements: "keep-alive, Upgrade" contains "upgrade". A null value gives false.
bool header_has_token(const mg_str* value, const char* token) {
    if(!value) return false;
    const size_t token_len = strlen(token);
    const char* p = value->buf;
    const char* end = value->buf + value->len;
    while(p < end) {
        while(p < end && (*p == ' ' || *p == '\t' || *p == ',')) p++;
        const char* start = p;
        while(p < end && *p != ',') p++;
        const char* stop = p;
        while(stop > start && (stop[-1] == ' ' || stop[-1] == '\t')) stop--;
        if(mg_str_eq_nocase(mg_str_n(start, static_cast<size_t>(stop - start)), mg_str_n(token, token_len))) return true;
    }
    return false;
}

} // namespace

extern "C" {

// SHA-1 of the key followed by the fixed GUID, then base64: 20 bytes encode to 28 characters, plus
// the NUL, hence 29. Keys over 64 bytes do not fit in input and are refused.
bool mg_ws_accept_key(mg_str key, char out[29]) {
    uint8_t input[64 + sizeof(kGuid)];
    if(key.len == 0 || key.len > 64) return false;
    memcpy(input, key.buf, key.len);
    memcpy(input + key.len, kGuid, sizeof(kGuid) - 1);
    uint8_t digest[20];
    if(mbedtls_sha1_ret(input, key.len + sizeof(kGuid) - 1, digest) != 0) return false;
    size_t written = 0;
    if(mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), 29, &written, digest, sizeof(digest)) != 0) return false;
    out[written] = '\0';
    return written == 28;
}

bool mg_ws_upgrade(mg_connection* c, const mg_http_message* hm, const mg_ws_opts* opts) {
    // Only a GET on an HTTP connection that is not yet upgraded qualifies; false leaves the
    // connection to the caller, as the test's 400 reply shows.
    if(!c->http || c->is_websocket || !mg_str_eq(hm->method, mg_str_of("GET"))) return false;
    const mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    const mg_str* version = mg_http_get_header(hm, "Sec-WebSocket-Version");
    // The key must be 24 characters long and the version exactly 13.
    if(!key || key->len != 24 || !header_has_token(mg_http_get_header(hm, "Upgrade"), "websocket") ||
       !version || !mg_str_eq(*version, mg_str_of("13"))) {
        return false;
    }
    char accept[29];
    if(!mg_ws_accept_key(*key, accept)) return false;
    // The 101 reply is written only after mg_http_want_ws accepts, so a refusal leaves nothing
    // sent.
    if(!mg_http_want_ws(c, opts)) return false;
    // extra_headers goes between the accept line and the blank line, so each of its lines must end
    // in \r\n.
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    mg_printf(c,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n",
        accept, extra);
    return true;
}

void mg_ws_begin(mg_connection* c, mg_http_message* hm, const mg_ws_opts* opts) {
    auto* st = static_cast<mg_ws_state*>(mg_calloc(1, sizeof(mg_ws_state)));
    st->opts = *opts;
    // max_message 0 means MG_WS_MAX_MESSAGE; the same limit is given to wslay and used by
    // check_header.
    if(!st->opts.max_message) st->opts.max_message = MG_WS_MAX_MESSAGE;
    if(wslay_event_context_server_init(&st->ctx, &kCallbacks, c) != 0) {
        mg_free(st);
        mg_conn_close(c);
        return;
    }
    wslay_event_config_set_max_recv_msg_length(st->ctx, st->opts.max_message);
    // The first ping is due one interval after the upgrade.
    if(st->opts.ping_interval_ms) st->next_ping_ms = mg_millis() + st->opts.ping_interval_ms;
    c->ws = st;
    c->is_websocket = true;
    // ws and is_websocket are set before MG_EV_WS_OPEN so that the handler can send from it.
    mg_call(c, MG_EV_WS_OPEN, hm);
}

void mg_ws_feed(mg_connection* c) {
    mg_ws_state* st = c->ws;
    if(!st || c->is_closing) return;
    // Once refused, all later input is dropped unread.
    if(st->refuse_code) {
        mg_iobuf_free(&c->recv);
        return;
    }
    const uint16_t refuse = inspect(c);
    st->in_recv = true;
    const int rv = wslay_event_recv(st->ctx);
    st->in_recv = false;
    // The code inspect() found is applied only after this receive, and it takes precedence over
    // wslay's own error: an oversized frame closes with 1009 rather than 1002.
    if(refuse && !st->refuse_code) st->refuse_code = refuse;
    if(rv != 0 && !st->refuse_code) {
        MG_LOG(MG_LL_INFO, "%lu WebSocket protocol error (%d)", static_cast<unsigned long>(c->id), rv);
        st->refuse_code = WSLAY_CODE_PROTOCOL_ERROR;
    }
    if(st->refuse_code) {
        // The close goes out as the last frame, written here: wslay is not asked again for this connection.
        MG_LOG(MG_LL_INFO, "%lu WebSocket refused, close %u", static_cast<unsigned long>(c->id), st->refuse_code);
        // FIN with the close opcode, length 2, then the code big-endian: 1009 gives 0x88 0x02 0x03
        // 0xF1.
        const uint8_t frame[4] = {0x88, 2, static_cast<uint8_t>(st->refuse_code >> 8), static_cast<uint8_t>(st->refuse_code)};
        mg_send_force(c, frame, sizeof(frame));
        mg_iobuf_free(&c->recv);
        mg_conn_drain(c);
        return;
    }
    // After a close or a protocol error wslay reads no more: what is left is not ours to buffer.
    if(!wslay_event_want_read(st->ctx)) mg_iobuf_free(&c->recv);
    flush(c);
}

void mg_ws_poll(mg_connection* c, uint64_t now) {
    mg_ws_state* st = c->ws;
    if(!st || c->is_closing || st->refuse_code) return;
    // Frames wslay kept back while the send buffer was full.
    if(wslay_event_want_write(st->ctx) && c->send.len < c->send_limit) flush(c);
    if(!st->opts.ping_interval_ms || c->is_closing || now < st->next_ping_ms) return;
    // If a ping is outstanding and last_rx_ms is still older than it, the peer is closed at the
    // next interval. With 100 ms, a ping at 1000 and nothing received by 1100 closes it.
    if(st->ping_outstanding && c->last_rx_ms < st->ping_sent_ms) {
        MG_LOG(MG_LL_INFO, "%lu WebSocket peer silent, closed", static_cast<unsigned long>(c->id));
        mg_conn_close(c);
        return;
    }
    wslay_event_msg ping = {WSLAY_PING, nullptr, 0};
    wslay_event_queue_msg(st->ctx, &ping);
    st->ping_sent_ms = now;
    st->ping_outstanding = true;
    st->next_ping_ms = now + st->opts.ping_interval_ms;
    flush(c);
}

// UINT64_MAX means no timer, so the poll loop need not wake for this connection.
uint64_t mg_ws_deadline(mg_connection* c) {
    mg_ws_state* st = c->ws;
    if(!st || !st->opts.ping_interval_ms) return UINT64_MAX;
    return st->next_ping_ms;
}

void mg_ws_state_free(mg_connection* c) {
    mg_ws_state* st = c->ws;
    if(!st) return;
    wslay_event_context_free(st->ctx);
    mg_free(st);
    c->ws = nullptr;
}

bool mg_ws_send(mg_connection* c, const void* data, size_t len, int op) {
    mg_ws_state* st = c->ws;
    // Sending stops once the connection closes or drains, a refusal is set, or wslay has sent a
    // close.
    if(!st || c->is_closing || c->is_draining || st->refuse_code || wslay_event_get_close_sent(st->ctx)) return false;
    if(op != MG_WS_OP_TEXT && op != MG_WS_OP_BINARY && op != MG_WS_OP_PING) return false;
    const size_t queued = c->send.len + wslay_event_get_queued_msg_length(st->ctx);
    // The limit counts both the send buffer and what wslay still has queued; the first comparison
    // catches size_t overflow.
    if(queued + len < queued || queued + len > c->send_limit) return false;
    wslay_event_msg msg = {static_cast<uint8_t>(op), static_cast<const uint8_t*>(data), len};
    if(wslay_event_queue_msg(st->ctx, &msg) != 0) return false;
    if(!st->in_recv) flush(c);
    return true;
}

void mg_ws_close(mg_connection* c, uint16_t code, const char* reason) {
    mg_ws_state* st = c->ws;
    if(!st || c->is_closing || st->refuse_code) return;
    const size_t len = reason ? strlen(reason) : 0;
    // A close payload holds the 2-byte code plus the reason within 125 bytes, so the reason is cut
    // to 123.
    wslay_event_queue_close(st->ctx, code, reinterpret_cast<const uint8_t*>(reason), len > 123 ? 123 : len);
    if(!st->in_recv) flush(c);
}

} // extern "C"
