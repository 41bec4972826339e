// The HTTP/1.1 server over libhttp-parser: requests, header stage, streamed bodies, limits and time-outs.
#include "http_i.h"

#include <string.h>

#include <tavi/core/check.h>

// Per-connection HTTP state, reached through c->http. It is allocated on MG_EV_ACCEPT and released
// by mg_http_state_free. The parser's callbacks fill it one request at a time, and feed() reads it
// between calls to the parser.
struct mg_http_state {
    http_parser parser;
    mg_http_server_opts opts;
    // The URL comes first, at offset 0, followed by each header name and value piece in arrival
    // order. Spans store offsets into this buffer rather than pointers, so they stay usable
    // wherever the buffer's bytes end up.
    mg_iobuf arena; // request line and header pieces
    // Holds the request body only when the handler did not call mg_http_take_body. It is bounded
    // by opts.max_body_bytes in on_body.
    mg_iobuf body;
    mg_http_span spans[MG_MAX_HTTP_HEADERS];
    size_t span_count;
    size_t url_len;
    // Tells on_header_field whether a name piece starts a new header (a value came before it) or
    // continues the current name.
    bool last_was_value;
    bool in_message;
    bool in_headers;
    bool take_body;
    // Once set, every byte received afterwards is dropped. reset_message leaves it set, so it
    // lasts for the rest of the connection.
    bool discard;
    bool in_parser; // a handler runs inside http_parser_execute: the parser must not be entered again
    bool ws_upgrade;
    bool is_head;
    int error_status; // set by a callback that stops the parser on a limit
    // The start of the current request. mg_http_deadline uses it to bound the whole header stage.
    uint64_t message_start_ms;
    // Heap message built in on_headers_complete and freed by reset_message. Its strings point into
    // arena and body, so it must not outlive them.
    mg_http_message* hm;
    // A file reply in progress.
    void* file;
    const mg_fs* file_fs;
    uint64_t file_left;
    // Set by mg_http_want_ws during a request. feed() acts on it once the parser pauses at the end
    // of that request, then clears it.
    bool pending_ws;
    mg_ws_opts ws_opts;
};

