// The kit's HTTP server against curl, Python requests and hostile raw clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "netkit_fixture.h"
#include "test_support/temp_dir.h"

using namespace netkittest;

namespace {

// The server the tests talk to: a few routes that show what the kit offers a handler.
struct TestServer {
    // Owns the event loop the listener is added to; the constructor starts it only after the
    // listener has been added.
    Manager manager;
    // Null when mg_http_listen fails, and the constructor then leaves port at 0.
    mg_connection* listener = nullptr;
    uint16_t port = 0;
    std::string root;
    // Counters the handler updates and test bodies read with load(); there is one accept per TCP
    // connection, so three kept-alive requests leave it at 1.
    std::atomic<int> accepted{0};
    // Counts MG_EV_HTTP_HDRS events, one per request, including requests answered or taken at that
    // stage.
    std::atomic<int> header_stages{0};
    // Counts whole-message events; it stays 0 for /upload, whose body is taken, and for /deny,
    // which is answered at the header stage.
    std::atomic<int> messages{0};
    std::atomic<uint64_t> upload_bytes{0};
    // Running hash of all uploaded bytes, continued across body pieces in arrival order, so a
    // lost, repeated or reordered piece changes it.
    std::atomic<uint32_t> upload_sum{0};
    // Content-Length of the latest /upload, or 0 when the request had none; it is 64 bits so
    // values past 2^32 survive.
    std::atomic<uint64_t> announced_length{0};

    // opts may be null for defaults; a non-empty files sets the host file root before listening;
    // port 0 in the URL lets the system pick a free port, which is read back from the listener's
    // local address.
    explicit TestServer(const mg_http_server_opts* opts = nullptr, std::string files = "") : root(std::move(files)) {
        if(!root.empty()) mg_fs_host_set_root(root.c_str());
        listener = mg_http_listen(manager.mgr(), "http://127.0.0.1:0", opts, handler, this);
        port = listener ? mg_conn_local(listener)->port : 0;
        manager.start();
    }

    // Compares the path only: the query string is kept in hm->query, so /query?name=x matches
    // "/query".
    static bool is(const mg_http_message* hm, const char* uri) {
        return mg_str_eq(hm->uri, mg_str_of(uri));
    }

    // fn_data is the TestServer passed to mg_http_listen; every event reads self from it, accepted
    // connections included.
    static void handler(mg_connection* c, int ev, void* ev_data) {
        auto* self = static_cast<TestServer*>(mg_conn_fn_data(c));
        if(ev == MG_EV_ACCEPT) {
            self->accepted++;
        } else if(ev == MG_EV_HTTP_HDRS) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            self->header_stages++;
            if(is(hm, "/upload")) {
                // Recorded before the body is taken, while the headers are at hand.
                self->announced_length = hm->has_content_length ? hm->content_length : 0;
                // From here the body arrives as MG_EV_HTTP_BODY pieces and no MG_EV_HTTP_MSG
                // follows; the streamed-upload test relies on both and on the body limit not
                // applying.
                mg_http_take_body(c);
            } else if(is(hm, "/deny")) {
                // Answering here ends the exchange: the tests expect the connection to close, the
                // announced body to go unread and a pipelined request after it to go unanswered.
                mg_http_reply(c, 403, "", "Forbidden\n");
            }
        } else if(ev == MG_EV_HTTP_BODY) {
            auto* body = static_cast<mg_http_body*>(ev_data);
            self->upload_bytes += body->len;
            // Loaded once and stored once per piece; for the bytes 'a','b' starting from 0, the
            // sum goes to 97, then 97*31+98 = 3105.
            uint32_t sum = self->upload_sum;
            for(size_t i = 0; i < body->len; i++) sum = sum * 31 + static_cast<const uint8_t*>(body->data)[i];
            self->upload_sum = sum;
            // Only the final piece answers, and it gives the total: a 300 KiB upload gets
            // "307200\n".
            if(body->final) mg_http_reply(c, 200, "", "%llu\n", static_cast<unsigned long long>(self->upload_bytes.load()));
            // A huge announced body is answered early and not read.
            if(!body->final && self->announced_length > (1ull << 32)) {
                mg_http_reply(c, 200, "", "early\n");
                mg_conn_drain(c);
            }
        } else if(ev == MG_EV_HTTP_MSG) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            self->messages++;
            if(is(hm, "/hello")) {
                mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "hello\n");
            } else if(is(hm, "/echo")) {
                mg_http_reply_data(c, 200, "", hm->body.buf, hm->body.len);
            } else if(is(hm, "/query")) {
                // Room for 31 characters and a terminator.
                char name[32];
                // n is the decoded length, for example 3 for x%20y, or negative when the variable
                // is absent; Python's request with no name gets "-1::".
                const int n = mg_http_get_var(&hm->query, "name", name, sizeof(name));
                // Null when the header is absent, and then an empty value is printed.
                const mg_str* header = mg_http_get_header(hm, "X-Test");
                // The reply reads count:value:header, for example "3:x y:t\n".
                mg_http_reply(c, 200, "", "%d:%s:%.*s\n", n, n >= 0 ? name : "", header ? static_cast<int>(header->len) : 0,
                    header ? header->buf : "");
            } else if(is(hm, "/length")) {
                mg_http_reply(c, 200, "", "%llu\n", static_cast<unsigned long long>(hm->content_length));
            } else {
                // Any other path is served from /www under the host root set in the constructor;
                // the static-file test writes its files there and expects 404 for paths that reach
                // outside it.
                mg_http_serve_opts opts = {};
                opts.root_dir = "/www";
                // Each header line ends in CRLF; the static-file test looks for this one in the
                // response.
                opts.extra_headers = "X-Served: dir\r\n";
                mg_http_serve_dir(c, hm, &opts);
            }
        }
    }
};

