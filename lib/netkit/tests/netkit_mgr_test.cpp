// The connection manager: timers, wake-ups, send bounds, graceful close, UDP, addresses and URLs.
#include <gtest/gtest.h>

#include <vector>

#include "netkit_fixture.h"

using namespace netkittest;

namespace {

// Polls a manager on the test's thread until done() holds (with a generous limit).
template <typename Done>
bool poll_until(mg_mgr* mgr, Done&& done) {
    // Each pacing step is one poll of at most 5 ms on the calling thread, so handlers and timers
    // run here between checks of done(); the Manager's own thread is not started by tests that use
    // this.
    return zuvotest::wait_until_paced(done, 20s, [mgr] { mg_mgr_poll(mgr, 5); });
}

// Filled by record() through the connection's fn_data; each MG_EV_WAKEUP becomes one string of
// exactly the payload's length, so an empty payload shows up as an empty entry.
struct Events {
    std::vector<std::string> wakeups;
    int closes = 0;
    std::string received;
};

// A read appends what is buffered and then consumes that many bytes, so a later read sees only
// bytes that came after it instead of appending the same data again.
void record(mg_connection* c, int ev, void* ev_data) {
    auto* events = static_cast<Events*>(mg_conn_fn_data(c));
    if(ev == MG_EV_WAKEUP) {
        auto* payload = static_cast<mg_str*>(ev_data);
        events->wakeups.emplace_back(payload->buf, payload->len);
    } else if(ev == MG_EV_CLOSE) {
        events->closes++;
    } else if(ev == MG_EV_READ) {
        const mg_str data = mg_conn_recv(c);
        events->received.append(data.buf, data.len);
        mg_conn_consume(c, data.len);
    }
}

} // namespace

