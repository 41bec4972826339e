// What the kit's HTTP and WebSocket sources share.
#pragma once

#include <http_parser.h>

#include "http.h"
#include "netkit_i.h"
#include "ws.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where one header's name and value sit in a message's piece buffer.
struct mg_http_span {
    size_t name_off, name_len, value_off, value_len;
};

// Builds a message from what the parser has seen: the URL (at the start of pieces) and the header spans.
// False when a header is malformed (a Content-Length that is not all digits).
bool mg_http_fill_message(const http_parser* p, const char* pieces, size_t url_len, const mg_http_span* spans,
    size_t span_count, mg_http_message* hm);

bool mg_http_is_head(mg_connection* c);
// Streams an open file of size bytes after the headers already queued (closes it at the end).
void mg_http_start_file(mg_connection* c, void* fd, const mg_fs* fs, uint64_t size);
// Marks the request as upgraded; the connection turns to WebSocket when the request ends.
bool mg_http_want_ws(mg_connection* c, const mg_ws_opts* opts);

// WebSocket (ws.cpp).
void mg_ws_begin(mg_connection* c, mg_http_message* hm, const mg_ws_opts* opts);
void mg_ws_feed(mg_connection* c);

#ifdef __cplusplus
}
#endif
