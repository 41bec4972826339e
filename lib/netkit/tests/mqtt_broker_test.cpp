// The MQTT 5 client against mosquitto 2 on loopback, plain and over TLS: QoS 0, 1 and 2 both ways checked with
// mosquitto_sub, mosquitto_pub and paho, MQTT 5 properties end to end, session resumption and ping.
#include <gtest/gtest.h>

#include <netkit/mqtt.h>

#include "netkit_peers.h"
#include "netkit_tls_link.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace netkittest;

// The length comes from strlen, so the terminator is left out and text cannot carry an embedded
// zero byte.
MgMqttBytes B(const char* text) {
    return mg_mqtt_bytes(text, std::strlen(text));
}

// Builds the string from buf and len rather than stopping at a zero byte, so binary payloads keep
// every byte.
std::string S(MgMqttBytes b) {
    return std::string(reinterpret_cast<const char*>(b.buf), b.len);
}

// Lowercase, two digits per byte, high nibble first: the bytes 0x00 0xFF give "00ff", the same
// form paho's hex() prints.
std::string hex(MgMqttBytes b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(size_t i = 0; i < b.len; i++) {
        out += digits[b.buf[i] >> 4];
        out += digits[b.buf[i] & 15];
    }
    return out;
}

// Debian's interpreter, which has Debian's paho.
constexpr const char* kPython = "/usr/bin/python3";

// Subscribes to argv[2] with QoS 2, writes argv[4].ready once subscribed, then one line per message until
// argv[3] messages have come: topic, QoS, payload and properties.
constexpr const char* kPahoSubscriber = R"(
import sys, paho.mqtt.client as mqtt
port, topic, count, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
lines = []
def on_connect(c, u, f, rc, props=None): c.subscribe(topic, qos=2)
def on_subscribe(c, u, mid, rcs, props=None): open(out + '.ready', 'w').close()
def on_message(c, u, m):
    p = m.properties
    line = 'topic=%s qos=%d payload=%s' % (m.topic, m.qos, m.payload.hex())
    if hasattr(p, 'ResponseTopic'): line += ' response=' + p.ResponseTopic
    if hasattr(p, 'CorrelationData'): line += ' correlation=' + p.CorrelationData.hex()
    if hasattr(p, 'MessageExpiryInterval'): line += ' expiry=%d' % p.MessageExpiryInterval
    if hasattr(p, 'ContentType'): line += ' type=' + p.ContentType
    if hasattr(p, 'PayloadFormatIndicator'): line += ' format=%d' % p.PayloadFormatIndicator
    if hasattr(p, 'UserProperty'): line += ' user=' + ','.join('%s:%s' % kv for kv in p.UserProperty)
    lines.append(line)
    if len(lines) >= count:
        open(out, 'w').write('\n'.join(lines) + '\n')
        c.disconnect()
c = mqtt.Client(client_id='paho-sub', protocol=mqtt.MQTTv5)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
c.connect('127.0.0.1', port)
c.loop_forever()
)";

// Publishes one QoS 2 message with properties to argv[2] and waits until the broker has it.
constexpr const char* kPahoPublisher = R"(
import sys, paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
port, topic = int(sys.argv[1]), sys.argv[2]
c = mqtt.Client(client_id='paho-pub', protocol=mqtt.MQTTv5)
c.connect('127.0.0.1', port)
c.loop_start()
p = Properties(PacketTypes.PUBLISH)
p.ResponseTopic = 'reply/to/me'
p.CorrelationData = bytes([0, 1, 0xFF, 0x80, 0])
p.MessageExpiryInterval = 120
p.ContentType = 'text/plain'
p.UserProperty = [('origin', 'paho')]
info = c.publish(topic, b'from paho', qos=2, properties=p)
info.wait_for_publish(30)
c.disconnect()
c.loop_stop()
sys.exit(0 if info.is_published() else 1)
)";

// One delivered message flattened into strings so a test can compare fields with EXPECT_EQ;
// has_expiry tells an absent expiry from a zero one.
struct Got {
    std::string topic;
    std::string payload;
    uint8_t qos;
    std::string response_topic;
    std::string correlation;
    bool has_expiry;
    uint32_t expiry;
    std::string content_type;
    std::string user;
};

