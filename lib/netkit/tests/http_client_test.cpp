// Downloads: sized, chunked and close-delimited bodies, redirects, time-outs and cut-off replies.
#include <gtest/gtest.h>

#include <algorithm>

#include "netkit_fixture.h"

using namespace netkittest;

namespace {

std::string body_of(size_t size) {
    std::string data(size, '\0');
    for(size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + i % 23);
    return data;
}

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
            mg_printf(c, "%zx\r\n", n);
            mg_send(c, kBig.data() + at, n);
            mg_send(c, "\r\n", 2);
        }
        mg_printf(c, "0\r\n\r\n");
    } else if(uri == "/until-close") {
        mg_printf(c, "HTTP/1.1 200 OK\r\n\r\n");
        mg_send(c, kBig.data(), 1000);
        mg_conn_drain(c);
    } else if(uri == "/cut") {
        mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
        mg_send(c, kBig.data(), 1000);
        mg_conn_drain(c);
    } else if(uri.rfind("/r/", 0) == 0) {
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

struct Download {
    std::string body;
    int status = 0;
    int result = -1;
    bool done = false;
};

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
    EXPECT_EQ(before, 1u) << "only the listener stays";
}

TEST_F(Fetch, MalformedUrlIsRefusedAtOnce) {
    Download d;
    const std::string url = "ftp://127.0.0.1/x";
    mg_fetch_opts o = fetch_opts(url, d);
    EXPECT_EQ(mg_fetch_start(manager_.mgr(), &o), nullptr);
    EXPECT_FALSE(d.done);
}
