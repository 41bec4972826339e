// Downloads over HTTP/1.1 (and TLS): sized, chunked and close-delimited bodies streamed to a callback,
// bounded redirects and time-outs.
#include "http_i.h"
#include "tls.h"

#include <stdio.h>
#include <string.h>

#include <tavi/core/check.h>

// One download across all of its redirects. It owns copies of the URL, method, headers, body and
// Location. c is the current connection; it becomes null on that connection's close event, which
// is where the struct is freed once done is set.
struct mg_fetch {
    mg_mgr* mgr;
    mg_fetch_opts opts;
    char* url;
    char* method;
    char* headers;
    uint8_t* body;
    mg_connection* c;
    // Reinitialised in connect for each new connection, with data pointing back at this struct.
    http_parser parser;
    // The raw header names and values of the reply being parsed. spans refer into it by offset, so
    // growing the buffer never invalidates them.
    mg_iobuf arena;
    mg_http_span spans[MG_MAX_HTTP_HEADERS];
    size_t span_count;
    // http_parser may deliver a name or a value in several pieces; a name piece arriving after a
    // value starts a new header.
    bool last_was_value;
    unsigned redirects;
    uint64_t start_ms;
    int status;
    char* location;
    // Set once a redirect with a Location arrives. feed then closes the connection and drops its
    // data, and the close event calls follow.
    bool redirecting;
    // finish has run; any later finish is ignored.
    bool done;
    bool cancelled;
    bool too_large;
    bool refused; // a callback stopped the download
    // A final, non-redirect reply's headers arrived; this decides between CLOSED and CONNECT or
    // PROTOCOL when the connection fails.
    bool got_reply;
};