// A client with a record of what its callbacks said.
class MqttBroker : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here stops the test before its body runs, with the broker log attached
        // to the message.
        if(!broker.ready()) GTEST_FAIL() << "mosquitto did not start:\n" << broker.log();
        MgMqttCallbacks cb = {};
        cb.context = this;
        // The counter, not the reason, marks a new CONNACK, so a second connect in the same test
        // can wait for its own answer even when the reason is the same.
        cb.on_connect = [](MgMqttClient*, const MgMqttPacket* connack, void* ctx) {
            auto* self = static_cast<MqttBroker*>(ctx);
            self->connack_reason = connack->reason;
            self->session_present = connack->session_present;
            self->connacks++;
        };
        cb.on_message = [](MgMqttClient*, const MgMqttMessage* m, void* ctx) {
            // Each optional string starts empty and is filled only when its property flag is set,
            // so an absent property compares equal to "".
            Got g = {S(m->topic), S(m->payload), m->qos, "", "", false, 0, "", ""};
            const MgMqttProps* p = m->props;
            if(mg_mqtt_prop_has(p, MgMqttPropResponseTopic)) g.response_topic = S(p->response_topic);
            if(mg_mqtt_prop_has(p, MgMqttPropCorrelationData)) g.correlation = hex(p->correlation_data);
            g.has_expiry = mg_mqtt_prop_has(p, MgMqttPropMessageExpiry);
            // Copied whether or not the property is present; has_expiry says whether the value
            // means anything.
            g.expiry = p->message_expiry;
            if(mg_mqtt_prop_has(p, MgMqttPropContentType)) g.content_type = S(p->content_type);
            // Pairs are joined with no separator between them, so with the single pair the tests
            // send this reads name:value.
            for(uint8_t i = 0; i < p->user_count; i++) g.user += S(p->user[i].name) + ":" + S(p->user[i].value);
            static_cast<MqttBroker*>(ctx)->got.push_back(g);
        };
        // Reason codes are kept in completion order; QoS 0 publications add nothing here.
        cb.on_publish_done = [](MgMqttClient*, uint16_t, uint8_t reason, void* ctx) {
            static_cast<MqttBroker*>(ctx)->done.push_back(reason);
        };
        cb.on_subscribe = [](MgMqttClient*, uint16_t, const uint8_t* reasons, size_t count, void* ctx) {
            // assign replaces the previous SUBACK rather than appending, and subscribe() clears it
            // first so its wait sees only the new answer.
            static_cast<MqttBroker*>(ctx)->suback.assign(reasons, reasons + count);
        };
        cb.on_close = [](MgMqttClient*, MgMqttCloseCause cause, uint8_t, void* ctx) {
            static_cast<MqttBroker*>(ctx)->closes.push_back(cause);
        };
        client = mg_mqtt_client_alloc(&cb);
        // Tests may change options after SetUp; they take effect at the next connect().
        options.client_id = B("kit-client");
        options.clean_start = true;
    }
    void TearDown() override {
        mg_mqtt_client_free(client);
    }

    // Connects over link and waits for CONNACK.
    void connect(Link& link) {
        // Counting CONNACKs rather than reading the state lets the wait tell this connection's
        // CONNACK from one left over from an earlier connect.
        const int before = connacks;
        MgMqttTransport t = link.transport();
        ASSERT_EQ(mg_mqtt_client_connect(client, &t, &options, now_ms()), MgMqttOk);
        ASSERT_TRUE(link.pump_until(client, [&] { return connacks > before; })) << broker.log();
        // The reason starts as 0xFF in the fixture, so this passes only once a CONNACK has really
        // set it to 0.
        ASSERT_EQ(connack_reason, 0);
        ASSERT_EQ(mg_mqtt_client_state(client), MgMqttStateConnected);
    }
    void subscribe(Link& link, const char* filter, uint8_t qos) {
        suback.clear();
        const MgMqttTopicFilter f = {B(filter), qos};
        ASSERT_EQ(mg_mqtt_client_subscribe(client, &f, 1, nullptr, nullptr), MgMqttOk);
        ASSERT_TRUE(link.pump_until(client, [&] { return !suback.empty(); }));
        // The granted QoS must equal the one asked for, so a broker that grants less fails the
        // test here.
        ASSERT_EQ(suback, std::vector<uint8_t>{qos});
    }
    // Keeps the client going while waiting for the broker to log text.
    bool pump_until_log(Link& link, const std::string& text) {
        // Unlike wait_in_log, this keeps pumping the client, which matters when the awaited line
        // needs an answer from the client, such as PUBCOMP after PUBREL.
        return link.pump_until(client, [&] { return broker.log().find(text) != std::string::npos; });
    }
    bool wait_in_log(const std::string& text) {
        // Polls the log every 20 ms for up to 30 s without touching the client; used where no
        // client link needs servicing.
        return zuvotest::wait_until([&] { return broker.log().find(text) != std::string::npos; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(20));
    }
    std::string path(const char* name) const {
        return broker.dir() + "/" + name;
    }

    // A member, so gtest's fresh fixture per test gives each test its own Broker object.
    Broker broker;
    MgMqttClient* client = nullptr;
    MgMqttConnectOptions options = {};
    int connacks = 0;
    uint8_t connack_reason = 0xFF;
    bool session_present = false;
    std::vector<Got> got;
    std::vector<uint8_t> done;
    std::vector<uint8_t> suback;
    std::vector<MgMqttCloseCause> closes;
};

