// The kit's WebSocket server against Python's websockets and hostile raw frames; sending for other threads.
#include <gtest/gtest.h>

#include <vector>

#include "netkit_fixture.h"

using namespace netkittest;

namespace {

// Echo server used by every test here: it listens on an ephemeral port, upgrades each HTTP request
// to WebSocket, and records what the tests poll: the newest connection's id, the pong count and
// the WebSocket closes.
struct WsServer {
    Manager manager;
    uint16_t port = 0;
    uint32_t ping_ms;
    std::atomic<uint64_t> client_id{0};
    std::atomic<int> pongs{0};
    std::atomic<int> closed{0};

    // A ping of 0 leaves the server's ping timer off; the liveness test passes 100 ms.
    explicit WsServer(uint32_t ping = 0) : ping_ms(ping) {
        // Port 0 lets the system pick a free port, and the real one is read back from the
        // listening connection; port stays 0 when listening failed.
        mg_connection* c = mg_http_listen(manager.mgr(), "http://127.0.0.1:0", nullptr, handler, this);
        port = c ? mg_conn_local(c)->port : 0;
        manager.start();
    }

    static void handler(mg_connection* c, int ev, void* ev_data) {
        auto* self = static_cast<WsServer*>(mg_conn_fn_data(c));
        if(ev == MG_EV_HTTP_MSG) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            mg_ws_opts opts = {};
            // 1024 bytes is the cap that both the 2000-byte Python message and the
            // LengthOverTheCap frame exceed, which gives close 1009.
            opts.max_message = 1024;
            opts.ping_interval_ms = self->ping_ms;
            // A request that mg_ws_upgrade turns down (no key, a wrong version, no websocket
            // token) gets a plain 400, which UpgradeWithoutAKeyIsRefused checks.
            if(!mg_ws_upgrade(c, hm, &opts)) mg_http_reply(c, 400, "", "Bad Request\n");
        } else if(ev == MG_EV_WS_OPEN) {
            // Only the newest connection's id is kept; OtherThreadsSendThroughWakeups waits for it
            // to become non-zero before sending.
            self->client_id = mg_conn_id(c);
        } else if(ev == MG_EV_WS_MSG) {
            auto* msg = static_cast<mg_ws_message*>(ev_data);
            // Echoes with the received opcode, so binary comes back as bytes and a fragmented text
            // comes back as one whole message.
            mg_ws_send(c, msg->data.buf, msg->data.len, msg->op);
        } else if(ev == MG_EV_WS_CTL) {
            // Three pongs in a row show the peer alive across three ping intervals.
            if(static_cast<mg_ws_message*>(ev_data)->op == MG_WS_OP_PONG && ++self->pongs == 3) {
                mg_ws_send(c, "alive", 5, MG_WS_OP_TEXT);
            }
        } else if(ev == MG_EV_WAKEUP) {
            // The bytes another thread gave mg_wakeup for this connection's id arrive here and go
            // out as one text frame.
            auto* payload = static_cast<mg_str*>(ev_data);
            mg_ws_send(c, payload->buf, payload->len, MG_WS_OP_TEXT);
        } else if(ev == MG_EV_CLOSE && mg_conn_is_websocket(c)) {
            self->closed++;
        }
    }
};

CommandResult python(const std::string& script) {
    // The quoted heredoc delimiter keeps the shell from expanding anything in the script, and 2>&1
    // puts Python errors into the output the tests compare. Each script must end with a newline so
    // that PYEOF stands on its own line.
    return run_command("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\" 2>&1");
}

// A minimal client upgrade request, with the same key as the accept-key test; raw clients send it
// before any frame.
const char kHandshake[] =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Builds a client frame with the mask bit set, a fixed mask of 1,2,3,4 and a 7-bit or 16-bit
// length, so payloads must stay under 65536 bytes. For 200 bytes: the second byte is 0x80|126,
// then 0x00 0xC8, the mask, then each byte XORed with mask[i % 4].
std::string masked(uint8_t first, const std::string& payload) {
    std::string frame(1, static_cast<char>(first));
    const uint8_t mask[4] = {1, 2, 3, 4};
    if(payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for(size_t i = 0; i < payload.size(); i++) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

} // namespace

TEST(WebSocket, AcceptKeyIsTheOneOfTheStandardsExample) {
    char accept[29];
    ASSERT_TRUE(mg_ws_accept_key(mg_str_of("dGhlIHNhbXBsZSBub25jZQ=="), accept));
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, PythonClientGetsTextBinaryAndFragmentedMessagesEchoedWhole) {
    WsServer server;
    const CommandResult result = python(
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(server.port) + "/ws') as ws:\n"
        "        await ws.send('hello')\n"
        "        print(await ws.recv())\n"
        "        await ws.send(bytes(range(200)))\n"
        "        r = await ws.recv(); print(type(r).__name__, len(r), r == bytes(range(200)))\n"
        "        await ws.send(['frag', 'mented', ' text'])\n"
        "        print(await ws.recv())\n"
        "asyncio.run(main())\n");
    EXPECT_EQ(result.output, "hello\nbytes 200 True\nfragmented text\n");
}

TEST(WebSocket, MessageOverTheCapClosesWith1009) {
    WsServer server;
    const CommandResult result = python(
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(server.port) + "/ws') as ws:\n"
        "        await ws.send('x' * 2000)\n"
        "        try:\n"
        "            await ws.recv()\n"
        "        except websockets.ConnectionClosed as e:\n"
        "            print(e.rcvd.code if e.rcvd else 'none')\n"
        "asyncio.run(main())\n");
    EXPECT_EQ(result.output, "1009\n");
}

struct FrameCase {
    const char* name;
    std::string frame;
    uint16_t close_code; // what the server's close frame says
};

class WebSocketHostile : public testing::TestWithParam<FrameCase> {};

// A second, well-behaved connection is opened first, so the test shows that a refused frame closes
// only its own connection.
TEST_P(WebSocketHostile, FrameIsRefusedWithACloseAndOthersKeepWorking) {
    WsServer server;
    RawClient bystander(server.port);
    bystander.send(kHandshake);
    ASSERT_TRUE(bystander.wait_for("\r\n\r\n"));
    RawClient client(server.port);
    client.send(kHandshake);
    ASSERT_TRUE(client.wait_for("\r\n\r\n"));
    // Marks where the 101 reply ends, so that reply holds only what the server sent after the
    // hostile frame.
    const size_t head = client.received().size();
    client.send(GetParam().frame);
    ASSERT_TRUE(client.read_until_closed());
    const std::string reply = client.received().substr(head);
    ASSERT_GE(reply.size(), 4u) << "no close frame";
    // 0x88 is a final close frame; byte 1 is its length 2, and bytes 2 and 3 hold the code,
    // big-endian.
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0x88);
    EXPECT_EQ((static_cast<uint8_t>(reply[2]) << 8) | static_cast<uint8_t>(reply[3]), GetParam().close_code);

    const size_t before = bystander.received().size();
    // The bystander's echo proves that the server still serves other connections after the
    // refusal.
    bystander.send(masked(0x81, "still here"));
    ASSERT_TRUE(bystander.wait_for("still here"));
    EXPECT_GT(bystander.received().size(), before);
}

