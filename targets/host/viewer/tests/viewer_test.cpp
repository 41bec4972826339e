// The viewer serves what the panels hold, bounded, on loopback.
#include "panels.h"
#include "viewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Port of the viewer under test, set once for the whole suite by SetUpTestSuite and read by
// request() to build each connection.
uint16_t g_port = 0;

// Each call opens its own loopback connection, sends the text in one send and reads until the
// server closes, which it does after every reply. A failed connect returns an empty string, so the
// assertions that follow fail instead of hanging.
std::string request(const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return "";
    }
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, (size_t)n);
    close(fd);
    return reply;
}

// Everything after the first blank line is the body; a reply with no blank line yields an empty
// string, which the size checks then reject.
std::string body_of(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

class Viewer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the kernel pick a free port, which viewer_start returns. The control socket
        // path does not exist, so every control command comes back with the not-running error.
        g_port = viewer_start(0, "/nonexistent/coproc.sock.ctl");
        ASSERT_NE(g_port, 0);
    }
};

TEST_F(Viewer, RawSnapshotsAreThePanelBytes) {
    uint8_t frame[FRONT_PANEL_BUFFER_SIZE];
    // Multiplying by 7 spreads the byte values along the buffer, so a shifted, truncated or
    // reordered copy would fail the memcmp.
    for(size_t i = 0; i < sizeof(frame); i++) frame[i] = (uint8_t)(i * 7);
    front_panel_show(frame);
    uint8_t back[BACK_PANEL_BUFFER_SIZE];
    for(size_t i = 0; i < sizeof(back); i++) back[i] = (uint8_t)(i ^ 0x5A);
    ssd1320_draw(back);

    // One request carries a Host header and the other none; the server answers both the same way.
    std::string front_raw = body_of(request("GET /api/front.raw HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(front_raw.size(), sizeof(frame));
    EXPECT_EQ(0, memcmp(front_raw.data(), frame, sizeof(frame)));
    std::string back_raw = body_of(request("GET /api/back.raw HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(back_raw.size(), sizeof(back));
    EXPECT_EQ(0, memcmp(back_raw.data(), back, sizeof(back)));
}

TEST_F(Viewer, PngSnapshotsAreScaled) {
    struct Case {
        const char* path;
        uint32_t width, height;
    } cases[] = {
        {"/api/front.png?scale=2", 144, 32},
        {"/api/back.png", 640, 320},
        {"/api/back.png?scale=1", 160, 80},
    };
    for(const Case& c : cases) {
        std::string png = body_of(request(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"));
        // 24 bytes cover the 8-byte signature plus the IHDR length, type, width and height, which
        // the checks below read at offsets 16 and 20 as big-endian values.
        ASSERT_GT(png.size(), 24u) << c.path;
        EXPECT_EQ(png.substr(1, 3), "PNG") << c.path;
        auto be32 = [&](size_t at) {
            const auto* p = reinterpret_cast<const uint8_t*>(png.data()) + at;
            return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        };
        EXPECT_EQ(be32(16), c.width) << c.path;
        EXPECT_EQ(be32(20), c.height) << c.path;
    }
}

TEST_F(Viewer, FramesBlobCarriesBothPanelsAsRgbAndGrey) {
    uint8_t frame[FRONT_PANEL_BUFFER_SIZE] = {};
    frame[0] = 1; // blue
    frame[1] = 2; // green
    frame[2] = 3; // red
    front_panel_show(frame);
    uint8_t back[BACK_PANEL_BUFFER_SIZE] = {};
    back[0] = 0xF1; // left pixel 1, right pixel 15
    ssd1320_draw(back);
    std::string blob = body_of(request("GET /api/frames HTTP/1.1\r\n\r\n"));
    // 12-byte header, then 72x16 front pixels at 3 bytes each (3456), then 160x80 back pixels at
    // one byte each (12800).
    ASSERT_EQ(blob.size(), 12u + 3456u + 12800u);
    EXPECT_EQ(blob.substr(0, 4), "ZUVF");
    // The front buffer holds blue, green, red; the blob gives red first, so the bytes 1, 2, 3 come
    // out as 3, 2, 1.
    EXPECT_EQ((uint8_t)blob[12], 3);
    EXPECT_EQ((uint8_t)blob[13], 2);
    EXPECT_EQ((uint8_t)blob[14], 1);
    // Each 4-bit level is scaled to 0..255 by 17: level 1 gives 17 and level 15 gives 255.
    EXPECT_EQ((uint8_t)blob[12 + 3456], 17);
    EXPECT_EQ((uint8_t)blob[12 + 3456 + 1], 255);
}

TEST_F(Viewer, RefusesWhatItDoesNotServe) {
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /etc/passwd HTTP/1.1\r\n\r\n", "404"},
        {"DELETE /api/state HTTP/1.1\r\n\r\n", "405"},
        {"POST /api/control HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "413"},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "431"},
        {"POST /api/control HTTP/1.1\r\nContent-Length: 9\r\n\r\npress\nok\n", "400"},
        {"garbage\r\n\r\n", "400"},
        {"POST /api/control HTTP/1.1\r\nOrigin: http://example.com\r\nContent-Length: 8\r\n\r\npress ok", "403"},
    };
    // Traced through serve and handle: an unknown non-API path gives 404, DELETE under /api/ 405,
    // a declared body over 4 KiB 413 before any body is read, a request line over 16 KiB 431, a
    // body that is still two lines after trailing newlines are stripped 400, a request line
    // without two spaces 400, and a POST from a foreign Origin 403.
    for(const Case& c : cases) {
        std::string reply = request(c.request);
        // Bytes 9 to 11 of "HTTP/1.1 NNN" are the status code.
        EXPECT_EQ(reply.substr(9, 3), c.status) << c.request.substr(0, 40);
    }
}

TEST_F(Viewer, ControlWithoutSimulatorSaysSo) {
    // The request passes every check in serve, so the 200 body is the control() error for a socket
    // it cannot connect to.
    std::string reply = body_of(request("POST /api/control HTTP/1.1\r\nContent-Length: 8\r\n\r\npress ok"));
    EXPECT_EQ(reply, "error: the co-processor simulator is not running\n");
    // The viewer's own page sends its origin.
    std::string own = "POST /api/control HTTP/1.1\r\nOrigin: http://127.0.0.1:" + std::to_string(g_port) +
                      "\r\nContent-Length: 8\r\n\r\npress ok";
    EXPECT_EQ(body_of(request(own)), "error: the co-processor simulator is not running\n");
}

} // namespace
