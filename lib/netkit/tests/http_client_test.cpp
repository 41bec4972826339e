// Downloads: sized, chunked and close-delimited bodies, redirects, time-outs, cut-off replies, and HTTPS against
// openssl s_server.
#include <gtest/gtest.h>

#include <algorithm>

#include "netkit_fixture.h"
#include "netkit_peers.h"

#include <sys/stat.h>

using namespace netkittest;

namespace {

// Repeats a 23-letter cycle so that a dropped, doubled or shifted piece changes the contents:
// index 23 is 'a' again.
std::string body_of(size_t size) {
    std::string data(size, '\0');
    for(size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + i % 23);
    return data;
}

// 102400 bytes: the chunked reply sends 20 chunks of 5000 and a last one of 2400.
const std::string kBig = body_of(100 * 1024);

// A server of canned replies, written raw so that each framing can be chosen.
void server_handler(mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_HTTP_MSG) return;
    auto* hm = static_cast<mg_http_message*>(ev_data);
    const std::string uri(hm->uri.buf, hm->uri.len);
    if(uri == "/sized") {
        mg_http_reply_data(c, 200, "", kBig.data(), kBig.size());
    } else if(uri == "/chunked") {
        mg_printf(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for(size_t at = 0; at < kBig.size(); at += 5000) {
            const size_t n = std::min<size_t>(5000, kBig.size() - at);
            // The chunk size goes out in hex: 5000 is "1388" and 2400 is "960".
            mg_printf(c, "%zx\r\n", n);
            mg_send(c, kBig.data() + at, n);
            mg_send(c, "\r\n", 2);
        }
        mg_printf(c, "0\r\n\r\n");
    } else if(uri == "/until-close") {
        // Gives neither Content-Length nor Transfer-Encoding, so only the connection's end can end
        // the body; the test expects those 1000 bytes as a success.
        mg_printf(c, "HTTP/1.1 200 OK\r\n\r\n");
        mg_send(c, kBig.data(), 1000);
        mg_conn_drain(c);
    } else if(uri == "/cut") {
        // Promises 5000 bytes but sends 1000 before closing, which the test expects as
        // MG_FETCH_ERROR_CLOSED with the 1000 bytes delivered.
        mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
        mg_send(c, kBig.data(), 1000);
        mg_conn_drain(c);
    } else if(uri.rfind("/r/", 0) == 0) {
        // /r/N redirects to /r/N-1 down to /r/0, so /r/5 takes five redirects and /r/6 six. A
        // number that does not parse reads as 0 and arrives at once.
        const int n = std::atoi(uri.c_str() + 3);
        const std::string location = n > 0 ? "Location: /r/" + std::to_string(n - 1) + "\r\n" : "";
        if(n > 0) {
            mg_http_reply(c, 302, location.c_str(), "moved\n");
        } else {
            mg_http_reply(c, 200, "", "arrived\n");
        }
    } else if(uri == "/silent") {
        // No reply at all.
    } else {
        mg_http_reply(c, 404, "", "Not Found\n");
    }
}

// result stays -1 and done false until on_done runs, which lets a test tell a missing callback
// from a reported one.
struct Download {
    std::string body;
    int status = 0;
    int result = -1;
    bool done = false;
};

// The options keep url's character pointer, so url must live until mg_fetch_start has used it. The
// captureless lambdas turn into plain function pointers, and on_data always returns true.
mg_fetch_opts fetch_opts(const std::string& url, Download& d) {
    mg_fetch_opts o = {};
    o.url = url.c_str();
    o.on_data = [](const void* data, size_t len, void* arg) {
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
    return o;
}

class Fetch : public testing::Test {
protected:
    void SetUp() override {
        mg_connection* c = mg_http_listen(manager_.mgr(), "http://127.0.0.1:0", nullptr, server_handler, nullptr);
        ASSERT_NE(c, nullptr);
        base_ = "http://127.0.0.1:" + std::to_string(mg_conn_local(c)->port);
    }

    // Polls in 5 ms steps for up to 30 s. The extra zero-wait polls let the finished download's
    // connection close, which the connection count in FailuresAreReportedOnceWithTheirReason
    // depends on.
    Download get(const std::string& path, uint32_t timeout_ms = 0) {
        Download d;
        const std::string url = base_ + path;
        mg_fetch_opts o = fetch_opts(url, d);
        o.timeout_ms = timeout_ms;
        EXPECT_NE(mg_fetch_start(manager_.mgr(), &o), nullptr);
        zuvotest::wait_until_paced([&] { return d.done; }, 30s, [&] { mg_mgr_poll(manager_.mgr(), 5); });
        // What the download leaves behind closes too.
        for(int i = 0; i < 5; i++) mg_mgr_poll(manager_.mgr(), 0);
        return d;
    }

    Manager manager_;
    std::string base_;
};

} // namespace

TEST_F(Fetch, BodiesOfEveryFramingArriveWhole) {
    Download sized = get("/sized");
    EXPECT_EQ(sized.result, MG_FETCH_OK);
    EXPECT_EQ(sized.status, 200);
    EXPECT_TRUE(sized.body == kBig) << sized.body.size();
    Download chunked = get("/chunked");
    EXPECT_EQ(chunked.result, MG_FETCH_OK);
    EXPECT_TRUE(chunked.body == kBig) << chunked.body.size();
    Download until_close = get("/until-close");
    EXPECT_EQ(until_close.result, MG_FETCH_OK);
    EXPECT_TRUE(until_close.body == kBig.substr(0, 1000)) << until_close.body.size();
}

TEST_F(Fetch, RedirectsAreFollowedUpToTheBound) {
    Download five = get("/r/5");
    EXPECT_EQ(five.result, MG_FETCH_OK);
    EXPECT_EQ(five.body, "arrived\n");
    Download six = get("/r/6");
    EXPECT_EQ(six.result, MG_FETCH_ERROR_REDIRECTS);
    EXPECT_TRUE(six.body.empty());
}

// A 404 is a completed fetch (MG_FETCH_OK) with its status; only transport problems such as the
// cut body or the 300 ms time-out are failures.
TEST_F(Fetch, FailuresAreReportedOnceWithTheirReason) {
    Download cut = get("/cut");
    EXPECT_EQ(cut.result, MG_FETCH_ERROR_CLOSED);
    EXPECT_EQ(cut.body.size(), 1000u);
    Download silent = get("/silent", 300);
    EXPECT_EQ(silent.result, MG_FETCH_ERROR_TIMEOUT);
    Download missing = get("/nothing");
    EXPECT_EQ(missing.result, MG_FETCH_OK);
    EXPECT_EQ(missing.status, 404);
    const size_t before = mg_mgr_conn_count(manager_.mgr());
    // After three downloads, the listener from SetUp is expected to be the manager's only
    // connection.
    EXPECT_EQ(before, 1u) << "only the listener stays";
}

// An ftp URL is refused at once: a null return, and on_done is never called.
TEST_F(Fetch, MalformedUrlIsRefusedAtOnce) {
    Download d;
    const std::string url = "ftp://127.0.0.1/x";
    mg_fetch_opts o = fetch_opts(url, d);
    EXPECT_EQ(mg_fetch_start(manager_.mgr(), &o), nullptr);
    EXPECT_FALSE(d.done);
}

namespace {

// openssl s_server -WWW serving files of a directory over TLS with the test PKI's "localhost" certificate.
class HttpsServer {
public:
    HttpsServer()
        : dir_("/tmp/netkit_https_"), root_(dir_.path().string()) {
        ok_ = make_test_pki(root_);
        mkdir((root_ + "/www").c_str(), 0755);
        port_ = free_port();
        const std::string command = "cd " + root_ + "/www && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                    std::to_string(port_) + " -cert ../server.crt -key ../server.key";
        child_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", command}, root_ + "/s_server.log");
        ok_ = ok_ && zuvotest::wait_until(
                         [&] {
                             const int fd = connect_tcp(port_);
                             if(fd >= 0) close(fd);
                             return fd >= 0;
                         },
                         30s, 20ms);
    }
    bool ok() const {
        return ok_;
    }
    void put(const std::string& name, const std::string& data) {
        write_file(root_ + "/www/" + name, data);
    }
    std::string ca() const {
        return read_file(root_ + "/ca.crt");
    }
    int port() const {
        return port_;
    }
    std::string log() const {
        return read_file(root_ + "/s_server.log");
    }

private:
    zuvotest::TempDir dir_;
    std::string root_;
    int port_ = 0;
    bool ok_ = false;
    std::unique_ptr<Child> child_;
};

} // namespace

TEST(FetchHttps, DownloadsOverTlsVerifiedAgainstTheCaAndRefusesAnUntrustedServer) {
    Manager manager;
    HttpsServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    server.put("file.bin", kBig);
    const std::string trusted = server.ca();
    // A CA of its own that never signed the server's certificate.
    zuvotest::TempDir other("/tmp/netkit_https_other_");
    ASSERT_TRUE(make_test_pki(other.path().string()));
    const std::string untrusted = read_file(other.path().string() + "/ca.crt");
    // Each case uses the same server and URL; only the CA given to the client changes the outcome.
    const struct {
        const char* what;
        const std::string* ca;
        mg_fetch_result result;
    } cases[] = {{"trusted", &trusted, MG_FETCH_OK}, {"untrusted", &untrusted, MG_FETCH_ERROR_CONNECT}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Download d;
        // The certificate is for "localhost": the URL's host is the name checked.
        const std::string url = "https://localhost:" + std::to_string(server.port()) + "/file.bin";
        mg_tls_opts tls = {};
        // The CA's length counts the string's terminating zero byte as well.
        tls.ca = mg_str_n(c.ca->c_str(), c.ca->size() + 1);
        mg_fetch_opts o = fetch_opts(url, d);
        o.tls = &tls;
        ASSERT_NE(mg_fetch_start(manager.mgr(), &o), nullptr);
        ASSERT_TRUE(zuvotest::wait_until_paced([&] { return d.done; }, 30s, [&] { mg_mgr_poll(manager.mgr(), 5); }));
        EXPECT_EQ(d.result, c.result) << mg_fetch_result_text(static_cast<mg_fetch_result>(d.result));
        if(c.result == MG_FETCH_OK) {
            EXPECT_EQ(d.status, 200);
            EXPECT_TRUE(d.body == kBig) << d.body.size();
        } else {
            // A failed handshake must deliver no body bytes at all.
            EXPECT_TRUE(d.body.empty());
        }
    }
}
