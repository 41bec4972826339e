// The MQTT session and SNTP exchanges carried by the connection manager: against mosquitto plain and over TLS,
// against fake brokers that stay silent (the time-outs on manager timers), other threads posting through the
// bounded hand-over, and the Python SNTP responder.
#include <gtest/gtest.h>

#include <netkit/mqtt_conn.h>
#include <netkit/sntp_conn.h>

#include "netkit_fixture.h"
#include "netkit_peers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace netkittest;

// The bytes stay where they are: a literal, or a string that outlives the call it is handed to.
MgMqttBytes B(const char* text) {
    return mg_mqtt_bytes(text, std::strlen(text));
}
MgMqttBytes B(const std::string& text) {
    return mg_mqtt_bytes(text.data(), text.size());
}
// Overload resolution picks this deleted form for any temporary std::string, so such a call fails
// to compile. String literals still go to the const char* overload.
MgMqttBytes B(std::string&&) = delete; // would point into a temporary

// What the session told, collected on the manager's thread and read by the test.
struct Events {
    // Counters are atomics so the test thread can read them without the lock. cause, messages and
    // tags are written by callbacks on the manager's thread and are guarded by lock.
    std::mutex lock;
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<int> subscribed{0};
    std::atomic<int> done_ok{0};
    std::atomic<int> posted_ok{0};
    std::atomic<int> posted_failed{0};
    // Reads as ByClient until a close has been seen, so any check of cause must follow a wait on
    // closes.
    MgMqttCloseCause cause = MgMqttCloseByClient;
    std::vector<std::string> messages;
    std::set<uintptr_t> tags;

