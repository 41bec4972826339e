// WebSocket frames from a client, after a valid upgrade: the frame checks (before payloads are read), masking,
// fragments, control frames, UTF-8 of text and the message limit, with an echoing handler and a ping interval.
// Input: piece size (1 byte), then the frames the client sends after its upgrade request.
#include <string>
#include <vector>

#include "netkit_fuzz.h"
#include <netkit/http.h>
#include <netkit/ws.h>

namespace {

constexpr char kUpgrade[] = "GET /ws HTTP/1.1\r\nHost: device\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

void handler(mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_HTTP_MSG) {
        mg_ws_opts opts = {};
        opts.max_message = 2048;
        opts.ping_interval_ms = 20000;
        if(!mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), &opts)) zuvofuzz::fail("valid upgrade refused");
    } else if(ev == MG_EV_WS_MSG) {
        auto* msg = static_cast<mg_ws_message*>(ev_data);
        if(msg->data.len > 2048) zuvofuzz::fail("message above the limit delivered");
        mg_ws_send(c, msg->data.buf, msg->data.len, msg->op);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zuvofuzz::Input input(data, size);
    const size_t piece = input.u8();
    const auto frames = input.rest();
    std::vector<uint8_t> stream(kUpgrade, kUpgrade + sizeof(kUpgrade) - 1);
    stream.insert(stream.end(), frames.begin(), frames.end());
    netkitfuzz::serve(stream.data(), stream.size(), piece, [](mg_mgr* mgr) {
        if(!mg_http_listen(mgr, "http://127.0.0.1:80", nullptr, handler, nullptr)) zuvofuzz::fail("no listener");
    });
    if(netkitfuzz::g_peer.out.compare(0, 12, "HTTP/1.1 101") != 0) zuvofuzz::fail("upgrade not answered with 101");
    return 0;
}
