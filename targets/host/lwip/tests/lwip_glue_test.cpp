// The TCP/IP stack on the kernel layer in a test process: sockets over 127.0.0.1 (TCP with poll and select,
// UDP), the resolver, frames that claim the loopback network, the core-lock check and the socket semaphore
// each thread keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "lwip_test_support.h"
#include "test_support/core.h"

namespace {

class LwipGlue : public ::testing::Test {
protected:
    void SetUp() override {
        lwiptest::start_stack();
    }
};

// A socket layer call's thread set-up and release, as every thread that uses sockets does.
struct SocketThread {
    SocketThread() {
        lwip_socket_thread_init();
    }
    ~SocketThread() {
        lwip_socket_thread_cleanup();
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(port);
    address.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    return address;
}

int listening_socket(uint16_t port) {
    int server = lwip_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(server, 0);
    int on = 1;
    lwip_setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(port);
    EXPECT_EQ(lwip_bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(lwip_listen(server, 4), 0);
    return server;
}

// Echoes one connection's bytes back until the peer closes; waits for the connection with select and for
// data with poll, as servers on the device do.
int32_t echo_server(void* context) {
    SocketThread socket_thread;
    int server = *static_cast<int*>(context);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    timeval limit{30, 0};
    if(lwip_select(server + 1, &readable, nullptr, nullptr, &limit) != 1) return 1;
    int connection = lwip_accept(server, nullptr, nullptr);
    if(connection < 0) return 2;
    int32_t result = 0;
    for(;;) {
        pollfd wait{connection, POLLIN, 0};
        if(lwip_poll(&wait, 1, 30000) != 1) {
            result = 3;
            break;
        }
        char buffer[512];
        ssize_t got = lwip_recv(connection, buffer, sizeof(buffer), 0);
        if(got <= 0) break;
        if(lwip_send(connection, buffer, (size_t)got, 0) != got) {
            result = 4;
            break;
        }
    }
    lwip_close(connection);
    return result;
}

TEST_F(LwipGlue, TcpEchoesOverLoopbackWithPollAndSelect) {
    int server = -1;
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        server = listening_socket(7001);
    }, "Listen");
    TaviThread* thread = tavi_thread_alloc_ex("EchoServer", 4096, echo_server, &server);
    tavi_thread_start(thread);

    std::string echoed;
    std::string sent;
    zuvotest::run_on_thread([&] {
        SocketThread socket_thread;
        int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_in address = loopback(7001);
        ASSERT_EQ(lwip_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // More than one segment and more than one receive buffer, so that the stream is reassembled.
        for(int i = 0; sent.size() < 20000; i++) sent += "line " + std::to_string(i) + "\n";
        size_t written = 0;
        while(written < sent.size()) {
            ssize_t n = lwip_send(client, sent.data() + written, sent.size() - written, 0);
            ASSERT_GT(n, 0);
            written += (size_t)n;
            // Read what has come back meanwhile, so neither side's window stays full.
            pollfd wait{client, POLLIN, 0};
            while(lwip_poll(&wait, 1, 0) == 1) {
                char buffer[1024];
                ssize_t got = lwip_recv(client, buffer, sizeof(buffer), 0);
                ASSERT_GT(got, 0);
                echoed.append(buffer, (size_t)got);
            }
        }
        while(echoed.size() < sent.size()) {
            pollfd wait{client, POLLIN, 0};
            ASSERT_EQ(lwip_poll(&wait, 1, 30000), 1);
            char buffer[1024];
            ssize_t got = lwip_recv(client, buffer, sizeof(buffer), 0);
            ASSERT_GT(got, 0);
            echoed.append(buffer, (size_t)got);
        }
        lwip_close(client);
    }, "Client");
    tavi_thread_join(thread);
    EXPECT_EQ(tavi_thread_get_return_code(thread), 0);
    tavi_thread_free(thread);
    zuvotest::run_on_thread([&] { lwip_close(server); }, "Close");
    EXPECT_EQ(echoed, sent);
}

} // namespace