    // Locks because callbacks may append to messages while the test thread polls the count.
    size_t message_count() {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

// Every callback gets the Events pointer as its context. Connects, publish completions and
// subscriptions are counted only when the reason code is below 0x80, so refusals leave the
// counters unchanged.
MgMqttConnCallbacks callbacks(Events* e) {
    MgMqttConnCallbacks cb = {};
    cb.mqtt.context = e;
    cb.mqtt.on_connect = [](MgMqttClient*, const MgMqttPacket* connack, void* ctx) {
        if(connack->reason < 0x80) static_cast<Events*>(ctx)->connects++;
    };
    cb.mqtt.on_message = [](MgMqttClient*, const MgMqttMessage* m, void* ctx) {
        auto* e = static_cast<Events*>(ctx);
        std::lock_guard<std::mutex> g(e->lock);
        e->messages.emplace_back(reinterpret_cast<const char*>(m->payload.buf), m->payload.len);
    };
    cb.mqtt.on_publish_done = [](MgMqttClient*, uint16_t, uint8_t reason, void* ctx) {
        if(reason < 0x80) static_cast<Events*>(ctx)->done_ok++;
    };
    cb.mqtt.on_subscribe = [](MgMqttClient*, uint16_t, const uint8_t* reasons, size_t count, void* ctx) {
        // Only single-filter SUBSCRIBEs are counted, matching the one filter each test subscribes.
        if(count == 1 && reasons[0] < 0x80) static_cast<Events*>(ctx)->subscribed++;
    };
    cb.mqtt.on_close = [](MgMqttClient*, MgMqttCloseCause cause, uint8_t, void* ctx) {
        auto* e = static_cast<Events*>(ctx);
        {
            std::lock_guard<std::mutex> g(e->lock);
            // cause is stored before closes is incremented. A test that has seen closes rise and
            // then takes the lock therefore reads the cause of that close.
            e->cause = cause;
        }
        e->closes++;
    };
    // Called once per hand-over item with the caller's tag. Tags go into a set, so comparing its
    // size with posted_ok shows each tag was reported once.
    cb.on_posted = [](MgMqttConn*, uintptr_t tag, MgMqttStatus status, uint16_t, void* ctx) {
        auto* e = static_cast<Events*>(ctx);
        if(status == MgMqttOk) {
            e->posted_ok++;
            std::lock_guard<std::mutex> g(e->lock);
            e->tags.insert(tag);
        } else {
            e->posted_failed++;
        }
    };
    return cb;
}

// The URL stays with the caller until the open; the client id is copied by it.
MgMqttConnOptions options(const std::string& url, const char* client_id) {
    MgMqttConnOptions o = {};
    o.url = url.c_str();
    o.connect.client_id = mg_mqtt_bytes(client_id, std::strlen(client_id));
    // Each test starts a fresh session at the broker, so nothing queued from an earlier run with
    // the same client id arrives.
    o.connect.clean_start = true;
    return o;
}

// A session on a manager polled by its own thread.
class MqttConn : public testing::Test {
protected:
    void SetUp() override {
        manager_.start();
        // The session is allocated through manager_.run, after the manager has started.
        manager_.run([&] { conn_ = mg_mqtt_conn_alloc(manager_.mgr(), &cb_); });
    }
    void TearDown() override {
        // The session is freed while the manager still runs, and only then is the manager stopped.
        manager_.run([&] { mg_mqtt_conn_free(conn_); });
        manager_.stop();
    }

    void subscribe(const std::string& filter) {
        manager_.run([&] {
            // The filter is requested with options 1. The wait below is satisfied by any earlier
            // subscription too, since subscribed is never reset.
            MgMqttTopicFilter f = {B(filter), 1};
            EXPECT_EQ(mg_mqtt_client_subscribe(mg_mqtt_conn_client(conn_), &f, 1, nullptr, nullptr), MgMqttOk);
        });
        ASSERT_TRUE(zuvotest::wait_until([&] { return events_.subscribed.load() > 0; }, 30s, 5ms));
    }

    Events events_;
    // Members are destroyed in reverse order, so manager_ goes before cb_ and events_. Callbacks
    // that fire while the manager shuts down still find a live Events.
    MgMqttConnCallbacks cb_ = callbacks(&events_);
    Manager manager_;
    MgMqttConn* conn_ = nullptr;
};

TEST_F(MqttConn, PublishesAndReceivesThroughMosquittoFromTheManagerAndOtherThreads) {
    Broker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    const MgMqttConnOptions o = options(url, "kit-conn");
    manager_.run([&] { ASSERT_TRUE(mg_mqtt_conn_open(conn_, &o)); });
    ASSERT_TRUE(zuvotest::wait_until([&] { return events_.connects.load() == 1; }, 30s, 5ms)) << broker.log();
    // The test subscribes to the topic it publishes on, so every publish comes back as a message
    // to count.
    subscribe("kit/echo");

    // From the manager's thread, straight to the session.
    manager_.run([&] {
        // payload lives inside the lambda until the publish call has returned, which is as long as
        // B requires.
        const std::string payload = "from the manager";
        MgMqttPublishArgs a = {B("kit/echo"), B(payload), 1, false, nullptr};
        EXPECT_EQ(mg_mqtt_client_publish(mg_mqtt_conn_client(conn_), &a, nullptr), MgMqttOk);
    });
    // From other threads, through the hand-over, with properties that must survive the copy.
    constexpr int kThreads = 3;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for(int i = 0; i < kEach; i++) {
                const std::string payload = "thread " + std::to_string(t) + " #" + std::to_string(i);
                MgMqttProps props = {};
                mg_mqtt_prop_set(&props, MgMqttPropMessageExpiry);
                props.message_expiry = 60;
                // QoS cycles through 0, 1 and 2 via i % 3. Tags t * 1000 + i stay distinct because
                // i never reaches 1000.
                MgMqttPublishArgs a = {B("kit/echo"), B(payload), static_cast<uint8_t>(i % 3), false, &props};
                // A full hand-over is the caller's to handle: here, try again after the manager has run.
                const bool taken = zuvotest::wait_until(
                    [&] { return mg_mqtt_conn_post_publish(conn_, &a, static_cast<uintptr_t>(t * 1000 + i)); }, 30s,
                    1ms);
                // A post returns false while the hand-over is full, and the wait retries it, so
                // every post must eventually be taken.
                EXPECT_TRUE(taken);
            }
        });
    }
    for(std::thread& t : threads) t.join();
    const size_t expected = 1 + kThreads * kEach;
    ASSERT_TRUE(zuvotest::wait_until([&] { return events_.message_count() == expected; }, 60s, 5ms))
        << events_.message_count() << " of " << expected;
    // Exactly 60: the publish made directly on the manager's thread does not go through on_posted.
    EXPECT_EQ(events_.posted_ok.load(), kThreads * kEach);
    EXPECT_EQ(events_.posted_failed.load(), 0);
    {
        std::lock_guard<std::mutex> g(events_.lock);
        EXPECT_EQ(events_.tags.size(), static_cast<size_t>(kThreads * kEach));
        // Counting single payloads shows no message was delivered twice, including the last post
        // of the last thread.
        EXPECT_EQ(std::count(events_.messages.begin(), events_.messages.end(), "from the manager"), 1);
        EXPECT_EQ(std::count(events_.messages.begin(), events_.messages.end(), "thread 2 #19"), 1);
    }
    manager_.run([&] { mg_mqtt_conn_close(conn_); });
    ASSERT_TRUE(zuvotest::wait_until([&] { return events_.closes.load() == 1; }, 30s, 5ms));
    std::lock_guard<std::mutex> g(events_.lock);
    // The close was requested through mg_mqtt_conn_close, so its cause is ByClient.
    EXPECT_EQ(events_.cause, MgMqttCloseByClient);
}

