// The kit on lwIP's sockets, with lwIP running on our kernel layer in the test process (127.0.0.1 inside lwIP):
// the HTTP server answers the kit's own download client, a WebSocket client (raw lwIP sockets on another
// thread) gets its messages echoed and a message handed over by mg_wakeup, and UDP datagrams go both ways.
#include <gtest/gtest.h>

#include <netkit/http.h>
#include <netkit/netkit.h>
#include <netkit/netkit_sock.h>
#include <netkit/ws.h>
#include <netkit_host.h>

#include <atomic>
#include <chrono>
#include <string>

#include "lwip/sockets.h"
#include "lwip_test_support.h"
#include "test_support/core.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;

// The socket semaphore every thread that calls lwIP's sockets keeps.
struct SocketThread {
    // Set up before any lwIP socket call on the thread and cleaned up when the object leaves
    // scope; the manager thread and the client thread each make one.
    SocketThread() {
        lwip_socket_thread_init();
    }
    ~SocketThread() {
        lwip_socket_thread_cleanup();
    }
};

class KitOnLwip : public testing::Test {
protected:
    void SetUp() override {
        // Each test starts the stack again before anything opens sockets.
        lwiptest::start_stack();
        const char* level = std::getenv("NETKIT_LOG");
        // NETKIT_LOG gives a numeric log level; when it is unset there is no logging.
        mg_host_hooks_install(level ? std::atoi(level) : MG_LL_NONE);
    }

    // Runs body on a kernel thread with a manager over lwIP's sockets.
    template <typename Body>
    void with_manager(Body&& body) {
        zuvotest::run_on_thread(
            [&] {
                // Declared before the manager so that it is destroyed after mg_mgr_free has closed
                // the manager's sockets.
                SocketThread socket_thread;
                // mg_sock_lwip routes the manager's socket calls to lwIP.
                mg_mgr* mgr = mg_mgr_alloc_with(&mg_sock_lwip);
                ASSERT_NE(mgr, nullptr);
                // A failing ASSERT inside body returns only from body, so the manager is still
                // freed.
                body(mgr);
                mg_mgr_free(mgr);
            },
            "KitOnLwip");
    }

    // Polls until done holds (or the limit passes).
    template <typename Done>
    static bool poll_until(mg_mgr* mgr, Done&& done, std::chrono::milliseconds limit = 30s) {
        // Each pace polls the manager for up to 10 ms, so all its events run on the calling thread
        // while the test waits.
        return zuvotest::wait_until_paced(done, limit, [&] { mg_mgr_poll(mgr, 10); });
    }
};

void hello_handler(mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_HTTP_MSG) return;
    auto* hm = static_cast<mg_http_message*>(ev_data);
    const std::string uri(hm->uri.buf, hm->uri.len);
    if(uri == "/hello") {
        // Gives "hello over lwIP 42\n".
        mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "hello over lwIP %d\n", 42);
    } else {
        // Larger than a few segments and lwIP's send buffer, so that it goes out over several polls.
        std::string big(64 * 1024, 'z');
        // 65536 bytes.
        mg_http_reply_data(c, 200, "", big.data(), big.size());
    }
}

struct Download {
    std::string body;
    int status = 0;
    // Stays -1 until on_done stores the fetch result.
    int result = -1;
    // Set last by on_done, and the polling loop waits for it.
    bool done = false;
};

TEST_F(KitOnLwip, HttpServerAnswersTheKitsClient) {
    with_manager([&](mg_mgr* mgr) {
        // The listener and the fetches share one manager and thread, so the server and the client
        // advance only inside poll_until.
        mg_connection* listener = mg_http_listen(mgr, "http://127.0.0.1:0", nullptr, hello_handler, nullptr);
        ASSERT_NE(listener, nullptr);
        const uint16_t port = mg_conn_local(listener)->port;
        ASSERT_NE(port, 0);
        for(const char* path : {"/hello", "/big"}) {
            SCOPED_TRACE(path);
            Download d;
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
            mg_fetch_opts o = {};
            o.url = url.c_str();
            // Captureless lambdas convert to the plain function pointers the options take; arg
            // carries the Download to both callbacks.
            o.on_data = [](const void* data, size_t len, void* arg) {
                // The body may come in several pieces, which are appended in order.
                static_cast<Download*>(arg)->body.append(static_cast<const char*>(data), len);
                return true;
            };
            o.on_done = [](mg_fetch_result result, int status, void* arg) {
                auto* d = static_cast<Download*>(arg);
                d->result = result;
                d->status = status;
                d->done = true;
            };
            o.arg = &d;
            ASSERT_NE(mg_fetch_start(mgr, &o), nullptr);
            // Each fetch finishes before the next one starts.
            ASSERT_TRUE(poll_until(mgr, [&] { return d.done; }));
            EXPECT_EQ(d.result, MG_FETCH_OK) << mg_fetch_result_text(static_cast<mg_fetch_result>(d.result));
            EXPECT_EQ(d.status, 200);
            if(std::string(path) == "/hello") {
                EXPECT_EQ(d.body, "hello over lwIP 42\n");
            } else {
                EXPECT_EQ(d.body, std::string(64 * 1024, 'z'));
            }
        }
        // The client's connection and the server's accepted one go; the listener stays.
        EXPECT_TRUE(poll_until(mgr, [&] { return mg_mgr_conn_count(mgr) == 1; }));
    });
}