namespace {

constexpr uint32_t kDefaultTimeout = 60000;
constexpr uint32_t kDefaultIdle = 15000;
constexpr unsigned kDefaultRedirects = 5;
constexpr size_t kMaxHeaderBytes = 8192;

// Null gives null; calloc supplies the terminating zero.
char* copy_text(const char* text) {
    if(!text) return nullptr;
    const size_t len = strlen(text);
    auto* copy = static_cast<char*>(mg_calloc(1, len + 1));
    memcpy(copy, text, len);
    return copy;
}

void free_fetch(mg_fetch* f) {
    mg_free(f->url);
    mg_free(f->method);
    mg_free(f->headers);
    mg_free(f->body);
    mg_free(f->location);
    mg_iobuf_free(&f->arena);
    mg_free(f);
}

// The first call wins. Clearing redirecting stops the following close event from starting a
// redirect. on_done is skipped after a cancel. The struct itself is freed later, on MG_EV_CLOSE.
void finish(mg_fetch* f, mg_fetch_result result) {
    if(f->done) return;
    f->done = true;
    f->redirecting = false;
    if(!f->cancelled && f->opts.on_done) f->opts.on_done(result, f->status, f->opts.arg);
    if(f->c) mg_conn_close(f->c);
}

mg_fetch* fetch_of(http_parser* p) {
    return static_cast<mg_fetch*>(p->data);
}

// Caps names and values together at 8192 bytes; e.g. with 8190 bytes stored, a 3-byte piece gives
// 8193 and fails, and feed reports TOO_LARGE.
bool arena_add(mg_fetch* f, const char* at, size_t len) {
    if(f->arena.len + len > kMaxHeaderBytes) {
        f->too_large = true;
        return false;
    }
    return mg_iobuf_add(&f->arena, at, len);
}

// Runs for every message, including each interim 1xx reply, so only the last reply's headers
// remain in the arena.
int on_message_begin(http_parser* p) {
    mg_fetch* f = fetch_of(p);
    mg_iobuf_free(&f->arena);
    f->span_count = 0;
    f->last_was_value = false;
    return 0;
}

int on_header_field(http_parser* p, const char* at, size_t len) {
    mg_fetch* f = fetch_of(p);
    // A new span starts with the first header or after a value; a 41st header fails as too large.
    if(f->span_count == 0 || f->last_was_value) {
        if(f->span_count >= MG_MAX_HTTP_HEADERS) {
            f->too_large = true;
            return -1;
        }
        f->spans[f->span_count++] = mg_http_span{f->arena.len, 0, 0, 0};
        f->last_was_value = false;
    }
    if(!arena_add(f, at, len)) return -1;
    f->spans[f->span_count - 1].name_len += len;
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len) {
    mg_fetch* f = fetch_of(p);
    // A value before any name is a malformed reply.
    if(f->span_count == 0) return -1;
    mg_http_span& span = f->spans[f->span_count - 1];
    if(!f->last_was_value) {
        span.value_off = f->arena.len;
        span.value_len = 0;
        f->last_was_value = true;
    }
    if(!arena_add(f, at, len)) return -1;
    span.value_len += len;
    return 0;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns 0 to go on, -1 to stop parsing, 1 to tell http_parser the reply has no body (HEAD). The
// message built here is freed on return, so on_headers must not keep it.
int on_headers_complete(http_parser* p) {
    mg_fetch* f = fetch_of(p);
    auto* hm = static_cast<mg_http_message*>(mg_calloc(1, sizeof(mg_http_message)));
    const bool ok = mg_http_fill_message(p, reinterpret_cast<const char*>(f->arena.buf), 0, f->spans, f->span_count, hm);
    f->status = p->status_code;
    int rc = 0;
    if(!ok) {
        rc = -1;
    } else if(f->status >= 100 && f->status < 200) {
        rc = 0; // an interim reply; the real one follows
    } else if(is_redirect(f->status) && mg_http_get_header(hm, "Location")) {
        const mg_str* location = mg_http_get_header(hm, "Location");
        mg_free(f->location);
        f->location = static_cast<char*>(mg_calloc(1, location->len + 1));
        memcpy(f->location, location->buf, location->len);
        f->redirecting = true;
        // The parse error this causes is not reported: feed checks redirecting before it looks at
        // the error.
        rc = -1; // the body of a redirect is not wanted: this connection ends here
    } else {
        f->got_reply = true;
        if(f->opts.on_headers && !f->opts.on_headers(hm, f->opts.arg)) {
            f->refused = true;
            rc = -1;
        } else if(mg_str_eq(mg_str_of(f->method), mg_str_of("HEAD"))) {
            rc = 1;
        }
    }
    mg_free(hm);
    return rc;
}

int on_body(http_parser* p, const char* at, size_t len) {
    mg_fetch* f = fetch_of(p);
    // Interim replies are never passed to on_data.
    if(f->status < 200) return 0;
    if(f->opts.on_data && !f->opts.on_data(at, len, f->opts.arg)) {
        f->refused = true;
        return -1;
    }
    return 0;
}

// A final reply ends the download with OK; pausing the parser stops it from reading bytes past the
// end, which feed then discards.
int on_message_complete(http_parser* p) {
    mg_fetch* f = fetch_of(p);
    if(f->status >= 100 && f->status < 200) return 0;
    finish(f, MG_FETCH_OK);
    http_parser_pause(p, 1);
    return 0;
}

// Positional http_parser settings: message begin, url, status, header field, header value, headers
// complete, body, message complete, chunk header, chunk complete.
const http_parser_settings kSettings = {
    on_message_begin, nullptr, nullptr, on_header_field, on_header_value, on_headers_complete, on_body,
    on_message_complete, nullptr, nullptr,
};

void send_request(mg_fetch* f, mg_connection* c) {
    mg_url u;
    mg_url_parse(f->url, &u);
    const bool default_port = u.port == (u.is_tls ? 443 : 80);
    char port[8] = "";
    if(!default_port) snprintf(port, sizeof(port), ":%u", u.port);
    const bool host_is_ip6 = memchr(u.host.buf, ':', u.host.len) != nullptr;
    mg_printf(c, "%s %.*s HTTP/1.1\r\nHost: %s%.*s%s%s\r\nConnection: close\r\n%s", f->method,
        static_cast<int>(u.uri.len), u.uri.buf, host_is_ip6 ? "[" : "", static_cast<int>(u.host.len), u.host.buf,
        host_is_ip6 ? "]" : "", port, f->headers ? f->headers : "");
    // Any method other than GET sends Content-Length even with no body, e.g. POST gives
    // "Content-Length: 0".
    if(f->body || !mg_str_eq(mg_str_of(f->method), mg_str_of("GET"))) {
        mg_printf(c, "Content-Length: %lu\r\n", static_cast<unsigned long>(f->opts.body_len));
    }
    mg_send(c, "\r\n", 2);
    if(f->body) mg_send(c, f->body, f->opts.body_len);
}

void handler(mg_connection* c, int ev, void* ev_data);

bool connect(mg_fetch* f) {
    mg_url u;
    // Only http and https URLs are accepted; a false return means either a bad URL or a failed
    // mg_connect.
    if(!mg_url_parse(f->url, &u) || !(mg_str_eq_nocase(u.scheme, mg_str_of("http")) || mg_str_eq_nocase(u.scheme, mg_str_of("https")))) {
        return false;
    }
    http_parser_init(&f->parser, HTTP_RESPONSE);
    f->parser.data = f;
    f->c = mg_connect(f->mgr, f->url, handler, f);
    return f->c != nullptr;
}

// The next URL from a Location: absolute, or a path on the same server.
char* resolve_location(const char* base, const char* location) {
    if(strstr(location, "://")) return copy_text(location);
    if(location[0] != '/' || location[1] == '/') return nullptr;
    mg_url u;
    if(!mg_url_parse(base, &u)) return nullptr;
    // mg_url_parse leaves uri pointing into base, so this is the length of the scheme, host and
    // port.
    const size_t prefix = static_cast<size_t>(u.uri.buf - base);
    const size_t len = prefix + strlen(location);
    auto* next = static_cast<char*>(mg_calloc(1, len + 1));
    memcpy(next, base, prefix);
    memcpy(next + prefix, location, strlen(location));
    return next;
}

// Runs from the old connection's close event. With the default of 5, five redirects are followed
// and the sixth ends with REDIRECTS.
void follow(mg_fetch* f) {
    f->redirecting = false;
    if(f->redirects >= f->opts.max_redirects) {
        finish(f, MG_FETCH_ERROR_REDIRECTS);
        return;
    }
    f->redirects++;
    char* next = resolve_location(f->url, f->location);
    if(!next) {
        finish(f, MG_FETCH_ERROR_URL);
        return;
    }
    MG_LOG(MG_LL_DEBUG, "redirect %u to %s", f->redirects, next);
    mg_free(f->url);
    f->url = next;
    // A 303 turns any method except HEAD into a GET without a body; other redirects keep the
    // method and the body.
    if(f->status == 303 && !mg_str_eq(mg_str_of(f->method), mg_str_of("HEAD"))) {
        mg_free(f->method);
        f->method = copy_text("GET");
        mg_free(f->body);
        f->body = nullptr;
        f->opts.body_len = 0;
    }
    // Reset so on_done reports 0 if the next connection never gets a reply.
    f->status = 0;
    // On failure the struct is freed by the close handler that called follow, since done is set
    // and c is null.
    if(!connect(f)) {
        f->c = nullptr;
        finish(f, MG_FETCH_ERROR_CONNECT);
    }
}

void feed(mg_fetch* f, mg_connection* c) {
    // After the download ended or a redirect was chosen, incoming bytes are dropped unparsed.
    if(f->done || f->redirecting) {
        mg_iobuf_free(&c->recv);
        return;
    }
    const size_t n = http_parser_execute(&f->parser, &kSettings, reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    mg_conn_consume(c, n);
    const http_errno err = HTTP_PARSER_ERRNO(&f->parser);
    if(f->redirecting) {
        mg_conn_close(c);
        return;
    }
    if(err == HPE_PAUSED || f->done) {
        mg_iobuf_free(&c->recv);
        return;
    }
    if(err != HPE_OK) {
        // Order matters: a refusing callback wins over an oversized header, and any other error is
        // a malformed reply.
        finish(f, f->refused ? MG_FETCH_ERROR_ABORTED : f->too_large ? MG_FETCH_ERROR_TOO_LARGE : MG_FETCH_ERROR_PROTOCOL);
    }
}

void handler(mg_connection* c, int ev, void* ev_data) {
    auto* f = static_cast<mg_fetch*>(mg_conn_fn_data(c));
    // Events from any connection other than the current one are ignored.
    if(f->c != c) return;
    switch(ev) {
    case MG_EV_CONNECT: {
        mg_url u;
        mg_url_parse(f->url, &u);
        if(u.is_tls) {
            if(!f->opts.tls) {
                finish(f, MG_FETCH_ERROR_CONNECT);
                return;
            }
            // A copy, so the name can be cleared without touching the caller's options; with no
            // name the host of the current URL is checked, also after a redirect.
            mg_tls_opts tls = *f->opts.tls;
            tls.name = nullptr; // each URL's own host, also after a redirect
            if(!mg_tls_init(c, &tls)) return;
        } else {
            send_request(f, c);
        }
        break;
    }
    case MG_EV_TLS_HS:
        send_request(f, c);
        break;
    case MG_EV_READ:
        feed(f, c);
        break;
    case MG_EV_POLL: {
        const uint64_t now = *static_cast<const uint64_t*>(ev_data);
        // The overall limit counts from the start, redirects included, since start_ms is never
        // reset; the idle limit counts from this connection's last byte. E.g. start 1000, limit
        // 60000: at 61000 it times out.
        if(now - f->start_ms >= f->opts.timeout_ms || now - c->last_rx_ms >= f->opts.idle_timeout_ms) {
            MG_LOG(MG_LL_INFO, "download timed out: %s", f->url);
            finish(f, MG_FETCH_ERROR_TIMEOUT);
        }
        break;
    }
    case MG_EV_ERROR:
        finish(f, f->got_reply ? MG_FETCH_ERROR_CLOSED : MG_FETCH_ERROR_CONNECT);
        break;
    case MG_EV_CLOSE:
        f->c = nullptr;
        if(!f->done && f->redirecting) {
            follow(f);
        } else if(!f->done) {
            // A body that runs to the end of the connection ends here; any other is cut short.
            http_parser_execute(&f->parser, &kSettings, nullptr, 0);
            if(!f->done) finish(f, f->got_reply ? MG_FETCH_ERROR_CLOSED : MG_FETCH_ERROR_PROTOCOL);
        }
        // After a successful redirect, c is the new connection, so the struct stays alive.
        if(f->done && !f->c) free_fetch(f);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

const char* mg_fetch_result_text(mg_fetch_result result) {
    switch(result) {
    case MG_FETCH_OK:
        return "ok";
    case MG_FETCH_ERROR_URL:
        return "bad URL";
    case MG_FETCH_ERROR_CONNECT:
        return "cannot connect";
    case MG_FETCH_ERROR_PROTOCOL:
        return "malformed reply";
    case MG_FETCH_ERROR_TIMEOUT:
        return "timed out";
    case MG_FETCH_ERROR_REDIRECTS:
        return "too many redirects";
    case MG_FETCH_ERROR_CLOSED:
        return "closed before the end";
    case MG_FETCH_ERROR_ABORTED:
        return "stopped";
    case MG_FETCH_ERROR_TOO_LARGE:
        return "headers too large";
    }
    return "unknown";
}

// Copies the URL, method, headers and body, so the caller's options need not outlive this call.
// Zero limits become the defaults, and body_len is forced to 0 when there is no body. A null URL
// or a failed connect frees everything and returns null without calling on_done.
mg_fetch* mg_fetch_start(mg_mgr* mgr, const mg_fetch_opts* opts) {
    tavi_check(mgr != nullptr && opts != nullptr);
    auto* f = static_cast<mg_fetch*>(mg_calloc(1, sizeof(mg_fetch)));
    f->mgr = mgr;
    f->opts = *opts;
    f->url = copy_text(opts->url);
    f->method = copy_text(opts->method ? opts->method : "GET");
    f->headers = copy_text(opts->headers);
    if(opts->body && opts->body_len) {
        f->body = static_cast<uint8_t*>(mg_calloc(1, opts->body_len));
        memcpy(f->body, opts->body, opts->body_len);
    } else {
        f->opts.body_len = 0;
    }
    if(!f->opts.max_redirects) f->opts.max_redirects = kDefaultRedirects;
    if(!f->opts.timeout_ms) f->opts.timeout_ms = kDefaultTimeout;
    if(!f->opts.idle_timeout_ms) f->opts.idle_timeout_ms = kDefaultIdle;
    f->start_ms = mg_millis();
    if(!f->url || !connect(f)) {
        free_fetch(f);
        return nullptr;
    }
    return f;
}

// Null or already finished downloads are ignored. The connection is closed here, and the struct is
// freed on its close event.
void mg_fetch_cancel(mg_fetch* fetch) {
    if(!fetch || fetch->done) return;
    fetch->cancelled = true;
    finish(fetch, MG_FETCH_ERROR_ABORTED);
}

} // extern "C"
