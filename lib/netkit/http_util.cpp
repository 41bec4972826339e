// HTTP messages, getters, replies and static files.
#include "http_i.h"

#include <stdio.h>
#include <string.h>

namespace {

bool is_space(char ch) {
    return ch == ' ' || ch == '\t';
}

// Only spaces and tabs are stripped from either end.
mg_str trim(mg_str s) {
    while(s.len > 0 && is_space(s.buf[0])) {
        s.buf++;
        s.len--;
    }
    while(s.len > 0 && is_space(s.buf[s.len - 1])) s.len--;
    return s;
}

struct StatusText {
    int status;
    const char* text;
};

// Searched in order by mg_http_status_text; a status that is not listed gets "Unknown".
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
    {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {411, "Length Required"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {426, "Upgrade Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"},
};

struct MimeType {
    const char* extension;
    const char* type;
};

// Matched ignoring case, after any caller-supplied list in mg_http_mime_type.
constexpr MimeType kMimeTypes[] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"}, {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"}, {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"ico", "image/x-icon"}, {"webp", "image/webp"},
    {"bmp", "image/bmp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
    {"wasm", "application/wasm"}, {"gz", "application/gzip"}, {"zip", "application/zip"},
    {"pdf", "application/pdf"}, {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
};

const char* const kOctetStream = "application/octet-stream";

// Joins root and the decoded request path; false for a path that is malformed or leaves the root.
bool join_path(const char* root, mg_str uri, char* out, size_t size) {
    char decoded[512];
    const long n = mg_url_decode(uri.buf, uri.len, decoded, sizeof(decoded), false);
    // An embedded NUL, as from "%00", is refused because the checks and the snprintf below would
    // stop at it. The decoded path must begin with '/'.
    if(n < 0 || memchr(decoded, '\0', static_cast<size_t>(n)) != nullptr || decoded[0] != '/') return false;
    if(strchr(decoded, '\\') != nullptr) return false;
    // No segment may be "..": a path that climbs is refused whole rather than resolved.
    for(const char* seg = decoded; *seg;) {
        while(*seg == '/') seg++;
        const size_t len = strcspn(seg, "/");
        if(len == 2 && seg[0] == '.' && seg[1] == '.') return false;
        seg += len;
    }
    // Trailing slashes are dropped from root, so "www/" joined with "/x" gives "www/x", not
    // "www//x".
    size_t root_len = strlen(root);
    while(root_len > 0 && root[root_len - 1] == '/') root_len--;
    const int written = snprintf(out, size, "%.*s%s", static_cast<int>(root_len), root, decoded);
    // A result that snprintf had to truncate is refused, not served.
    return written > 0 && static_cast<size_t>(written) < size;
}

void send_file_reply(mg_connection* c, const char* path, const mg_http_serve_opts* opts) {
    // The file system comes from the options if they name one, otherwise from the global hooks.
    const mg_fs* fs = opts && opts->fs ? opts->fs : mg_hooks_get()->fs;
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    size_t size = 0;
    uint64_t mtime = 0;
    const int flags = fs ? fs->stat(path, &size, &mtime) : 0;
    // Directories and entries without the read flag get the same 404 as paths that do not exist.
    void* fd = (flags & MG_FS_READ) && !(flags & MG_FS_DIR) ? fs->open(path, MG_FS_READ) : nullptr;
    if(!fd) {
        mg_http_reply(c, 404, extra, "%s\n", "Not Found");
        return;
    }
    const mg_str type = mg_http_mime_type(path, opts ? opts->mime_types : nullptr);
    // extra is placed right before the blank line, so each extra header must end with its own
    // CRLF.
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\nContent-Length: %lu\r\n%s\r\n", static_cast<int>(type.len),
        type.buf, static_cast<unsigned long>(size), extra);
    // HEAD gets the real Content-Length but no body, and the file is closed without being read.
    if(mg_http_is_head(c)) {
        fs->close(fd);
        return;
    }
    mg_http_start_file(c, fd, fs, size);
}

} // namespace