// Builds a GET with a Host header; each line of extra must end in CRLF, and the final CRLF closes
// the header block, so request("/a", "X: y\r\n") gives "GET /a HTTP/1.1\r\nHost: x\r\nX:
// y\r\n\r\n".
std::string request(const std::string& uri, const std::string& extra = "") {
    return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    // Creates missing directories so nested paths such as www/sub/index.html can be written.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before any server
    // reads the file.
    std::ofstream(path, std::ios::binary) << data;
}

// Deterministic letters, so the expected hash can be recomputed: i = 0 gives 'a', i = 1 gives 'h',
// and i = 13 gives (91 + 1) % 26 = 14, which is 'o'.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for(size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return data;
}

} // namespace

TEST(HttpServer, CurlRequestsShareOneKeptAliveConnection) {
    TestServer server;
    ASSERT_NE(server.port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port);
    const CommandResult result = run_command("curl -sS " + url + "/hello " + url + "/hello " + url + "/hello");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "hello\nhello\nhello\n");
    // One accept for three replies shows the connection stayed open between them.
    EXPECT_EQ(server.accepted.load(), 1);
}

TEST(HttpServer, HeaderStageRunsForEveryPipelinedRequestAndRepliesKeepOrder) {
    TestServer server;
    RawClient client(server.port);
    ASSERT_TRUE(client.ok());
    // Four requests go out in one write; the last asks to close, so read_until_closed ends once
    // all four are answered.
    client.send(request("/hello") + "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde" + request("/query?name=x%20y", "X-Test: t\r\n") +
                request("/hello", "Connection: close\r\n"));
    ASSERT_TRUE(client.read_until_closed());
    // Every pipelined request passes the header stage, including the POST whose body follows in
    // the same write.
    EXPECT_EQ(server.header_stages.load(), 4);
    const std::string& got = client.received();
    const size_t a = got.find("hello\n");
    const size_t b = got.find("abcde");
    const size_t c = got.find("3:x y:t\n");
    // rfind finds the fourth reply, while find found the first hello.
    const size_t d = got.rfind("hello\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

// 300 KiB is far above the 70000-byte body that BodyOverTheLimit gets 413 for, so success shows
// that streamed bodies skip that limit.
TEST(HttpServer, StreamedUploadReachesTheHandlerInPiecesWithoutTheBodyLimit) {
    zuvotest::TempDir dir("/tmp/netkit_upload_");
    const std::string data = pattern(300 * 1024);
    write_file(dir.path() / "up.bin", data);
    TestServer server;
    const CommandResult result = run_command("curl -sS --data-binary @" + (dir.path() / "up.bin").string() +
                                             " http://127.0.0.1:" + std::to_string(server.port) + "/upload");
    EXPECT_EQ(result.output, std::to_string(data.size()) + "\n");
    uint32_t sum = 0;
    // The same hash as the handler, taken over the whole file in order.
    for(char ch : data) sum = sum * 31 + static_cast<uint8_t>(ch);
    EXPECT_EQ(server.upload_sum.load(), sum);
    // Taking the body means the whole-message event never fires.
    EXPECT_EQ(server.messages.load(), 0);
}

TEST(HttpServer, ContentLengthIsReadIntoSixtyFourBits) {
    TestServer server;
    RawClient client(server.port);
    // 5000000000 does not fit 32 bits and would wrap to 705032704; only four body bytes are sent,
    // so the reply must come before the body ends.
    client.send("POST /upload HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\nsome");
    ASSERT_TRUE(client.wait_for("early\n"));
    EXPECT_EQ(server.announced_length.load(), 5000000000ull);
}

TEST(HttpServer, ReplyAtTheHeaderStageClosesWithoutReadingTheBody) {
    TestServer server;
    RawClient client(server.port);
    // Only 14 of the 100000000 announced bytes are sent, followed by a GET that would count as
    // body bytes if the body were read.
    client.send("POST /deny HTTP/1.1\r\nContent-Length: 100000000\r\n\r\npart of a body" + request("/hello"));
    ASSERT_TRUE(client.read_until_closed());
    EXPECT_EQ(client.received().find("HTTP/1.1 403 Forbidden\r\n"), 0u);
    // The trailing GET was never answered.
    EXPECT_EQ(client.received().find("hello"), std::string::npos);
    EXPECT_EQ(server.messages.load(), 0);
}

// One malformed request and the status the server must send before closing.
struct HostileCase {
    // Also used as the suffix of each test's name.
    const char* name;
    std::string bytes;
    const char* status_line; // what the server answers before it closes
};

class HttpHostile : public testing::TestWithParam<HostileCase> {};

// Checks each case on its own connection while a bystander connection stays served before and
// after it.
TEST_P(HttpHostile, IsRefusedWithAClearStatusAndOthersKeepWorking) {
    TestServer server;
    RawClient bystander(server.port);
    ASSERT_TRUE(bystander.send(request("/hello")));
    // The bystander is served first, so it is open when the bad client arrives.
    ASSERT_TRUE(bystander.wait_for("hello\n"));
    {
        RawClient client(server.port);
        client.send(GetParam().bytes);
        ASSERT_TRUE(client.read_until_closed()) << "the server kept the connection";
        // rfind with position 0 matches only at the start, so this is a prefix check; the first
        // 200 bytes are shown on failure.
        EXPECT_EQ(client.received().rfind(GetParam().status_line, 0), 0u) << client.received().substr(0, 200);
    }
    ASSERT_TRUE(bystander.send(request("/hello")));
    // The second reply follows the first on the same connection, so the bystander was not closed.
    ASSERT_TRUE(bystander.wait_for("hello\nHTTP/1.1 200"));
    // A new connection made after the bad one is still accepted and served.
    RawClient after(server.port);
    after.send(request("/hello", "Connection: close\r\n"));
    ASSERT_TRUE(after.read_until_closed());
    EXPECT_NE(after.received().find("hello\n"), std::string::npos);
}

// Each case must be answered before the close: 400 for bad syntax, counts and lengths, and 413 for
// bodies past the limit.
const HostileCase kHostileCases[] = {
    {"MalformedRequestLine", "GET\r\n\r\n", "HTTP/1.1 400 "},
    {"GarbageMethod", "G@T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
    {"BadVersion", "GET / HTTP/9x\r\n\r\n", "HTTP/1.1 400 "},
    {"ControlCharacterInUri", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 "},
    {"HeaderFlood", "GET / HTTP/1.1\r\n" + std::string(9000, 'a') + ": b\r\n\r\n", "HTTP/1.1 400 "},
    {"LongHeaderValue", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n", "HTTP/1.1 400 "},
    {"TooManyHeaders",
        [] {
            std::string s = "GET / HTTP/1.1\r\n";
            // 60 distinct headers, H0 to H59, each of them short, so only their count is at stake.
            for(int i = 0; i < 60; i++) s += "H" + std::to_string(i) + ": v\r\n";
            return s + "\r\n";
        }(),
        "HTTP/1.1 400 "},
    {"HugeContentLength", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 "},
    {"ContentLengthNotDigits", "POST /echo HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "HTTP/1.1 400 "},
    {"NegativeContentLength", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
    {"SignedContentLength", "POST /echo HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde", "HTTP/1.1 400 "},
    {"ConflictingContentLengths", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "HTTP/1.1 400 "},
    {"BodyOverTheLimit", "POST /echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\nabc", "HTTP/1.1 413 "},
    {"ChunkedBodyOverTheLimit",
        [] {
            std::string s = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
            // Chunk sizes are hex: 1000 is 4096, so 20 chunks carry 81920 bytes, which is past the
            // limit although no single chunk is.
            for(int i = 0; i < 20; i++) s += "1000\r\n" + std::string(4096, 'x') + "\r\n";
            return s + "0\r\n\r\n";
        }(),
        "HTTP/1.1 413 "},
    {"BadChunkSize", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 "},
    {"BadOneInTheMiddleOfAPipeline", request("/hello") + "NOT A REQUEST\r\n\r\n" + request("/hello"), "HTTP/1.1 200 "},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, HttpHostile, testing::ValuesIn(kHostileCases),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HttpServer, PipelineStopsAtTheBadRequestAfterAnsweringTheOnesBefore) {
    TestServer server;
    RawClient client(server.port);
    client.send(request("/hello") + "NOT A REQUEST\r\n\r\n" + request("/hello"));
    ASSERT_TRUE(client.read_until_closed());
    // Exactly one hello: the request before the bad one is answered, and the one after it is not.
    EXPECT_EQ(count_of(client.received(), "hello\n"), 1u);
    EXPECT_NE(client.received().find("HTTP/1.1 400 Bad Request"), std::string::npos);
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    mg_http_server_opts opts = {};
    // Four places; each held client below gets its reply first, so the server has counted all four
    // before the fifth connects.
    opts.max_connections = 4;
    TestServer server(&opts);
    std::vector<std::unique_ptr<RawClient>> held;
    for(int i = 0; i < 4; i++) {
        held.push_back(std::make_unique<RawClient>(server.port));
        held.back()->send(request("/hello"));
        ASSERT_TRUE(held.back()->wait_for("hello\n"));
    }
    RawClient extra(server.port);
    // The fifth connection is closed with no bytes sent, not even an error status.
    ASSERT_TRUE(extra.read_until_closed());
    EXPECT_TRUE(extra.received().empty());
    // Destroying one held client closes its connection.
    held.pop_back();
    // The freed place is taken again once the server has seen the close.
    bool served = false;
    // Retries every 20 ms for up to 20 s, each try on a new connection.
    zuvotest::wait_until(
        [&] {
            RawClient again(server.port);
            again.send(request("/hello", "Connection: close\r\n"));
            again.read_until_closed();
            served = again.received().find("hello\n") != std::string::npos;
            return served;
        },
        20s, 20ms);
    EXPECT_TRUE(served);
}

TEST(HttpServer, SlowSenderIsAnsweredWithTimeoutAndClosed) {
    mg_http_server_opts opts = {};
    // 300 ms, while the trickle below sends one byte about every 50 ms.
    opts.idle_timeout_ms = 300;
    TestServer server(&opts);
    RawClient client(server.port);
    // A byte at a time, each well within the idle time, never finishing the headers.
    const std::string trickle = "GET /hello HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    size_t sent = 0;
    while(!client.closed() && sent < trickle.size()) {
        client.send(trickle.substr(sent++, 1));
        // A predicate that never holds just reads for 50 ms, collecting any reply and noticing a
        // close.
        client.read_until([] { return false; }, 50ms);
    }
    ASSERT_TRUE(client.read_until_closed());
    EXPECT_EQ(client.received().rfind("HTTP/1.1 408 ", 0), 0u) << client.received();
    // The server gave up before the headers could have been finished.
    EXPECT_LT(sent, trickle.size());
}

TEST(HttpServer, IdleKeptAliveConnectionIsClosed) {
    mg_http_server_opts opts = {};
    opts.idle_timeout_ms = 200;
    TestServer server(&opts);
    RawClient client(server.port);
    client.send(request("/hello"));
    // No Connection: close is sent, so the close seen here comes from the 200 ms idle limit after
    // the reply.
    ASSERT_TRUE(client.read_until_closed());
    EXPECT_NE(client.received().find("hello\n"), std::string::npos);
}

TEST(HttpServer, ServesStaticFilesWithTypesHeadAndNotFound) {
    zuvotest::TempDir dir("/tmp/netkit_www_");
    const std::string big = pattern(200 * 1024);
    write_file(dir.path() / "www/style.css", "body{}\n");
    write_file(dir.path() / "www/big.bin", big);
    write_file(dir.path() / "www/sub/index.html", "<p>index</p>\n");
    // Lies outside www, so any path that reaches it would climb above the served directory.
    write_file(dir.path() / "secret.txt", "secret\n");
    TestServer server(nullptr, dir.path().string());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port);

    // -D - puts the response headers in the output ahead of the body.
    CommandResult css = run_command("curl -sS -D - " + url + "/style.css");
    EXPECT_NE(css.output.find("Content-Type: text/css"), std::string::npos);
    EXPECT_NE(css.output.find("X-Served: dir"), std::string::npos);
    EXPECT_NE(css.output.find("\r\n\r\nbody{}\n"), std::string::npos);

    // -I sends HEAD, so only headers come back, yet Content-Length still gives the file's size,
    // 204800.
    CommandResult head = run_command("curl -sS -I " + url + "/big.bin");
    EXPECT_NE(head.output.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
    EXPECT_NE(head.output.find("Content-Type: application/octet-stream"), std::string::npos);

    // Three files in one curl run; sub/ gives its index.html.
    CommandResult body = run_command("curl -sS " + url + "/big.bin " + url + "/sub/ " + url + "/style.css");
    EXPECT_EQ(body.output, big + "<p>index</p>\n" + "body{}\n");

    // Dot-dot paths, plain and percent-encoded, must get 404; --path-as-is stops curl from
    // resolving the dots itself.
    for(const char* path : {"/missing.txt", "/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt", "/sub"}) {
        CommandResult missing = run_command("curl -sS --path-as-is -o /dev/null -w '%{http_code}' " + url + path);
        if(std::string(path) == "/sub") {
            // The directory without a trailing slash is expected to answer 200.
            EXPECT_EQ(missing.output, "200") << path;
        } else {
            EXPECT_EQ(missing.output, "404") << path;
        }
    }
}

TEST(HttpServer, PythonRequestsGetsQueryVariablesHeadersAndEchoedBodies) {
    TestServer server;
    // The session reuses one connection; requests encodes 'a b&c' in the query and the server
    // decodes it back to 5:a b&c:yes, while the echoed body is 8 bytes times 1000, or 8000.
    const std::string script =
        "import requests,sys\n"
        "u='http://127.0.0.1:" + std::to_string(server.port) + "'\n"
        "s=requests.Session()\n"
        "r=s.get(u+'/query',params={'name':'a b&c'},headers={'X-Test':'yes'})\n"
        "print(r.status_code, r.text.strip())\n"
        "r=s.post(u+'/echo',data=b'\\x00\\x01binary'*1000)\n"
        "print(r.status_code, len(r.content), r.content[:8]==b'\\x00\\x01binary')\n"
        "r=s.get(u+'/query?other=1')\n"
        "print(r.text.strip())\n";
    // The quoted here-document delimiter keeps the shell from expanding anything in the script
    // before python3 -c gets it.
    const CommandResult result = run_command("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\"");
    EXPECT_EQ(result.output, "200 5:a b&c:yes\n200 8000 True\n-1::\n");
}