struct WsServer {
    // Set on the server's thread when the upgrade completes and read by the client thread for
    // mg_wakeup, hence atomic.
    std::atomic<uint64_t> conn_id{0};
};

void ws_handler(mg_connection* c, int ev, void* ev_data) {
    auto* server = static_cast<WsServer*>(mg_conn_fn_data(c));
    if(ev == MG_EV_HTTP_MSG) {
        mg_ws_opts opts = {};
        // A request that cannot be upgraded gets 400.
        if(!mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), &opts)) mg_http_reply(c, 400, "", "no\n");
    } else if(ev == MG_EV_WS_OPEN) {
        server->conn_id = mg_conn_id(c);
    } else if(ev == MG_EV_WS_MSG) {
        auto* msg = static_cast<mg_ws_message*>(ev_data);
        const std::string echo = "echo: " + std::string(msg->data.buf, msg->data.len);
        mg_ws_send(c, echo.data(), echo.size(), MG_WS_OP_TEXT);
    } else if(ev == MG_EV_WAKEUP) {
        // The payload given to mg_wakeup arrives here as an mg_str and goes out as a text frame.
        auto* payload = static_cast<mg_str*>(ev_data);
        mg_ws_send(c, payload->buf, payload->len, MG_WS_OP_TEXT);
    }
}