namespace {

// mg_http_refill keeps reading while the send buffer holds fewer than this many bytes, so a file
// reply never queues much more than one window.
constexpr size_t kFileWindow = 16 * 1024;
// The largest single read from the file system, so each refill grows the send buffer by at most
// this much per step.
constexpr size_t kFileChunk = 4096;

mg_http_state* state_of(http_parser* p) {
    return static_cast<mg_connection*>(p->data)->http;
}

mg_connection* conn_of(http_parser* p) {
    return static_cast<mg_connection*>(p->data);
}

// Clears only per-request data. discard, is_head, pending_ws, file, in_parser and the parser
// itself are left alone, so connection-wide state survives between pipelined requests.
void reset_message(mg_http_state* st) {
    mg_iobuf_free(&st->arena);
    mg_iobuf_free(&st->body);
    mg_free(st->hm);
    st->hm = nullptr;
    st->span_count = 0;
    st->url_len = 0;
    st->last_was_value = false;
    st->in_message = false;
    st->in_headers = false;
    st->take_body = false;
    st->error_status = 0;
}

// Stops reading requests: the reply (if any) goes out, then the connection closes.
void refuse(mg_connection* c, int status) {
    mg_http_state* st = c->http;
    // Only the first refusal replies, because discard is set below. A status of 0 refuses without
    // sending a reply.
    if(!st->discard && status) {
        MG_LOG(MG_LL_INFO, "%lu refused: %d %s", static_cast<unsigned long>(c->id), status, mg_http_status_text(status));
        // Cleared so that the error reply carries its body even when the refused request was HEAD;
        // mg_http_reply_data otherwise leaves the body out.
        st->is_head = false;
        mg_http_reply(c, status, "Connection: close\r\n", "%s\n", mg_http_status_text(status));
    }
    st->discard = true;
    // Pending input is thrown away so that nothing after the refused request is parsed; only the
    // queued reply still goes out.
    mg_conn_drain(c);
    mg_iobuf_free(&c->recv);
}

// Checks the total against max_header_bytes before copying. For example, with a limit of 8192,
// 8000 bytes stored and a 300-byte piece, 8300 exceeds the limit, so this records 400 and returns
// false; the callback then returns -1 and the parser stops.
bool arena_add(http_parser* p, const char* at, size_t len) {
    mg_http_state* st = state_of(p);
    if(st->arena.len + len > st->opts.max_header_bytes) {
        st->error_status = 400;
        return false;
    }
    return mg_iobuf_add(&st->arena, at, len);
}

int on_message_begin(http_parser* p) {
    mg_http_state* st = state_of(p);
    // Clears anything left from the previous request, so the URL that follows lands at offset 0 of
    // the arena.
    reset_message(st);
    st->in_message = true;
    st->in_headers = true;
    st->message_start_ms = mg_millis();
    return 0;
}

int on_url(http_parser* p, const char* at, size_t len) {
    if(!arena_add(p, at, len)) return -1;
    // The parser may hand over the URL in several pieces. They are stored back to back, so summing
    // their lengths is enough to delimit it.
    state_of(p)->url_len += len;
    return 0;
}

int on_header_field(http_parser* p, const char* at, size_t len) {
    mg_http_state* st = state_of(p);
    // A new span starts only for the first header or after a value. Name pieces that follow each
    // other extend the same span: "Content-" and then "Length" give a name_len of 14.
    if(st->span_count == 0 || st->last_was_value) {
        // Too many headers ends the request with 400, not with a silently shortened header list.
        if(st->span_count >= MG_MAX_HTTP_HEADERS) {
            st->error_status = 400;
            return -1;
        }
        st->spans[st->span_count++] = mg_http_span{st->arena.len, 0, 0, 0};
        st->last_was_value = false;
    }
    if(!arena_add(p, at, len)) return -1;
    st->spans[st->span_count - 1].name_len += len;
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len) {
    mg_http_state* st = state_of(p);
    // A value with no name before it stops the parser. error_status stays 0, so feed() refuses
    // with its default of 400.
    if(st->span_count == 0) return -1;
    mg_http_span& span = st->spans[st->span_count - 1];
    // Only the first piece of a value records where it starts; later pieces just add to value_len.
    if(!st->last_was_value) {
        span.value_off = st->arena.len;
        span.value_len = 0;
        st->last_was_value = true;
    }
    if(!arena_add(p, at, len)) return -1;
    span.value_len += len;
    return 0;
}

int on_headers_complete(http_parser* p) {
    mg_connection* c = conn_of(p);
    mg_http_state* st = c->http;
    st->in_headers = false;
    auto* hm = static_cast<mg_http_message*>(mg_calloc(1, sizeof(mg_http_message)));
    st->hm = hm;
    // A failure here means a malformed header, such as a Content-Length that is not all digits.
    if(!mg_http_fill_message(p, reinterpret_cast<const char*>(st->arena.buf), st->url_len, st->spans, st->span_count, hm)) {
        st->error_status = 400;
        return -1;
    }
    st->is_head = p->method == HTTP_HEAD;
    // The send buffer's length before the event shows whether the handler replied from
    // MG_EV_HTTP_HDRS.
    const size_t sent_before = c->send.len;
    mg_call(c, MG_EV_HTTP_HDRS, hm);
    if(c->is_closing) return -1;
    // When the body is streamed or the request is being upgraded, parsing simply goes on, and
    // neither body-size check in this file applies to a streamed body.
    if(st->pending_ws || st->take_body) return 0;
    if(c->send.len != sent_before || c->is_draining) {
        // Replied at the header stage: the body is not read.
        st->discard = true;
        mg_conn_drain(c);
        return -1;
    }
    // A declared length over the limit is refused before any body arrives. Bodies without a
    // Content-Length, such as chunked ones, are bounded piece by piece in on_body.
    if(hm->has_content_length && hm->content_length > st->opts.max_body_bytes) {
        st->error_status = 413;
        return -1;
    }
    return 0;
}

int on_body(http_parser* p, const char* at, size_t len) {
    mg_connection* c = conn_of(p);
    mg_http_state* st = c->http;
    if(st->take_body) {
        // Each piece points straight into the receive buffer and is valid only during the event.
        // The handler sees the close flag after the event, which stops the parser.
        mg_http_body piece = {at, len, false};
        mg_call(c, MG_EV_HTTP_BODY, &piece);
        return c->is_closing ? -1 : 0;
    }
    // Checked before copying. For example, with a limit of 1000, 900 bytes buffered and a 200-byte
    // piece, the total of 1100 gives 413.
    if(st->body.len + len > st->opts.max_body_bytes) {
        st->error_status = 413;
        return -1;
    }
    mg_iobuf_add(&st->body, at, len);
    return 0;
}

int on_message_complete(http_parser* p) {
    mg_connection* c = conn_of(p);
    mg_http_state* st = c->http;
    mg_http_message* hm = st->hm;
    // Recomputed because the message was built before the whole request had been seen.
    hm->keep_alive = http_should_keep_alive(p) != 0;
    if(st->take_body) {
        // A streamed body ends with an empty piece whose flag is set, so the handler knows the
        // body is complete.
        mg_http_body piece = {nullptr, 0, true};
        mg_call(c, MG_EV_HTTP_BODY, &piece);
    } else if(!st->pending_ws) {
        hm->body = mg_str_n(reinterpret_cast<const char*>(st->body.buf), st->body.len);
        const size_t sent_before = c->send.len;
        mg_call(c, MG_EV_HTTP_MSG, hm);
        // This branch returns before the drain below, so the connection stays open for a reply
        // that comes later.
        if(!hm->keep_alive && c->send.len == sent_before && !st->file) {
            // A reply still to come (from a wake-up) ends the connection; nothing after this request is read.
            st->discard = true;
            http_parser_pause(p, 1);
            return 0;
        }
        if(!st->pending_ws && p->upgrade) {
            // An upgrade the handler did not take: nothing after it can be read as HTTP.
            st->discard = true;
            mg_conn_drain(c);
        }
    }
    // The connection stops taking requests, but what is queued still goes out; a pending upgrade
    // keeps it open.
    if(!hm->keep_alive && !st->pending_ws) mg_conn_drain(c);
    // Pausing hands control back after each request, so that a taken-over connection, a file reply or a
    // close is seen before the next pipelined request is parsed.
    http_parser_pause(p, 1);
    return 0;
}

// The fields are positional and follow the library's struct order. Status and the two chunk
// callbacks are left null.
const http_parser_settings kSettings = {
    on_message_begin, on_url, nullptr, on_header_field, on_header_value, on_headers_complete, on_body,
    on_message_complete, nullptr, nullptr,
};

void feed(mg_connection* c) {
    mg_http_state* st = c->http;
    // Each pass handles at most one request, because on_message_complete pauses the parser. The
    // loop then resumes the parser on whatever pipelined bytes remain.
    while(c->recv.len > 0 && !c->is_closing) {
        // While draining, input that arrives between requests is dropped, but a request that is
        // partly parsed is allowed to finish.
        if(st->discard || (c->is_draining && !c->is_websocket && !st->in_message)) {
            mg_iobuf_free(&c->recv);
            return;
        }
        if(c->is_websocket) {
            mg_ws_feed(c);
            return;
        }
        // Input stays in recv until the file is fully queued; mg_http_refill then calls this
        // function again.
        if(st->file) return; // the next pipelined request waits for the file reply
        // Set around the parser call so that mg_http_refill, when reached from a handler, does not
        // re-enter feed() while the parser is running.
        st->in_parser = true;
        const size_t n = http_parser_execute(&st->parser, &kSettings, reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
        st->in_parser = false;
        const http_errno err = HTTP_PARSER_ERRNO(&st->parser);
        // A handler closed the connection, so recv is left untouched and nothing more is parsed.
        if(c->is_closing) return;
        // Consumed bytes are removed before the result is looked at, so neither a pause nor an
        // error parses the same bytes twice.
        mg_iobuf_del(&c->recv, 0, n);
        // The parser paused at the end of a request. It is resumed before anything else, and the
        // upgrade or reset happens between two requests.
        if(err == HPE_PAUSED) {
            http_parser_pause(&st->parser, 0);
            if(st->pending_ws) {
                st->pending_ws = false;
                // Called while st->hm is still alive; the reset that follows frees it.
                mg_ws_begin(c, st->hm, &st->ws_opts);
                reset_message(st);
                continue;
            }
            reset_message(st);
            continue;
        }
        if(err != HPE_OK) {
            // A callback stopped the parser on purpose after a reply at the header stage, so the
            // remaining input is not an error and is dropped.
            if(st->discard) {
                mg_iobuf_free(&c->recv);
                return;
            }
            // The parser's own syntax errors have no error_status and become 400. Statuses set by
            // the callbacks, 400 or 413, are used as they are.
            const int status = st->error_status ? st->error_status : 400;
            if(!st->error_status) {
                MG_LOG(MG_LL_INFO, "%lu bad request: %s", static_cast<unsigned long>(c->id), http_errno_description(err));
            }
            refuse(c, status);
            return;
        }
        // The parser's nread spans every read of the header stage, so a request that leaves its
        // headers unfinished across many reads is still bounded.
        if(st->in_headers && st->parser.nread > st->opts.max_header_bytes) {
            refuse(c, 400);
            return;
        }
        // Nothing was consumed, so looping again would only spin on the same bytes.
        if(n == 0) return;
    }
}

void http_server_handler(mg_connection* c, int ev, void* ev_data) {
    if(c->is_listening) {
        // The listener owns the options copy made by mg_http_listen and frees it when it closes.
        if(ev == MG_EV_CLOSE) mg_free(const_cast<void*>(c->proto_opts));
        return;
    }
    switch(ev) {
    case MG_EV_ACCEPT: {
        auto* st = static_cast<mg_http_state*>(mg_calloc(1, sizeof(mg_http_state)));
        // Each accepted connection keeps its own copy of the listener's options; parser.data lets
        // every callback find the connection.
        st->opts = *static_cast<const mg_http_server_opts*>(c->proto_opts);
        http_parser_init(&st->parser, HTTP_REQUEST);
        st->parser.data = c;
        c->http = st;
        break;
    }
    case MG_EV_READ:
        if(c->http) feed(c);
        break;
    case MG_EV_POLL: {
        mg_http_state* st = c->http;
        if(!st || c->is_websocket || c->is_closing) break;
        // For MG_EV_POLL, ev_data points at the current time in milliseconds.
        const uint64_t now = *static_cast<const uint64_t*>(ev_data);
        if(now >= mg_http_deadline(c)) {
            MG_LOG(MG_LL_INFO, "%lu idle, closed", static_cast<unsigned long>(c->id));
            // A request that is mid-way and not streaming gets 408 before closing. An idle
            // connection between requests, or one streaming its body, just closes.
            if(st->in_message && !st->take_body) {
                refuse(c, 408);
            } else {
                mg_conn_close(c);
            }
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" {

// The options are copied, so the caller's struct need not outlive this call. Zero fields take the
// defaults, and null opts means all defaults.
mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, const mg_http_server_opts* opts, mg_event_handler_t fn,
    void* fn_data) {
    mg_connection* c = mg_listen(mgr, url, fn, fn_data);
    if(!c) return nullptr;
    auto* copy = static_cast<mg_http_server_opts*>(mg_calloc(1, sizeof(mg_http_server_opts)));
    if(opts) *copy = *opts;
    if(!copy->max_header_bytes) copy->max_header_bytes = MG_HTTP_MAX_HEADER_BYTES;
    if(!copy->max_body_bytes) copy->max_body_bytes = MG_HTTP_MAX_BODY_BYTES;
    if(!copy->max_connections) copy->max_connections = MG_HTTP_MAX_CONNECTIONS;
    if(!copy->idle_timeout_ms) copy->idle_timeout_ms = MG_HTTP_IDLE_TIMEOUT_MS;
    c->proto_opts = copy;
    c->pfn = http_server_handler;
    c->max_children = copy->max_connections;
    return c;
}

// Must be called while a request is being parsed, for example from MG_EV_HTTP_HDRS. The body then
// arrives as MG_EV_HTTP_BODY pieces instead of one buffered MG_EV_HTTP_MSG, and the body-size
// limit no longer applies.
void mg_http_take_body(mg_connection* c) {
    tavi_check(c->http != nullptr && c->http->in_message);
    c->http->take_body = true;
}

void mg_http_state_free(mg_connection* c) {
    mg_http_state* st = c->http;
    if(!st) return;
    // A file reply cut short by the close is closed here, because mg_http_refill will never reach
    // its end.
    if(st->file) st->file_fs->close(st->file);
    reset_message(st);
    mg_free(st);
    c->http = nullptr;
}

// UINT64_MAX means there is no deadline: while upgraded, closing, sending a file or with output
// still queued. For example, with idle_timeout_ms 30000, last_rx_ms 100000 and a header stage that
// began at 80000, the deadline is min(130000, 110000) = 110000.
uint64_t mg_http_deadline(mg_connection* c) {
    mg_http_state* st = c->http;
    if(!st || c->is_websocket || c->is_closing || st->file || c->send.len > 0) return UINT64_MAX;
    uint64_t due = c->last_rx_ms + st->opts.idle_timeout_ms;
    // A slow sender that trickles its headers is cut at the same bound, counted from its first byte.
    if(st->in_headers) {
        const uint64_t headers_due = st->message_start_ms + st->opts.idle_timeout_ms;
        if(headers_due < due) due = headers_due;
    }
    return due;
}

// Tops up the send buffer in chunks of at most kFileChunk until it holds kFileWindow bytes or the
// file is done. For example, a 10000-byte file and an empty buffer take reads of 4096, 4096 and
// 1808, and then the file is closed. Returns true while file bytes remain.
bool mg_http_refill(mg_connection* c) {
    mg_http_state* st = c->http;
    if(!st || !st->file) return false;
    while(c->send.len < kFileWindow && st->file_left > 0) {
        const size_t want = st->file_left < kFileChunk ? static_cast<size_t>(st->file_left) : kFileChunk;
        mg_iobuf_reserve(&c->send, c->send.len + want);
        const size_t got = st->file_fs->read(st->file, c->send.buf + c->send.len, want);
        if(got == 0) {
            // The length is promised in the headers: a short file can only end the connection.
            MG_LOG(MG_LL_ERROR, "%lu file read failed", static_cast<unsigned long>(c->id));
            st->file_left = 0;
            mg_conn_close(c);
            break;
        }
        c->send.len += got;
        st->file_left -= got;
    }
    if(st->file_left > 0) return true;
    st->file_fs->close(st->file);
    st->file = nullptr;
    // Requests that came in behind the file reply. A file that ends while its handler still runs (inside the
    // parser) leaves them to the parse loop that is already under way.
    if(c->recv.len > 0 && !c->is_closing && !st->in_parser) feed(c);
    // feed() may have started another file reply for a pipelined request, so the result reflects
    // that new reply.
    return st->file != nullptr;
}

bool mg_http_is_head(mg_connection* c) {
    return c->http && c->http->is_head;
}

void mg_http_start_file(mg_connection* c, void* fd, const mg_fs* fs, uint64_t size) {
    mg_http_state* st = c->http;
    // With nothing to stream, the file is closed at once; the headers already queued stand on
    // their own.
    if(!st || size == 0) {
        fs->close(fd);
        return;
    }
    st->file = fd;
    st->file_fs = fs;
    st->file_left = size;
    mg_http_refill(c);
}

bool mg_http_want_ws(mg_connection* c, const mg_ws_opts* opts) {
    mg_http_state* st = c->http;
    // Only valid during a request, and only once per request.
    if(!st || !st->in_message || st->pending_ws) return false;
    st->pending_ws = true;
    // Null opts give zeroed WebSocket options.
    st->ws_opts = opts ? *opts : mg_ws_opts{};
    return true;
}

} // extern "C"