extern "C" {

bool mg_http_fill_message(const http_parser* p, const char* pieces, size_t url_len, const mg_http_span* spans,
    size_t span_count, mg_http_message* hm) {
    *hm = mg_http_message{};
    if(p->type == HTTP_REQUEST) {
        hm->method = mg_str_of(http_method_str(static_cast<http_method>(p->method)));
        // The URI is split at the first '?'. For example, "/a?x=1" with url_len 6 gives uri "/a"
        // and query "x=1".
        const char* q = static_cast<const char*>(memchr(pieces, '?', url_len));
        hm->uri = mg_str_n(pieces, q ? static_cast<size_t>(q - pieces) : url_len);
        if(q) hm->query = mg_str_n(q + 1, url_len - static_cast<size_t>(q - pieces) - 1);
    } else {
        hm->status = p->status_code;
    }
    hm->proto = mg_str_of(p->http_major == 1 && p->http_minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
    for(size_t i = 0; i < span_count && i < MG_MAX_HTTP_HEADERS; i++) {
        hm->headers[i].name = mg_str_n(pieces + spans[i].name_off, spans[i].name_len);
        // A header with no value gets an empty string based at pieces, rather than at an offset
        // that was never set.
        hm->headers[i].value = trim(mg_str_n(spans[i].value_len ? pieces + spans[i].value_off : pieces, spans[i].value_len));
    }
    hm->header_count = span_count;
    const mg_str* length = mg_http_get_header(hm, "Content-Length");
    if(length) {
        // Only the text is checked here: it must be 1 to 20 digits. The number itself is taken
        // from the parser.
        if(length->len == 0 || length->len > 20) return false;
        for(size_t i = 0; i < length->len; i++) {
            if(length->buf[i] < '0' || length->buf[i] > '9') return false;
        }
        hm->has_content_length = true;
        hm->content_length = p->content_length;
    }
    hm->is_chunked = (p->flags & F_CHUNKED) != 0;
    hm->keep_alive = http_should_keep_alive(p) != 0;
    return true;
}

// Names are compared ignoring case and the first match wins. The result points into hm and lives
// as long as hm does.
const mg_str* mg_http_get_header(const mg_http_message* hm, const char* name) {
    const mg_str wanted = mg_str_of(name);
    for(size_t i = 0; i < hm->header_count; i++) {
        if(mg_str_eq_nocase(hm->headers[i].name, wanted)) return &hm->headers[i].value;
    }
    return nullptr;
}

// Keys are compared exactly and are not decoded. Returns -1 when the name is absent and -2 when
// its value fails to decode, with dst emptied in both cases; otherwise it returns what
// mg_url_decode gave. A key with no '=', as in "x&y=2", matches with an empty value.
int mg_http_get_var(const mg_str* query, const char* name, char* dst, size_t dst_size) {
    if(dst_size > 0) dst[0] = '\0';
    if(!query || !query->buf || !name) return -1;
    const size_t name_len = strlen(name);
    const char* p = query->buf;
    const char* end = query->buf + query->len;
    while(p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* pair_end = amp ? amp : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(pair_end - p)));
        const char* key_end = eq ? eq : pair_end;
        if(static_cast<size_t>(key_end - p) == name_len && memcmp(p, name, name_len) == 0) {
            const char* value = eq ? eq + 1 : pair_end;
            const long n = mg_url_decode(value, static_cast<size_t>(pair_end - value), dst, dst_size, true);
            if(n < 0) {
                if(dst_size > 0) dst[0] = '\0';
                return -2;
            }
            return static_cast<int>(n);
        }
        // When no '&' remains, this steps past end and the loop ends.
        p = pair_end + 1;
    }
    return -1;
}

const char* mg_http_status_text(int status) {
    for(const StatusText& s : kStatusTexts) {
        if(s.status == status) return s.text;
    }
    return "Unknown";
}