TEST_F(MqttConn, HandOverIsBoundedAndWaitsForTheConnection) {
    Broker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    // Nothing connected yet: posts wait, up to the bound, and a payload above the byte bound is refused outright.
    const std::string big(MG_MQTT_POST_BYTES, 'x');
    // A payload of exactly MG_MQTT_POST_BYTES is refused outright, whatever the queue holds.
    MgMqttPublishArgs too_big = {B("kit/echo"), B(big), 0, false, nullptr};
    EXPECT_FALSE(mg_mqtt_conn_post_publish(conn_, &too_big, 0));
    // Fills the hand-over to MG_MQTT_POST_QUEUE entries with tags 0 to N-1. The next post, tag 99,
    // is then refused.
    for(uintptr_t i = 0; i < MG_MQTT_POST_QUEUE; i++) {
        const std::string payload = "queued " + std::to_string(i);
        MgMqttPublishArgs a = {B("kit/echo"), B(payload), 1, false, nullptr};
        EXPECT_TRUE(mg_mqtt_conn_post_publish(conn_, &a, i)) << i;
    }
    MgMqttPublishArgs more = {B("kit/echo"), B("one too many"), 1, false, nullptr};
    EXPECT_FALSE(mg_mqtt_conn_post_publish(conn_, &more, 99));
    // Properties a PUBLISH cannot carry are refused before anything is copied.
    MgMqttProps bad = {};
    mg_mqtt_prop_set(&bad, MgMqttPropSessionExpiry);
    MgMqttPublishArgs with_bad = {B("kit/echo"), B("x"), 0, false, &bad};
    EXPECT_FALSE(mg_mqtt_conn_post_publish(conn_, &with_bad, 0));
    // Nothing has been sent while unconnected, so no post has been reported yet.
    EXPECT_EQ(events_.posted_ok.load(), 0);

    // The subscription is posted too, and all of it goes out once the broker has accepted the session; the
    // client takes at most its in-flight limit at once, the rest follows the acknowledgements.
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    MgMqttConnOptions o = options(url, "kit-queue");
    // With at most 4 in flight, the queued QoS 1 publishes leave in batches released by PUBACKs.
    // done_ok still has to reach the full queue size.
    o.connect.max_inflight = 4;
    manager_.run([&] { ASSERT_TRUE(mg_mqtt_conn_open(conn_, &o)); });
    ASSERT_TRUE(zuvotest::wait_until([&] { return events_.posted_ok.load() == MG_MQTT_POST_QUEUE; }, 30s, 5ms))
        << events_.posted_ok.load();
    EXPECT_TRUE(zuvotest::wait_until([&] { return events_.done_ok.load() == MG_MQTT_POST_QUEUE; }, 30s, 5ms));
    EXPECT_EQ(events_.posted_failed.load(), 0);
}

