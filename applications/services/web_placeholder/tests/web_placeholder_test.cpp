// The placeholder page on port 80, reached over the loopback interface as a client on the device would.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lwip/sockets.h"
#include "network.h"
#include "test_support/core.h"
#include "web_placeholder.h"

namespace {

class WebPlaceholder : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool started = [] {
            zuvotest::start_core_quiet();
            zuvotest::start_thread(web_srv_start, "WebSrv", 8192, "web_server");
            zuvotest::run_on_thread(network_on_system_start, "Hook thread");
            return true;
        }();
        (void)started;
    }
};

int connect_to_page() {
    int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(WEB_PLACEHOLDER_PORT);
    address.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    timeval limit{60, 0};
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // The service may not be listening yet: it starts with the stack.
    const uint32_t start = tavi_get_tick();
    while(lwip_connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        lwip_close(fd);
        if(tavi_get_tick() - start > 60000) return -1;
        tavi_delay_ms(20);
        fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    return fd;
}

// Everything the server sends until it closes; "reset" when the connection ends with a reset.
std::string read_to_close(int fd) {
    std::string reply;
    for(;;) {
        char buffer[512];
        ssize_t got = lwip_recv(fd, buffer, sizeof(buffer), 0);
        if(got == 0) return reply;
        if(got < 0) return reply + (errno == ECONNRESET ? "reset" : "error");
        reply.append(buffer, (size_t)got);
    }
}

std::string exchange(const std::string& request) {
    int fd = connect_to_page();
    EXPECT_GE(fd, 0);
    if(fd < 0) return "";
    size_t sent = 0;
    while(sent < request.size()) {
        ssize_t n = lwip_send(fd, request.data() + sent, request.size() - sent, 0);
        if(n <= 0) break;
        sent += (size_t)n;
    }
    std::string reply = read_to_close(fd);
    lwip_close(fd);
    return reply;
}

void expect_page(const std::string& reply) {
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    body += 4;
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body) + "\r\n"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("zuvo device", body), std::string::npos) << reply;
}

TEST_F(WebPlaceholder, AnswersRequestsWithThePageAndCloses) {
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: device\r\n\r\n",
        "GET /api/v1/device HTTP/1.0\r\n\r\n",
        // A body after the head: read and dropped, so the close is clean rather than a reset.
        "POST /anything HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x'),
        // A head without end, longer than the service reads.
        "GET /" + std::string(10000, 'a'),
    };
    zuvotest::run_on_thread([&] {
        network_init_current_thread();
        for(const std::string& request : requests) {
            SCOPED_TRACE(request.substr(0, 40));
            expect_page(exchange(request));
        }
        network_deinit_current_thread();
    }, "Client");
}

TEST_F(WebPlaceholder, SilentClientDoesNotHoldThePort) {
    zuvotest::run_on_thread([&] {
        network_init_current_thread();
        int silent = connect_to_page();
        ASSERT_GE(silent, 0);
        expect_page(exchange("GET / HTTP/1.0\r\n\r\n"));
        // The silent client was let go without an answer.
        EXPECT_EQ(read_to_close(silent), "");
        lwip_close(silent);
        network_deinit_current_thread();
    }, "Client");
}

} // namespace
