// The placeholder page on port 80: one connection at a time, each bounded in size and time.
#include "web_placeholder.h"

#include <cstdio>
#include <cstring>

#include "lwip/sockets.h"
#include "network.h"
#include "tavi/core/core.h"

#define TAG "WebSrv"

namespace {

// A request head larger than this is answered as it is; what is left of it is drained and dropped.
constexpr size_t kMaxRequest = 4096;
// A client that stops sending for this long is answered or dropped: one slow client must not hold the port.
constexpr int kIdleSeconds = 2;
// After the reply, what the client still sends is read and dropped (so the close is not a reset), up to this.
constexpr size_t kMaxDrain = 65536;

constexpr char kPage[] = "<!DOCTYPE html>\n"
                         "<html><head><title>zuvo device</title></head><body><p>zuvo device</p></body></html>\n";

// Reads the request head: true once it is complete or the bound is reached, false when the client went away
// or went quiet before sending anything useful.
bool read_request(int fd) {
    char buffer[512];
    size_t total = 0;
    uint32_t tail = 0; // the last four bytes, to find the blank line across reads
    while(total < kMaxRequest) {
        ssize_t got = lwip_recv(fd, buffer, sizeof(buffer), 0);
        if(got <= 0) return total > 0 && got == 0;
        for(ssize_t i = 0; i < got; i++) {
            tail = (tail << 8) | (uint8_t)buffer[i];
            if(tail == 0x0D0A0D0Au) return true;
        }
        total += (size_t)got;
    }
    return true;
}

void send_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        ssize_t sent = lwip_send(fd, data, size, 0);
        if(sent <= 0) return;
        data += sent;
        size -= (size_t)sent;
    }
}

void serve(int fd) {
    timeval idle{kIdleSeconds, 0};
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
    lwip_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof(idle));
    if(read_request(fd)) {
        char head[160];
        int length = std::snprintf(head, sizeof(head),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %u\r\n"
            "Connection: close\r\n\r\n",
            (unsigned)(sizeof(kPage) - 1));
        send_all(fd, head, (size_t)length);
        send_all(fd, kPage, sizeof(kPage) - 1);
        lwip_shutdown(fd, SHUT_WR);
        char buffer[512];
        size_t drained = 0;
        for(ssize_t got; drained < kMaxDrain && (got = lwip_recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            drained += (size_t)got;
        }
    }
    lwip_close(fd);
}

[[noreturn]] void idle_forever() {
    for(;;) tavi_thread_flags_wait(1, TaviFlagWaitAny, TaviWaitForever);
}

} // namespace

extern "C" int32_t web_srv_start(void* context) {
    (void)context;
    tavi_record_open(RECORD_NETWORK);
    network_init_current_thread();
    int server = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(WEB_PLACEHOLDER_PORT);
    address.sin_addr.s_addr = PP_HTONL(INADDR_ANY);
    int on = 1;
    if(server < 0 || lwip_setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
       lwip_bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || lwip_listen(server, 4) != 0) {
        TAVI_LOG_E(TAG, "Cannot listen on port %d", WEB_PLACEHOLDER_PORT);
        idle_forever();
    }
    TAVI_LOG_I(TAG, "Listening on port %d", WEB_PLACEHOLDER_PORT);
    for(;;) {
        int client = lwip_accept(server, nullptr, nullptr);
        if(client < 0) {
            // Out of sockets: the connections being served free theirs within their bounds.
            tavi_delay_ms(100);
            continue;
        }
        serve(client);
    }
}
