// The viewer's web server: whatever a client sends on a connection (request line, headers, body) is answered
// with one well-formed HTTP response or the connection is closed without one, through the real server on a
// loopback port. Input: the bytes the client sends before it closes its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "viewer.h"

namespace {

uint16_t g_port = 0;

// The reply, read until the server closes (bounded: the server answers within its own timeouts).
std::string exchange(const uint8_t* data, size_t size) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Hundreds of short connections a second, each closed by the server: their remains (TIME-WAIT) would soon
    // meet a new connection with the same ports. Clients take turns over the loopback addresses 127.0.0.2 to
    // 127.0.0.251, and a refused connection is tried again (bounded).
    static uint32_t turn = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    int fd = -1;
    for(int attempt = 0; fd < 0; attempt++) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0) zuvofuzz::fail("no socket");
        source.sin_addr.s_addr = htonl(0x7F000002u + turn++ % 250u);
        if(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
           connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            break;
        }
        const int error = errno;
        close(fd);
        fd = -1;
        if(attempt == 100) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            zuvofuzz::fail("the viewer refuses connections");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t sent = 0;
    while(sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue; // libFuzzer's hang check signals the process now and then
        if(n <= 0) break; // the server may answer and close before reading everything
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[65536];
    while(true) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, 30000);
        if(ready < 0 && errno == EINTR) continue;
        if(ready <= 0) zuvofuzz::fail("the viewer neither answers nor closes the connection");
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_port = viewer_start(0, nullptr);
    if(g_port == 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request = zuvofuzz::as_text({data, size});
    // A long poll for frames waits a second by design when nothing changes: too slow to fuzz with.
    if(request.find("/api/frames") != std::string_view::npos && request.find("after=") != std::string_view::npos) {
        return -1;
    }
    const std::string reply = exchange(data, size);
    if(reply.empty()) return 0;
    const size_t header_end = reply.find("\r\n\r\n");
    if(reply.rfind("HTTP/1.1 ", 0) != 0 || header_end == std::string::npos) std::abort();
    // The body is exactly as long as the response says.
    const std::string headers = reply.substr(0, header_end);
    const size_t at = headers.find("\r\nContent-Length: ");
    if(at == std::string::npos) std::abort();
    const unsigned long length = std::strtoul(headers.c_str() + at + 18, nullptr, 10);
    if(reply.size() - header_end - 4 != length) std::abort();
    return 0;
}