// Queues the status line, the caller's headers, Content-Length with the blank line, and then the
// body. For HEAD the length is still the body's, but the body is left out.
void mg_http_reply_data(mg_connection* c, int status, const char* headers, const void* body, size_t len) {
    char head[160];
    const int n = snprintf(head, sizeof(head), "HTTP/1.1 %d %s\r\n", status, mg_http_status_text(status));
    char length[48];
    const int m = snprintf(length, sizeof(length), "Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(len));
    const size_t headers_len = headers ? strlen(headers) : 0;
    const bool with_body = !mg_http_is_head(c);
    const size_t total = static_cast<size_t>(n) + headers_len + static_cast<size_t>(m) + (with_body ? len : 0);
    // All or nothing: a reply that would push the send buffer past send_limit closes the
    // connection without queuing any part of it.
    if(c->send.len + total > c->send_limit) {
        MG_LOG(MG_LL_ERROR, "%lu reply of %lu bytes does not fit", static_cast<unsigned long>(c->id),
            static_cast<unsigned long>(total));
        mg_conn_close(c);
        return;
    }
    mg_send(c, head, static_cast<size_t>(n));
    mg_send(c, headers, headers_len);
    mg_send(c, length, static_cast<size_t>(m));
    if(with_body) mg_send(c, body, len);
}

// Formats into a 256-byte stack buffer first. Output that does not fit is formatted again into a
// heap buffer of exactly n + 1 bytes: a 300-character result gives a 301-byte buffer. va_copy
// keeps the first pass from using up args, and a formatting error replies 500 with an empty body.
void mg_http_reply(mg_connection* c, int status, const char* headers, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if(n < 0) {
        va_end(args);
        mg_http_reply_data(c, 500, headers, "", 0);
        return;
    }
    if(static_cast<size_t>(n) < sizeof(small)) {
        va_end(args);
        mg_http_reply_data(c, status, headers, small, static_cast<size_t>(n));
        return;
    }
    auto* big = static_cast<char*>(mg_calloc(1, static_cast<size_t>(n) + 1));
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    mg_http_reply_data(c, status, headers, big, static_cast<size_t>(n));
    mg_free(big);
}

mg_str mg_http_mime_type(const char* path, const char* mime_types) {
    // The extension is searched for only after the last '/', so "a.b/c" has none and gets
    // octet-stream.
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(slash ? slash : path, '.');
    if(!dot) return mg_str_of(kOctetStream);
    const mg_str ext = mg_str_of(dot + 1);
    // The caller's list, in the form "ext=type,ext=type", takes priority over the built-in table.
    // The result points into that list, so the list must outlive the returned string.
    if(mime_types) {
        for(const char* p = mime_types; *p;) {
            const size_t entry_len = strcspn(p, ",");
            const char* eq = static_cast<const char*>(memchr(p, '=', entry_len));
            if(eq && mg_str_eq_nocase(mg_str_n(p, static_cast<size_t>(eq - p)), ext)) {
                return mg_str_n(eq + 1, entry_len - static_cast<size_t>(eq - p) - 1);
            }
            p += entry_len;
            if(*p == ',') p++;
        }
    }
    for(const MimeType& m : kMimeTypes) {
        if(mg_str_eq_nocase(mg_str_of(m.extension), ext)) return mg_str_of(m.type);
    }
    return mg_str_of(kOctetStream);
}

void mg_http_serve_file(mg_connection* c, const mg_http_message* hm, const char* path, const mg_http_serve_opts* opts) {
    (void)hm;
    send_file_reply(c, path, opts);
}

void mg_http_serve_dir(mg_connection* c, const mg_http_message* hm, const mg_http_serve_opts* opts) {
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    char path[600];
    // Without a root directory, or for a path that join_path refuses, the reply is 404.
    if(!opts || !opts->root_dir || !join_path(opts->root_dir, hm->uri, path, sizeof(path))) {
        mg_http_reply(c, 404, extra, "%s\n", "Not Found");
        return;
    }
    const mg_fs* fs = opts->fs ? opts->fs : mg_hooks_get()->fs;
    size_t size = 0;
    uint64_t mtime = 0;
    const int flags = fs ? fs->stat(path, &size, &mtime) : 0;
    if(flags & MG_FS_DIR) {
        const size_t len = strlen(path);
        // A directory is served through its index file, with a '/' added if one is needed:
        // "www/docs" becomes "www/docs/index.html".
        const char* index = len > 0 && path[len - 1] == '/' ? "index.html" : "/index.html";
        // An index path that would not fit in the buffer gives 404 instead of being cut short.
        if(len + strlen(index) + 1 > sizeof(path)) {
            mg_http_reply(c, 404, extra, "%s\n", "Not Found");
            return;
        }
        strcat(path, index);
    }
    send_file_reply(c, path, opts);
}

} // extern "C"
