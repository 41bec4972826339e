// The networking kit's HTTP/1.1 server (header stage, streamed bodies, static files, limits) and download client.
#pragma once

#include "netkit.h"
#include "netkit_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mg_tls_opts;

#define MG_MAX_HTTP_HEADERS 40

struct mg_http_header {
    struct mg_str name;
    struct mg_str value;
};

// A request (server) or a reply (client). Valid during the event that carries it.
struct mg_http_message {
    struct mg_str method; // "GET", … (empty for replies)
    struct mg_str uri; // the path, still percent-encoded, without the query
    struct mg_str query; // after "?", without it
    struct mg_str proto; // "HTTP/1.1"
    int status; // replies: the status code
    struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
    size_t header_count;
    struct mg_str body; // MG_EV_HTTP_MSG only
    uint64_t content_length; // valid when has_content_length
    bool has_content_length;
    bool is_chunked;
    bool keep_alive;
};

// A piece of a body taken over at the header stage; the last piece has final set (and may be empty).
struct mg_http_body {
    const void* data;
    size_t len;
    bool final;
};

// Server limits; zero members take the defaults.
struct mg_http_server_opts {
    size_t max_header_bytes; // request line and headers (default 8 KiB): more is 400 and close
    size_t max_body_bytes; // bodies not taken over (default 64 KiB): more is 413 and close
    size_t max_connections; // open at once (default 16): more are closed as soon as they come
    uint32_t idle_timeout_ms; // no byte for this long, or a request's headers not whole after it (default 30 s)
};

#define MG_HTTP_MAX_HEADER_BYTES 8192u
#define MG_HTTP_MAX_BODY_BYTES (64u * 1024u)
#define MG_HTTP_MAX_CONNECTIONS 16u
#define MG_HTTP_IDLE_TIMEOUT_MS 30000u

// Listens for HTTP; fn gets MG_EV_HTTP_HDRS for every request, then MG_EV_HTTP_MSG (or MG_EV_HTTP_BODY pieces
// after mg_http_take_body), and the WebSocket events after mg_ws_upgrade.
struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, const struct mg_http_server_opts* opts,
    mg_event_handler_t fn, void* fn_data);

// At the header stage: the body comes as MG_EV_HTTP_BODY pieces instead of one MG_EV_HTTP_MSG, with no size limit
// (the handler bounds it). A handler that replies at the header stage without taking the body over ends the
// connection after the reply: the body is never read.
void mg_http_take_body(struct mg_connection* c);

const struct mg_str* mg_http_get_header(const struct mg_http_message* hm, const char* name);
// A query or form variable, decoded, into dst (zero-terminated): its length, -1 when absent, -2 when it does
// not fit or is malformed.
int mg_http_get_var(const struct mg_str* query, const char* name, char* dst, size_t dst_size);
const char* mg_http_status_text(int status);

// A whole reply: status line, the given header lines ("Name: value\r\n" each, may be null), Content-Length and
// the formatted body (left out for HEAD).
void mg_http_reply(struct mg_connection* c, int status, const char* headers, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with a body of bytes.
void mg_http_reply_data(struct mg_connection* c, int status, const char* headers, const void* body, size_t len);

struct mg_http_serve_opts {
    const char* root_dir; // for mg_http_serve_dir
    const char* extra_headers; // header lines added to every reply
    const char* mime_types; // "ext=type,ext=type" before the built-in table
    const struct mg_fs* fs; // null: the hooks' file system
};

// A file streamed from the file system (HEAD gives the headers only); 404 when absent or a directory.
void mg_http_serve_file(struct mg_connection* c, const struct mg_http_message* hm, const char* path,
    const struct mg_http_serve_opts* opts);
// The file under root_dir named by the request's path ("index.html" for a directory); paths that leave the
// root are 404, as are directories without an index.
void mg_http_serve_dir(struct mg_connection* c, const struct mg_http_message* hm, const struct mg_http_serve_opts* opts);
// The content type the server gives a path.
struct mg_str mg_http_mime_type(const char* path, const char* mime_types);

// Downloads. The body goes to on_data as it arrives; redirects are followed up to max_redirects.
enum mg_fetch_result {
    MG_FETCH_OK = 0, // the whole body arrived (any status: see status)
    MG_FETCH_ERROR_URL, // malformed URL or Location
    MG_FETCH_ERROR_CONNECT, // no connection or TLS failure
    MG_FETCH_ERROR_PROTOCOL, // a malformed reply
    MG_FETCH_ERROR_TIMEOUT,
    MG_FETCH_ERROR_REDIRECTS, // more than max_redirects
    MG_FETCH_ERROR_CLOSED, // the server closed before the end of the body
    MG_FETCH_ERROR_ABORTED, // a callback refused
    MG_FETCH_ERROR_TOO_LARGE, // headers larger than 8 KiB
};
const char* mg_fetch_result_text(enum mg_fetch_result result);

struct mg_fetch_opts {
    const char* url;
    const char* method; // default "GET"
    const char* headers; // extra header lines
    const void* body;
    size_t body_len;
    unsigned max_redirects; // default 5
    uint32_t timeout_ms; // the whole download (default 60 s)
    uint32_t idle_timeout_ms; // no byte for this long (default 15 s)
    const struct mg_tls_opts* tls; // for https: CA, name checks (the host name of each URL is the default name)
    // The final reply's status and headers, before its body; false stops the download (ABORTED).
    bool (*on_headers)(const struct mg_http_message* hm, void* arg);
    // A piece of the body; false stops the download (ABORTED).
    bool (*on_data)(const void* data, size_t len, void* arg);
    // Always called once, last; status is 0 when no reply came.
    void (*on_done)(enum mg_fetch_result result, int status, void* arg);
    void* arg;
};

struct mg_fetch;
// Starts a download on the manager; null (and no on_done) when the URL is malformed.
struct mg_fetch* mg_fetch_start(struct mg_mgr* mgr, const struct mg_fetch_opts* opts);
// Stops a download before on_done (on_done is not called).
void mg_fetch_cancel(struct mg_fetch* fetch);

#ifdef __cplusplus
}
#endif