TEST_F(MqttBroker, EmptyClientIdGetsAnAssignedIdentifier) {
    TcpLink link(broker.port());
    ASSERT_TRUE(link.ok());
    options.client_id = B("");
    connect(link);
    const std::string assigned = S(mg_mqtt_client_assigned_id(client));
    EXPECT_FALSE(assigned.empty());
    EXPECT_NE(broker.log().find(assigned), std::string::npos);
}

TEST_F(MqttBroker, PublishesAtEveryQosToMosquittoSub) {
    // -C 3 makes mosquitto_sub exit after three messages, and -F prints QoS, topic and payload,
    // one line each.
    Child sub({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
               "kit-sub", "-t", "kit/out", "-q", "2", "-C", "3", "-F", "%q %t %p"},
              path("sub.log"));
    // Publishing before the subscription exists would lose the messages, so the test waits for the
    // broker to confirm the SUBACK.
    ASSERT_TRUE(wait_in_log("Sending SUBACK to kit-sub")) << broker.log();
    TcpLink link(broker.port());
    connect(link);
    // All three go out without waiting in between, so QoS 1 and 2 are in flight together.
    for(uint8_t qos = 0; qos <= 2; qos++) {
        const std::string payload = "m" + std::to_string(qos);
        MgMqttPublishArgs a = {B("kit/out"), B(payload.c_str()), qos, false, nullptr};
        ASSERT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttOk);
    }
    // Two completions, not three: the QoS 0 publish reports none, while QoS 1 and QoS 2 each
    // report reason 0.
    ASSERT_TRUE(link.pump_until(client, [&] { return done.size() == 2; }));
    EXPECT_EQ(done, (std::vector<uint8_t>{0, 0}));
    ASSERT_TRUE(sub.wait_end(std::chrono::seconds(30))) << sub.output();
    EXPECT_EQ(sub.output(), "0 kit/out m0\n1 kit/out m1\n2 kit/out m2\n");
}