// All three timers run every 1 ms; the third also runs at once and frees itself from inside its
// own callback on its second run, so after five repeats the one-shot must have run exactly once
// and the self-freeing one exactly twice.
TEST(NetkitTimers, OneShotRunsOnceRepeatingKeepsRunningAndATimerMayFreeItself) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    int once = 0;
    int repeat = 0;
    struct SelfFree {
        mg_mgr* mgr;
        mg_timer* timer;
        int runs;
    } self = {mgr, nullptr, 0};
    mg_timer_add(mgr, 1, MG_TIMER_ONCE, [](void* arg) { ++*static_cast<int*>(arg); }, &once);
    mg_timer_add(mgr, 1, MG_TIMER_REPEAT, [](void* arg) { ++*static_cast<int*>(arg); }, &repeat);
    self.timer = mg_timer_add(mgr, 1, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW,
        [](void* arg) {
            auto* s = static_cast<SelfFree*>(arg);
            if(++s->runs == 2) mg_timer_free(s->mgr, s->timer);
        },
        &self);
    ASSERT_TRUE(poll_until(mgr, [&] { return repeat >= 5; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(self.runs, 2);
}

// The loop allows up to 100 polls; a poll that waited its whole 60 s time-out would make the test
// hang long before fired turns true.
TEST(NetkitTimers, PollEndsForTheNextTimerRatherThanItsTimeout) {
    Manager manager;
    bool fired = false;
    mg_timer_add(manager.mgr(), 10, MG_TIMER_ONCE, [](void* arg) { *static_cast<bool*>(arg) = true; }, &fired);
    // One poll with a long time-out must run the timer: the time-out is only the longest wait.
    for(int i = 0; i < 100 && !fired; i++) mg_mgr_poll(manager.mgr(), 60000);
    EXPECT_TRUE(fired);
}

TEST(NetkitWakeup, ReachesItsConnectionWithThePayloadAndIsDroppedOnceItHasClosed) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    Events events;
    mg_connection* listener = mg_listen(mgr, "tcp://127.0.0.1:0", record, &events);
    ASSERT_NE(listener, nullptr);
    const uint64_t id = mg_conn_id(listener);
    // The second wake-up has a null payload of length 0 and must still arrive, after "abc", as an
    // empty string.
    ASSERT_TRUE(mg_wakeup(mgr, id, "abc", 3));
    ASSERT_TRUE(mg_wakeup(mgr, id, nullptr, 0));
    ASSERT_TRUE(poll_until(mgr, [&] { return events.wakeups.size() == 2; }));
    EXPECT_EQ(events.wakeups[0], "abc");
    EXPECT_EQ(events.wakeups[1], "");

    // A single non-blocking poll is enough to deliver the close, and it must be delivered exactly
    // once.
    mg_conn_close(listener);
    mg_mgr_poll(mgr, 0);
    ASSERT_EQ(events.closes, 1);
    Events later;
    mg_connection* next = mg_listen(mgr, "tcp://127.0.0.1:0", record, &later);
    ASSERT_NE(next, nullptr);
    // Connection ids keep growing, so the closed listener's id can never be taken by the new one.
    EXPECT_GT(mg_conn_id(next), id);
    // A wake-up for a closed id is still accepted, but the two polls must deliver it to nobody:
    // neither the new listener nor the old events see it.
    EXPECT_TRUE(mg_wakeup(mgr, id, "late", 4));
    mg_mgr_poll(mgr, 0);
    mg_mgr_poll(mgr, 0);
    EXPECT_TRUE(later.wakeups.empty());
    EXPECT_EQ(events.wakeups.size(), 2u);
}

TEST(NetkitWakeup, RefusesWithoutWaitingWhenTheQueueIsFullOrThePayloadTooLarge) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    Events events;
    mg_connection* listener = mg_listen(mgr, "tcp://127.0.0.1:0", record, &events);
    // One byte over MG_WAKEUP_MAX is refused at once, while exactly MG_WAKEUP_MAX is taken and
    // occupies one queue slot.
    char big[MG_WAKEUP_MAX + 1] = {};
    EXPECT_FALSE(mg_wakeup(mgr, mg_conn_id(listener), big, sizeof(big)));
    EXPECT_TRUE(mg_wakeup(mgr, mg_conn_id(listener), big, MG_WAKEUP_MAX));
    // accepted starts at 1 for the large payload; with a queue of 4 slots, for example, three "x"
    // fit before the refusal and accepted ends at 4.
    int accepted = 1;
    while(mg_wakeup(mgr, mg_conn_id(listener), "x", 1)) accepted++;
    EXPECT_EQ(accepted, MG_WAKEUP_QUEUE);
    ASSERT_TRUE(poll_until(mgr, [&] { return events.wakeups.size() == MG_WAKEUP_QUEUE; }));
    // Once every queued wake-up has been delivered, a slot is free again.
    EXPECT_TRUE(mg_wakeup(mgr, mg_conn_id(listener), "y", 1));
}

TEST(NetkitWakeup, ManyThreadsAtOnceLoseNothingThatWasTaken) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    Events events;
    mg_connection* listener = mg_listen(mgr, "tcp://127.0.0.1:0", record, &events);
    const uint64_t id = mg_conn_id(listener);
    std::atomic<int> taken{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    // Four threads try 500 wake-ups each and do not retry a refusal, so taken is at most 2000; the
    // test only demands that each accepted one arrives.
    for(int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for(int i = 0; i < 500; i++) {
                if(mg_wakeup(mgr, id, &i, sizeof(i))) {
                    taken++;
                } else {
                    std::this_thread::yield();
                }
            }
            finished++;
        });
    }
    const bool all = poll_until(mgr, [&] { return finished == 4 && static_cast<int>(events.wakeups.size()) == taken.load(); });
    // Joined before ASSERT_TRUE, which returns early on failure; a still-joinable std::thread
    // destroyed at scope end would call std::terminate.
    for(auto& thread : threads) thread.join();
    ASSERT_TRUE(all);
    EXPECT_GT(taken.load(), 0);
}