// Each frame breaks one framing rule. The expected code is 1009 for a length over the server's
// 1024-byte cap, 1007 for bad UTF-8 text and 1002 otherwise. LengthOverTheCap announces 2^32 bytes
// and sends none of them, so only a check on the header can answer it.
const FrameCase kFrameCases[] = {
    {"Unmasked", std::string("\x81\x05hello", 7), 1002},
    {"ReservedOpcode", masked(0x83, "x"), 1002},
    {"ReservedBits", masked(0xC1, "x"), 1002},
    {"LongControlFrame", masked(0x89, std::string(200, 'p')), 1002},
    {"FragmentedControlFrame", masked(0x09, "p"), 1002},
    {"ContinuationWithoutStart", masked(0x80, "x"), 1002},
    {"LengthWithTopBitSet", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01\x01\x02\x03\x04", 14), 1002},
    {"LengthOverTheCap", std::string("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04", 14), 1009},
    {"InvalidUtf8Text", masked(0x81, "\xc3\x28"), 1007},
};

// The case's name becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, WebSocketHostile, testing::ValuesIn(kFrameCases),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(WebSocket, UpgradeWithoutAKeyIsRefused) {
    WsServer server;
    RawClient client(server.port);
    // Neither a key nor Host is sent; rfind at position 0 tests that the reply starts with the 400
    // status line.
    client.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(client.wait_for("\r\n\r\n"));
    EXPECT_EQ(client.received().rfind("HTTP/1.1 400 ", 0), 0u);
}

TEST(WebSocket, OtherThreadsSendThroughWakeups) {
    WsServer server;
    RawClient client(server.port);
    client.send(kHandshake);
    ASSERT_TRUE(client.wait_for("\r\n\r\n"));
    // mg_wakeup needs the connection's id, so the threads start only after MG_EV_WS_OPEN has
    // recorded it.
    ASSERT_TRUE(zuvotest::wait_until([&] { return server.client_id.load() != 0; }, 20s, 1ms));
    constexpr int kThreads = 4;
    // 4 threads times 50 messages gives 200 frames, each ending in ';' so that they can be counted
    // in the byte stream.
    constexpr int kEach = 50;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for(int i = 0; i < kEach; i++) {
                const std::string text = "m" + std::to_string(t) + "-" + std::to_string(i) + ";";
                // A full queue is an answer, not a wait: try again later.
                while(!mg_wakeup(server.manager.mgr(), server.client_id, text.data(), text.size())) {
                    // Counts retries only; the test puts no limit on them.
                    refused++;
                    std::this_thread::yield();
                }
            }
        });
    }
    for(auto& thread : threads) thread.join();
    // Messages from different threads may interleave, so the check is the total count plus each
    // thread's last message.
    ASSERT_TRUE(client.read_until([&] { return count_of(client.received(), ";") >= kThreads * kEach; }));
    for(int t = 0; t < kThreads; t++) {
        EXPECT_NE(client.received().find("m" + std::to_string(t) + "-" + std::to_string(kEach - 1) + ";"), std::string::npos);
    }
}

TEST(WebSocket, SilentPeerIsClosedByTheLivenessTimerAndAnAnsweringOneStays) {
    // With a 100 ms ping interval the silent client never answers, so at the next interval nothing
    // has arrived since the ping and the server closes it.
    WsServer server(100);
    RawClient silent(server.port);
    silent.send(kHandshake);
    ASSERT_TRUE(silent.read_until_closed());
    // Pings came, and then the close.
    EXPECT_NE(silent.received().find("\x89\x00", 0, 2), std::string::npos);

    // ping_interval=None stops the client's own pings; the library still answers the server's
    // pings with pongs, and the third pong makes the handler send "alive".
    const CommandResult result = python(
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(server.port) + "/ws', ping_interval=None) as ws:\n"
        "        print(await asyncio.wait_for(ws.recv(), 60))\n"
        "asyncio.run(main())\n");
    EXPECT_EQ(result.output, "alive\n");
}