TEST_F(MqttBroker, ReceivesEveryQosFromMosquittoPub) {
    TcpLink link(broker.port());
    connect(link);
    subscribe(link, "kit/in", 2);
    // Each mosquitto_pub run finishes before the wait, and got grows by one per run, so after QoS
    // q it holds q + 1 messages.
    for(int qos = 0; qos <= 2; qos++) {
        const std::string payload = "p" + std::to_string(qos);
        ASSERT_EQ(run({"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                       std::to_string(qos), "-t", "kit/in", "-m", payload},
                      path("pub.log")),
                  0);
        ASSERT_TRUE(link.pump_until(client, [&] { return got.size() == static_cast<size_t>(qos + 1); }));
        EXPECT_EQ(got.back().payload, payload);
        EXPECT_EQ(got.back().qos, qos);
    }
    // The broker completed the QoS 2 exchange with us (PUBREL answered with PUBCOMP).
    EXPECT_TRUE(pump_until_log(link, "Received PUBCOMP from kit-client")) << broker.log();
}

TEST_F(MqttBroker, PahoQos2MessageArrivesOnceWithItsProperties) {
    TcpLink link(broker.port());
    connect(link);
    subscribe(link, "kit/props", 2);
    write_file(path("pub.py"), kPahoPublisher);
    std::string output;
    // The script exits 1 when the broker has not confirmed the message within 30 s, so a non-zero
    // status means the publish never completed.
    ASSERT_EQ(run({kPython, path("pub.py"), std::to_string(broker.port()), "kit/props"}, path("pub.log"), &output), 0)
        << output;
    ASSERT_TRUE(link.pump_until(client, [&] { return !got.empty(); }));
    // Pumping until the broker has our PUBCOMP gives a repeated delivery time to show up before
    // the size check.
    ASSERT_TRUE(pump_until_log(link, "Received PUBCOMP from kit-client")) << broker.log();
    ASSERT_EQ(got.size(), 1u);
    const Got& g = got[0];
    EXPECT_EQ(g.qos, 2);
    EXPECT_EQ(g.payload, "from paho");
    EXPECT_EQ(g.response_topic, "reply/to/me");
    // The five correlation bytes sent by paho, two hex digits each.
    EXPECT_EQ(g.correlation, "0001ff8000");
    ASSERT_TRUE(g.has_expiry);
    // The broker forwards the remaining lifetime, which may be below the 120 s paho sent, so only
    // the range is checked.
    EXPECT_GT(g.expiry, 0u);
    EXPECT_LE(g.expiry, 120u);
    EXPECT_EQ(g.content_type, "text/plain");
    EXPECT_EQ(g.user, "origin:paho");
}

TEST_F(MqttBroker, ClientPropertiesReachPaho) {
    write_file(path("sub.py"), kPahoSubscriber);
    Child sub({kPython, path("sub.py"), std::to_string(broker.port()), "kit/reply", "1", path("sub.out")},
              path("sub.log"));
    // The subscriber creates the .ready file once its subscription is acknowledged; publishing
    // before that would lose the message.
    ASSERT_TRUE(zuvotest::wait_until([&] { return access(path("sub.out.ready").c_str(), F_OK) == 0; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << sub.output();
    TcpLink link(broker.port());
    connect(link);
    const uint8_t correlation[] = {0x00, 0xFF, 0x7F, 0x00};
    // Each optional field is paired with mg_mqtt_prop_set so it is sent; user properties go by
    // user_count instead.
    MgMqttProps props = {};
    mg_mqtt_prop_set(&props, MgMqttPropResponseTopic);
    props.response_topic = B("sessions/s1/up/v1/answer");
    mg_mqtt_prop_set(&props, MgMqttPropCorrelationData);
    props.correlation_data = mg_mqtt_bytes(correlation, sizeof(correlation));
    mg_mqtt_prop_set(&props, MgMqttPropMessageExpiry);
    props.message_expiry = 300;
    mg_mqtt_prop_set(&props, MgMqttPropContentType);
    props.content_type = B("application/json");
    mg_mqtt_prop_set(&props, MgMqttPropPayloadFormat);
    props.payload_format = 1;
    props.user[0] = {B("k"), B("v")};
    props.user_count = 1;
    // QoS 2, so done fills only after the full PUBREC, PUBREL, PUBCOMP exchange.
    MgMqttPublishArgs a = {B("kit/reply"), B("{}"), 2, false, &props};
    ASSERT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttOk);
    ASSERT_TRUE(link.pump_until(client, [&] { return !done.empty(); }));
    EXPECT_EQ(done[0], 0);
    ASSERT_TRUE(sub.wait_end(std::chrono::seconds(30))) << sub.output();
    // The subscriber writes sub.out only after its count of messages has arrived, and then
    // disconnects, so the file is complete once the process has ended.
    const std::string line = read_file(path("sub.out"));
    // 7b7d is the hex form of the two payload bytes "{}".
    EXPECT_NE(line.find("topic=kit/reply qos=2 payload=7b7d"), std::string::npos) << line;
    EXPECT_NE(line.find(" response=sessions/s1/up/v1/answer"), std::string::npos) << line;
    EXPECT_NE(line.find(" correlation=00ff7f00"), std::string::npos) << line;
    EXPECT_NE(line.find(" type=application/json"), std::string::npos) << line;
    EXPECT_NE(line.find(" format=1"), std::string::npos) << line;
    EXPECT_NE(line.find(" user=k:v"), std::string::npos) << line;
    // Only presence is checked, as the broker may lower the expiry before forwarding.
    EXPECT_NE(line.find(" expiry="), std::string::npos) << line;
}

TEST_F(MqttBroker, ResumedSessionDeliversWhatArrivedWhileAway) {
    // Without clean start and with a session expiry, the broker keeps the subscription and queues
    // QoS 2 messages after the client leaves.
    options.clean_start = false;
    options.session_expiry_s = 300;
    {
        TcpLink link(broker.port());
        connect(link);
        subscribe(link, "kit/later", 2);
        // The link is closed at the end of this scope, after the DISCONNECT has been handed to it.
        ASSERT_EQ(mg_mqtt_client_disconnect(client, 0), MgMqttOk);
    }
    // Publishing only after the broker logged the DISCONNECT makes sure the message arrives while
    // the client is away.
    ASSERT_TRUE(wait_in_log("Received DISCONNECT from kit-client"));
    ASSERT_EQ(run({"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "2",
                   "-t", "kit/later", "-m", "kept for you"},
                  path("pub.log")),
              0);
    TcpLink link(broker.port());
    connect(link);
    // Set by the CONNACK of the second connection, so this checks that the broker resumed the
    // session.
    EXPECT_TRUE(session_present);
    ASSERT_TRUE(link.pump_until(client, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].payload, "kept for you");
    EXPECT_EQ(got[0].qos, 2);
}

TEST_F(MqttBroker, PingIsAnswered) {
    TcpLink link(broker.port());
    connect(link);
    ASSERT_EQ(mg_mqtt_client_ping(client, now_ms()), MgMqttOk);
    // Stays true from the PINGREQ until the PINGRESP arrives, which is the condition the next wait
    // uses.
    EXPECT_TRUE(mg_mqtt_client_ping_pending(client));
    ASSERT_TRUE(link.pump_until(client, [&] { return !mg_mqtt_client_ping_pending(client); }));
    // No close means the ping was answered rather than timed out.
    EXPECT_TRUE(closes.empty());
}

TEST(MqttBrokerTls, ClientWorksOverTlsVerifiedAgainstTheTestCa) {
    Broker broker(true);
    ASSERT_TRUE(broker.ready()) << broker.log();
    // A zero TLS port means the TLS listener did not come up; the OpenSSL log then shows why.
    ASSERT_NE(broker.tls_port(), 0) << read_file(broker.dir() + "/openssl.log");
    // The server certificate is checked against the test CA and the name localhost.
    TlsLink link(broker.tls_port(), broker.dir() + "/ca.crt", "localhost");
    ASSERT_EQ(link.handshake_result(), 0);
    struct State {
        int connacks = 0;
        std::vector<std::string> payloads;
    } state;
    MgMqttCallbacks cb = {};
    cb.context = &state;
    cb.on_connect = [](MgMqttClient*, const MgMqttPacket*, void* ctx) { static_cast<State*>(ctx)->connacks++; };
    cb.on_message = [](MgMqttClient*, const MgMqttMessage* m, void* ctx) {
        static_cast<State*>(ctx)->payloads.push_back(S(m->payload));
    };
    MgMqttClient* client = mg_mqtt_client_alloc(&cb);
    MgMqttConnectOptions options = {};
    options.client_id = B("kit-tls");
    options.clean_start = true;
    MgMqttTransport t = link.transport();
    ASSERT_EQ(mg_mqtt_client_connect(client, &t, &options, now_ms()), MgMqttOk);
    // EXPECT instead of ASSERT keeps the test going to mg_mqtt_client_free at the end even when a
    // step fails.
    EXPECT_TRUE(link.pump_until(client, [&] { return state.connacks == 1; }));
    const MgMqttTopicFilter f = {B("kit/tls"), 1};
    EXPECT_EQ(mg_mqtt_client_subscribe(client, &f, 1, nullptr, nullptr), MgMqttOk);
    // Our own message comes back to us through the broker.
    EXPECT_TRUE(link.pump_until(client, [&] { return broker.log().find("Sending SUBACK to kit-tls") != std::string::npos; }));
    // Published on the subscribed topic, so the broker sends it back to this same client.
    MgMqttPublishArgs a = {B("kit/tls"), B("over tls"), 1, false, nullptr};
    EXPECT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttOk);
    EXPECT_TRUE(link.pump_until(client, [&] { return !state.payloads.empty(); }));
    EXPECT_EQ(state.payloads, std::vector<std::string>{"over tls"});
    mg_mqtt_client_free(client);
}

} // namespace