TEST(NetkitConnection, SendBeyondTheLimitIsRefusedAndDrainDeliversEverythingBeforeClosing) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    struct Server {
        std::string payload;
        bool refused = false;
    } server;
    // 1 MiB of the letters A to Z repeated, so any lost or reordered chunk changes the bytes the
    // client compares.
    for(size_t i = 0; i < 1024 * 1024; i++) server.payload += static_cast<char>('A' + i % 26);
    mg_connection* listener = mg_listen(mgr, "tcp://127.0.0.1:0",
        [](mg_connection* c, int ev, void*) {
            auto* s = static_cast<Server*>(mg_conn_fn_data(c));
            if(ev == MG_EV_ACCEPT) {
                // The first limit equals the payload size, so the whole payload is queued and one
                // more byte is refused.
                mg_conn_set_limits(c, s->payload.size(), 4096);
                EXPECT_TRUE(mg_send(c, s->payload.data(), s->payload.size()));
                s->refused = !mg_send(c, "!", 1);
                mg_conn_drain(c);
            }
        },
        &server);
    ASSERT_NE(listener, nullptr);
    const uint16_t port = mg_conn_local(listener)->port;
    // The manager now polls on its own thread while this thread blocks in the raw client until the
    // server closes.
    manager.start();
    RawClient client(port);
    // True means the server closed within 20 s; received() then equal to the payload shows the
    // drain sent everything before closing.
    ASSERT_TRUE(client.read_until_closed());
    EXPECT_TRUE(server.refused);
    EXPECT_EQ(client.received(), server.payload);
}

TEST(NetkitConnection, UdpDatagramsComeOneAtATimeAndRepliesGoToTheSender) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    mg_connection* server = mg_listen(mgr, "udp://127.0.0.1:0",
        [](mg_connection* c, int ev, void*) {
            // Each datagram arrives as its own read and is echoed with a "re:" prefix to the
            // address it came from.
            if(ev == MG_EV_READ) {
                const mg_str data = mg_conn_recv(c);
                std::string reply = "re:" + std::string(data.buf, data.len);
                mg_send(c, reply.data(), reply.size());
            }
        },
        nullptr);
    ASSERT_NE(server, nullptr);
    Events events;
    const std::string url = "udp://127.0.0.1:" + std::to_string(mg_conn_local(server)->port);
    mg_connection* client = mg_connect(mgr, url.c_str(), record, &events);
    ASSERT_NE(client, nullptr);
    mg_send(client, "one", 3);
    mg_send(client, "two", 3);
    // Two replies of six bytes each make 12 bytes; equality with "re:onere:two" shows the two
    // datagrams were neither merged nor reordered.
    ASSERT_TRUE(poll_until(mgr, [&] { return events.received.size() >= 12; }));
    EXPECT_EQ(events.received, "re:onere:two");
}

TEST(NetkitConnection, ConnectToAClosedPortReportsAnError) {
    Manager manager;
    mg_mgr* mgr = manager.mgr();
    // The listener only reserves a loopback port; once it is closed and polled, nothing listens
    // there.
    mg_connection* probe = mg_listen(mgr, "tcp://127.0.0.1:0", nullptr, nullptr);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(mg_conn_local(probe)->port);
    mg_conn_close(probe);
    mg_mgr_poll(mgr, 0);
    struct Result {
        std::string error;
        bool closed = false;
    } result;
    mg_connection* c = mg_connect(mgr, url.c_str(),
        [](mg_connection* conn, int ev, void* ev_data) {
            auto* r = static_cast<Result*>(mg_conn_fn_data(conn));
            if(ev == MG_EV_ERROR) r->error = static_cast<const char*>(ev_data);
            if(ev == MG_EV_CLOSE) r->closed = true;
        },
        &result);
    ASSERT_NE(c, nullptr);
    // The close is awaited as the last event; the error text must have been recorded by then.
    ASSERT_TRUE(poll_until(mgr, [&] { return result.closed; }));
    EXPECT_EQ(result.error, "connection refused");
}