// A TCP listener that accepts and then only reads, or answers CONNECT with an accepting CONNACK and then reads:
// a broker that stops answering.
class SilentBroker {
public:
    explicit SilentBroker(bool send_connack)
        : send_connack_(send_connack) {
        // sin_port stays zero, so the kernel picks a free loopback port, which getsockname reads
        // back into port_.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The serving thread is started last, after port_ is known.
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentBroker() {
        stop_ = true;
        // serve polls with a 20 ms timeout, so it sees stop_ soon and the join does not hang.
        thread_.join();
        close(fd_);
    }
    int port() const {
        return port_;
    }
    int pings() const {
        return pings_;
    }

private:
    // Serves a single client. It first waits on the listener, then only on the accepted socket,
    // appending everything received to in.
    void serve() {
        int client = -1;
        std::string in;
        while(!stop_) {
            pollfd p = {client >= 0 ? client : fd_, POLLIN, 0};
            if(poll(&p, 1, 20) <= 0) continue;
            if(client < 0) {
                client = accept(fd_, nullptr, nullptr);
                continue;
            }
            char buf[512];
            const ssize_t n = recv(client, buf, sizeof(buf), 0);
            // A peer close or a receive error ends serving. pings_ keeps its last count.
            if(n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            // Only the first byte of the accumulated input is inspected, and connacked_ makes the
            // CONNACK go out at most once.
            if(send_connack_ && !connacked_ && !in.empty() && static_cast<uint8_t>(in[0]) == 0x10) {
                const uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
                ::send(client, connack, sizeof(connack), MSG_NOSIGNAL);
                connacked_ = true;
            }
            // Counts occurrences in all input received so far, so the value is cumulative over the
            // connection.
            pings_ = static_cast<int>(count_of(in, std::string("\xC0\x00", 2)));
        }
        if(client >= 0) close(client);
    }

    bool send_connack_;
    bool connacked_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> pings_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(MqttConn, TimeOutsRunOnManagerTimers) {
    const struct {
        const char* what;
        bool connack;
        bool tls;
        MgMqttCloseCause cause;
        const char* error;
    } cases[] = {
        {"no CONNACK", false, false, MgMqttCloseConnectTimeout, ""},
        {"no TLS handshake", false, true, MgMqttCloseTransport, "connect timed out"},
        {"no PINGRESP", true, false, MgMqttClosePingTimeout, ""},
    };
    zuvotest::TempDir pki("/tmp/netkit_mqtt_pki_");
    ASSERT_TRUE(make_test_pki(pki.path().string()));
    const std::string ca = read_file(pki.path().string() + "/ca.crt");
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // conn_ is reused across cases, so the close counter starts again from zero for each one.
        events_.closes = 0;
        SilentBroker silent(c.connack);
        const std::string url = std::string(c.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(silent.port());
        mg_tls_opts tls = {};
        // The length counts the terminating zero of c_str().
        tls.ca = mg_str_n(ca.c_str(), ca.size() + 1);
        MgMqttConnOptions o = options(url, "kit-silent");
        o.tls = &tls;
        // With a 1 s keep-alive, one ping is due 1 s after CONNACK. Its 400 ms answer deadline
        // expires before a second ping would be due, which is why exactly one ping is expected.
        o.connect.keep_alive_s = 1;
        o.connect.ping_timeout_ms = 400;
        o.connect.connect_timeout_ms = 400;
        manager_.run([&] { ASSERT_TRUE(mg_mqtt_conn_open(conn_, &o)); });
        ASSERT_TRUE(zuvotest::wait_until([&] { return events_.closes.load() == 1; }, 30s, 5ms));
        {
            std::lock_guard<std::mutex> g(events_.lock);
            EXPECT_EQ(events_.cause, c.cause) << mg_mqtt_close_cause_text(events_.cause);
        }
        manager_.run([&] { EXPECT_STREQ(mg_mqtt_conn_error(conn_), c.error); });
        // The keep-alive ping went out on its timer before its answer was missed.
        if(c.cause == MgMqttClosePingTimeout) {
            EXPECT_EQ(silent.pings(), 1);
        }
        // Closed means closed: the session may open again.
        manager_.run([&] { EXPECT_EQ(mg_mqtt_conn_connection(conn_), nullptr); });
    }
}

TEST_F(MqttConn, KeepAlivePingsGoOutWhileIdle) {
    Broker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    MgMqttConnOptions o = options(url, "kit-ping");
    o.connect.keep_alive_s = 1;
    manager_.run([&] { ASSERT_TRUE(mg_mqtt_conn_open(conn_, &o)); });
    ASSERT_TRUE(zuvotest::wait_until([&] { return events_.connects.load() == 1; }, 30s, 5ms));
    // The real broker answers every ping, so at least two PINGREQs are logged with no close.
    EXPECT_TRUE(zuvotest::wait_until([&] { return count_of(broker.log(), "Received PINGREQ from kit-ping") >= 2; },
                                     30s, 50ms))
        << broker.log();
    EXPECT_EQ(events_.closes.load(), 0);
}

TEST(MqttConnTls, SessionOverTlsVerifiedAgainstTheTestCaAndRefusedForTheWrongName) {
    Broker broker(true);
    ASSERT_TRUE(broker.ready()) << broker.log();
    ASSERT_NE(broker.tls_port(), 0);
    const std::string ca = read_file(broker.dir() + "/ca.crt");
    const struct {
        const char* name;
        bool connects;
    } cases[] = {{"localhost", true}, {"elsewhere.test", false}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        MgMqttConnCallbacks cb = callbacks(&events);
        Manager manager;
        manager.start();
        MgMqttConn* conn = nullptr;
        manager.run([&] { conn = mg_mqtt_conn_alloc(manager.mgr(), &cb); });
        // Static and null-terminated, so the protocol list outlives the open that borrows it
        // through tls.
        static const char* const alpn[] = {"mqtt", nullptr};
        mg_tls_opts tls = {};
        tls.ca = mg_str_n(ca.c_str(), ca.size() + 1);
        tls.name = c.name;
        tls.alpn = alpn;
        const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port());
    MgMqttConnOptions o = options(url, "kit-tls");
        o.tls = &tls;
        manager.run([&] { ASSERT_TRUE(mg_mqtt_conn_open(conn, &o)); });
        if(c.connects) {
            ASSERT_TRUE(zuvotest::wait_until([&] { return events.connects.load() == 1; }, 30s, 5ms)) << broker.log();
            manager.run([&] {
                EXPECT_TRUE(mg_conn_is_tls(mg_mqtt_conn_connection(conn)));
                MgMqttTopicFilter f = {B("kit/tls"), 2};
                EXPECT_EQ(mg_mqtt_client_subscribe(mg_mqtt_conn_client(conn), &f, 1, nullptr, nullptr), MgMqttOk);
            });
            ASSERT_TRUE(zuvotest::wait_until([&] { return events.subscribed.load() == 1; }, 30s, 5ms));
            MgMqttPublishArgs a = {B("kit/tls"), B("sealed"), 2, false, nullptr};
            // Posted from the test thread through the hand-over. The QoS 2 message returns through
            // the session's own subscription.
            EXPECT_TRUE(mg_mqtt_conn_post_publish(conn, &a, 7));
            ASSERT_TRUE(zuvotest::wait_until([&] { return events.message_count() == 1; }, 30s, 5ms));
            EXPECT_EQ(events.messages[0], "sealed");
        } else {
            ASSERT_TRUE(zuvotest::wait_until([&] { return events.closes.load() == 1; }, 30s, 5ms));
            EXPECT_EQ(events.connects.load(), 0);
            EXPECT_EQ(events.cause, MgMqttCloseTransport);
            // The session's error text must mention TLS, which separates a refused certificate
            // from other transport failures.
            manager.run([&] { EXPECT_NE(std::string(mg_mqtt_conn_error(conn)).find("TLS"), std::string::npos); });
        }
        // Each case gets its own Events, callbacks and Manager, and the session is freed before
        // they go out of scope.
        manager.run([&] { mg_mqtt_conn_free(conn); });
    }
}

struct SntpOutcome {
    // status and result are plain fields written by on_done. The test reads them only after calls
    // has risen.
    std::atomic<int> calls{0};
    MgSntpStatus status = MgSntpWaiting;
    MgSntpResult result = {};
};

MgSntpRequestOptions sntp_options(SntpOutcome* out, uint32_t timeout_ms) {
    MgSntpRequestOptions o = {};
    o.timeout_ms = timeout_ms;
    // Supplies the wall clock in milliseconds since the Unix epoch, from which the exchange
    // derives its offset.
    o.unix_ms = [](void*) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    // on_done dereferences result for every status, Closed included, and copies it into the
    // outcome.
    o.on_done = [](MgSntpStatus status, const MgSntpResult* result, void* arg) {
        auto* out = static_cast<SntpOutcome*>(arg);
        out->status = status;
        out->result = *result;
        out->calls++;
    };
    o.arg = out;
    return o;
}

TEST(SntpThroughManager, ExchangesWithThePythonResponderEndOnceWithTheRightStatus) {
    const struct {
        const char* kind;
        MgSntpStatus status;
    } cases[] = {
        {"good", MgSntpOk}, {"kod-RATE", MgSntpKissRate}, {"origin", MgSntpTimeout}, {"short", MgSntpTimeout},
    };
    zuvotest::TempDir dir("/tmp/netkit_sntp_mgr_");
    const std::string root = dir.path().string();
    write_file(root + "/responder.py", kSntpResponder);
    Manager manager;
    manager.start();
    for(const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each case gets a fresh UDP port and its own responder process.
        const int port = free_port(SOCK_DGRAM);
        const std::string ready = root + "/" + c.kind + ".ready";
        Child responder({"/usr/bin/python3", root + "/responder.py", std::to_string(port), c.kind, ready},
                        root + "/" + c.kind + ".log");
        // The responder creates the ready file once it is serving. The request is sent only after
        // that, so a slow start cannot pass for a timeout.
        ASSERT_TRUE(zuvotest::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 30s, 5ms)) << responder.output();
        SntpOutcome out;
        const MgSntpRequestOptions o = sntp_options(&out, 1500);
        const std::string url = "udp://127.0.0.1:" + std::to_string(port);
        manager.run([&] { ASSERT_NE(mg_sntp_request(manager.mgr(), url.c_str(), &o), nullptr); });
        ASSERT_TRUE(zuvotest::wait_until([&] { return out.calls.load() > 0; }, 30s, 5ms));
        EXPECT_EQ(out.status, c.status) << mg_sntp_status_text(out.status);
        if(c.status == MgSntpOk) {
            // The "good" responder is expected to yield an offset of about 5000 ms, give or take
            // 1000.
            EXPECT_NEAR(static_cast<double>(out.result.offset_ms), 5000.0, 1000.0);
        }
        if(c.status == MgSntpKissRate) {
            EXPECT_STREQ(out.result.kiss_code, "RATE");
        }
        // The exchange's connection is gone with it, and no second call follows.
        EXPECT_TRUE(zuvotest::wait_until([&] {
            // The connection count is read on the manager's thread. It must drop to zero once the
            // exchange has reported.
            size_t n = 0;
            manager.run([&] { n = mg_mgr_conn_count(manager.mgr()); });
            return n == 0;
        }, 30s, 5ms));
        // After the connection is gone, the outcome has still been reported only once.
        EXPECT_EQ(out.calls.load(), 1);
    }
}

// No manager thread is involved here. The test polls and frees mgr itself, so both callbacks run
// on the test thread.
TEST(SntpThroughManager, CancelAndManagerEndAnswerOnceWithClosed) {
    install_hooks();
    mg_mgr* mgr = mg_mgr_alloc();
    const int port = free_port(SOCK_DGRAM); // nobody answers there
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    SntpOutcome cancelled, freed;
    // A 60 s timeout cannot expire during the test, so only the cancel and the free can end these
    // requests.
    const MgSntpRequestOptions a = sntp_options(&cancelled, 60000);
    const MgSntpRequestOptions b = sntp_options(&freed, 60000);
    mg_connection* c = mg_sntp_request(mgr, url.c_str(), &a);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(mg_sntp_request(mgr, url.c_str(), &b), nullptr);
    mg_sntp_cancel(c);
    // One poll delivers the cancelled request's Closed, and the other request stays pending.
    mg_mgr_poll(mgr, 0);
    EXPECT_EQ(cancelled.calls.load(), 1);
    EXPECT_EQ(cancelled.status, MgSntpClosed);
    EXPECT_EQ(freed.calls.load(), 0);
    // Freeing the manager ends the pending request with Closed, and the cancelled one is not
    // called a second time.
    mg_mgr_free(mgr);
    EXPECT_EQ(freed.calls.load(), 1);
    EXPECT_EQ(freed.status, MgSntpClosed);
    EXPECT_EQ(cancelled.calls.load(), 1);
}

} // namespace
