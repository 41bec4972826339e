// The HTTP server's request path over a connection whose peer sends the input: the parser, the limits and the
// header stage, with a handler that replies at the header stage, takes bodies over, or waits for whole requests
// by the request path's first letter. Input: piece size (1 byte), then the bytes the peer sends.
#include <string>

#include "netkit_fuzz.h"
#include <netkit/http.h>

namespace {

void handler(mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_HTTP_HDRS) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        char var[32];
        const int n = mg_http_get_var(&hm->query, "a", var, sizeof(var));
        if(n >= static_cast<int>(sizeof(var))) zuvofuzz::fail("query variable longer than its buffer");
        (void)mg_http_get_header(hm, "Content-Type");
        const char first = hm->uri.len > 1 ? hm->uri.buf[1] : 0;
        if(first == 'r') {
            mg_http_reply(c, 403, "", "refused\n");
        } else if(first == 'b') {
            mg_http_take_body(c);
        }
    } else if(ev == MG_EV_HTTP_BODY) {
        auto* body = static_cast<mg_http_body*>(ev_data);
        if(body->final) mg_http_reply(c, 200, "", "took\n");
    } else if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        mg_http_reply(c, 200, "", "%u\n", static_cast<unsigned>(hm->body.len));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const size_t piece = input.u8();
    const auto bytes = input.rest();
    netkitfuzz::serve(bytes.data(), bytes.size(), piece, [](mg_mgr* mgr) {
        mg_http_server_opts opts = {};
        opts.max_header_bytes = 1024;
        opts.max_body_bytes = 4096;
        if(!mg_http_listen(mgr, "http://127.0.0.1:80", &opts, handler, nullptr)) zuvofuzz::fail("no listener");
    });
    return 0;
}