// What one URL should give; host, port, uri and tls are checked only when ok is true.
struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    const char* uri;
    bool tls;
};

TEST(NetkitUrl, PartsAndDefaultPortsComeFromTheScheme) {
    // Without a port the scheme gives one (80 for http, 443 for https), and without a path the uri
    // is "/"; brackets around IPv6 and user info are not part of the host; a port above 65535, an
    // empty or non-numeric port, a missing scheme and an empty host all fail.
    const UrlCase cases[] = {
        {"http://example.test/a?b", true, "example.test", 80, "/a?b", false},
        {"https://example.test", true, "example.test", 443, "/", true},
        {"mqtts://broker.test:8884", true, "broker.test", 8884, "/", true},
        {"mqtt://10.0.4.21:1883", true, "10.0.4.21", 1883, "/", false},
        {"http://[::1]:8080/x", true, "::1", 8080, "/x", false},
        {"http://user:pw@host.test/", true, "host.test", 80, "/", false},
        {"http://host.test:99999/", false, "", 0, "", false},
        {"http://host.test:/", false, "", 0, "", false},
        {"http://host.test:8a/", false, "", 0, "", false},
        {"host.test/", false, "", 0, "", false},
        {"http:///path", false, "", 0, "", false},
    };
    for(const UrlCase& c : cases) {
        mg_url u;
        ASSERT_EQ(mg_url_parse(c.url, &u), c.ok) << c.url;
        if(!c.ok) continue;
        EXPECT_EQ(std::string(u.host.buf, u.host.len), c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(std::string(u.uri.buf, u.uri.len), c.uri) << c.url;
        EXPECT_EQ(u.is_tls, c.tls) << c.url;
    }
}

TEST(NetkitUrl, AddressesAreParsedStrictly) {
    const struct {
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1:7"},
        {"255.255.255.255", true, "255.255.255.255:7"},
        {"256.0.0.1", false, ""},
        {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},
        {"01234.1.1.1", false, ""},
        {"::1", true, "[0:0:0:0:0:0:0:1]:7"},
        {"fe80::1:2", true, "[fe80:0:0:0:0:0:1:2]:7"},
        {"1:2:3:4:5:6:7:8", true, "[1:2:3:4:5:6:7:8]:7"},
        {"1::2::3", false, ""},
        {"12345::", false, ""},
        {"host.test", false, ""},
    };
    for(const auto& c : cases) {
        mg_addr addr = {};
        // The port is preset to 7 and the expected text still ends in ":7", so parsing leaves the
        // port as it was.
        addr.port = 7;
        ASSERT_EQ(mg_addr_parse(mg_str_of(c.text), &addr), c.ok) << c.text;
        if(!c.ok) continue;
        char text[64];
        mg_addr_print(&addr, text, sizeof(text));
        EXPECT_STREQ(text, c.printed);
    }
}

TEST(NetkitUrl, DecodingRefusesMalformedEscapesAndOverflow) {
    char out[8];
    // With the last flag true, "+" also decodes to a space: 7 input bytes give "a b c", 5 bytes
    // plus a terminating NUL.
    EXPECT_EQ(mg_url_decode("a%20b+c", 7, out, sizeof(out), true), 5);
    EXPECT_STREQ(out, "a b c");
    EXPECT_EQ(mg_url_decode("%2", 2, out, sizeof(out), false), -1);
    EXPECT_EQ(mg_url_decode("%zz", 3, out, sizeof(out), false), -1);
    // Eight decoded bytes leave no room for the NUL in out[8], so the call fails instead of
    // truncating.
    EXPECT_EQ(mg_url_decode("12345678", 8, out, sizeof(out), false), -1);
}