// A blocking lwIP client: the upgrade, one masked text frame, and whole frames read back.
class RawWsClient {
public:
    explicit RawWsClient(uint16_t port) {
        fd_ = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // lwIP's sockaddr_in has a length field, which is filled as on BSD.
        a.sin_len = sizeof(a);
        a.sin_family = AF_INET;
        a.sin_port = lwip_htons(port);
        // Loopback inside lwIP, where the listener bound 127.0.0.1.
        a.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
        int timeout_ms = 20000;
        timeval tv = {timeout_ms / 1000, 0};
        // A 20 s receive time-out makes read_until return false instead of blocking forever.
        lwip_setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ok_ = lwip_connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawWsClient() {
        lwip_close(fd_);
    }
    bool ok() const {
        return ok_;
    }
    bool send_all(const std::string& data) {
        size_t at = 0;
        while(at < data.size()) {
            const ssize_t n = lwip_send(fd_, data.data() + at, data.size() - at, 0);
            // A partial send is continued; an error or a zero stops with false.
            if(n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until text appears in what came (false on close or time-out).
    bool read_until(const std::string& text) {
        // Searches everything received since connecting, so text from an earlier reply also
        // counts.
        while(in_.find(text) == std::string::npos) {
            char buf[1024];
            const ssize_t n = lwip_recv(fd_, buf, sizeof(buf), 0);
            if(n <= 0) return false;
            in_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Succeeds only when the reply headers are complete, carry a 101 status and contain the accept
    // value expected for this key.
    bool upgrade() {
        return send_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
               read_until("\r\n\r\n") && in_.find("101") != std::string::npos &&
               in_.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
    }
    bool send_text(const std::string& text) {
        std::string frame;
        // FIN bit set and opcode 1: a text frame sent in one piece.
        frame += static_cast<char>(0x81);
        // The mask bit plus a 7-bit length allows at most 125 bytes; "ping over lwIP" is 14,
        // giving 0x8E.
        frame += static_cast<char>(0x80 | text.size()); // short texts only
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        // Client frames are masked: byte i is XORed with mask[i % 4].
        for(size_t i = 0; i < text.size(); i++) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return send_all(frame);
    }
    const std::string& received() const {
        return in_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string in_;
};

TEST_F(KitOnLwip, WebSocketEchoesAndSendsWhatAnotherThreadHandsOver) {
    WsServer server;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> client_done{false};
    std::atomic<mg_mgr*> manager{nullptr};
    bool echoed = false;
    bool woken = false;
    TaviThread* client = nullptr;
    // Pointers to the test's state, since the thread entry must be a captureless lambda that takes
    // a void*.
    struct ClientArgs {
        std::atomic<uint16_t>* port;
        std::atomic<bool>* done;
        bool* echoed;
        bool* woken;
        WsServer* server;
        std::atomic<mg_mgr*>* manager;
    } args{&port, &client_done, &echoed, &woken, &server, &manager};
    with_manager([&](mg_mgr* mgr) {
        // Wake-ups must be set up on the manager before another thread calls mg_wakeup.
        ASSERT_TRUE(mg_wakeup_init(mgr));
        manager = mgr;
        mg_connection* listener = mg_http_listen(mgr, "http://127.0.0.1:0", nullptr, ws_handler, &server);
        ASSERT_NE(listener, nullptr);
        // Stored before the client thread starts, so the client reads a real port.
        port = mg_conn_local(listener)->port;
        client = tavi_thread_alloc_ex(
            "WsClient", 8192,
            [](void* context) -> int32_t {
                auto* a = static_cast<ClientArgs*>(context);
                SocketThread socket_thread;
                {
                    // The inner scope closes the client's socket before done is set and before its
                    // socket-thread state is cleaned up.
                    RawWsClient ws(a->port->load());
                    if(ws.ok() && ws.upgrade() && ws.send_text("ping over lwIP")) {
                        *a->echoed = ws.read_until("echo: ping over lwIP");
                        // This thread is not the manager's: its message goes through the wake-up.
                        const std::string note = "handed over";
                        *a->woken = mg_wakeup(a->manager->load(), a->server->conn_id.load(), note.data(), note.size()) &&
                                    ws.read_until(note);
                    }
                }
                *a->done = true;
                return 0;
            },
            &args);
        tavi_thread_start(client);
        // The manager thread keeps polling while the client blocks; without this neither the echo
        // nor the wake-up would be sent.
        ASSERT_TRUE(poll_until(mgr, [&] { return client_done.load(); }));
    });
    // The client has already set done, so the join only waits for its last steps.
    tavi_thread_join(client);
    tavi_thread_free(client);
    // The flags are read only after the join, once the client thread has stopped writing them.
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(woken);
}

struct UdpPeer {
    std::string got;
    int reads = 0;
};

TEST_F(KitOnLwip, UdpDatagramsGoBothWays) {
    with_manager([&](mg_mgr* mgr) {
        // A server that answers each datagram to its sender, and a client of it.
        mg_connection* server = mg_listen(mgr, "udp://127.0.0.1:0", [](mg_connection* c, int ev, void*) {
            if(ev != MG_EV_READ) return;
            const std::string in(mg_conn_recv(c).buf, mg_conn_recv(c).len);
            const std::string out = "re: " + in;
            mg_send(c, out.data(), out.size());
            // Consuming the datagram keeps the next one from being appended to it.
            mg_conn_consume(c, in.size());
        }, nullptr);
        ASSERT_NE(server, nullptr);
        const std::string url = "udp://127.0.0.1:" + std::to_string(mg_conn_local(server)->port);
        UdpPeer peer;
        mg_connection* client = mg_connect(mgr, url.c_str(), [](mg_connection* c, int ev, void*) {
            if(ev != MG_EV_READ) return;
            auto* p = static_cast<UdpPeer*>(mg_conn_fn_data(c));
            p->got.append(mg_conn_recv(c).buf, mg_conn_recv(c).len);
            // Counts read events, and each poll_until below waits for one more.
            p->reads++;
            mg_conn_consume(c, mg_conn_recv(c).len);
        }, &peer);
        ASSERT_NE(client, nullptr);
        // The second datagram goes out only after the first reply, so the replies arrive in order.
        ASSERT_TRUE(mg_send(client, "one", 3));
        ASSERT_TRUE(poll_until(mgr, [&] { return peer.reads == 1; }));
        ASSERT_TRUE(mg_send(client, "two", 3));
        ASSERT_TRUE(poll_until(mgr, [&] { return peer.reads == 2; }));
        // The two replies, appended with nothing between them.
        EXPECT_EQ(peer.got, "re: onere: two");
    });
}

} // namespace
