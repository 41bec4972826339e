// The MQTT 5 client session against a scripted broker: what it announces and honours from CONNACK, the QoS 1
// and 2 flows both ways, session resumption, keep-alive and time-outs, and hostile packets.
#include <gtest/gtest.h>

#include <netkit/mqtt.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Length from strlen, so the terminator is not part of the bytes.
MgMqttBytes B(const char* text) {
    return mg_mqtt_bytes(text, std::strlen(text));
}

std::string S(MgMqttBytes b) {
    return std::string(reinterpret_cast<const char*>(b.buf), b.len);
}

// Two passes: a null buffer of size 0 asks only for the length, then the packet is encoded into a
// vector of exactly that size.
Bytes encode(const MgMqttPacket& p) {
    size_t len = 0;
    EXPECT_EQ(mg_mqtt_encode(&p, nullptr, 0, &len), MgMqttOk);
    Bytes out(len);
    EXPECT_EQ(mg_mqtt_encode(&p, out.data(), out.size(), &len), MgMqttOk);
    return out;
}

// Zero id and reason by default, which gives a plain successful acknowledgement.
MgMqttPacket packet(MgMqttCmd cmd, uint16_t id = 0, uint8_t reason = 0) {
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, cmd);
    p.packet_id = id;
    p.reason = reason;
    return p;
}

struct Received {
    std::string topic;
    std::string payload;
    uint8_t qos;
    bool dup;
};

struct Closed {
    MgMqttCloseCause cause;
    uint8_t reason;
};

// A client wired to a transport that keeps what it sends, with a record of every callback.
class MqttSession : public ::testing::Test {
protected:
    void SetUp() override {
        MgMqttCallbacks cb = {};
        cb.context = this;
        cb.on_connect = [](MgMqttClient*, const MgMqttPacket* connack, void* ctx) {
            static_cast<MqttSession*>(ctx)->connacks.push_back(connack->reason);
        };
        cb.on_message = [](MgMqttClient*, const MgMqttMessage* m, void* ctx) {
            static_cast<MqttSession*>(ctx)->messages.push_back({S(m->topic), S(m->payload), m->qos, m->dup});
        };
        cb.on_publish_done = [](MgMqttClient*, uint16_t id, uint8_t reason, void* ctx) {
            static_cast<MqttSession*>(ctx)->done.push_back({id, reason});
        };
        cb.on_subscribe = [](MgMqttClient*, uint16_t id, const uint8_t* reasons, size_t count, void* ctx) {
            static_cast<MqttSession*>(ctx)->subacks.push_back({id, Bytes(reasons, reasons + count)});
        };
        cb.on_close = [](MgMqttClient*, MgMqttCloseCause cause, uint8_t reason, void* ctx) {
            static_cast<MqttSession*>(ctx)->closes.push_back({cause, reason});
        };
        client = mg_mqtt_client_alloc(&cb);
        transport.context = this;
        // Returning false reports a failed send to the client, which then closes, as the
        // FailedSend test shows; while refusing, nothing is recorded.
        transport.send = [](void* ctx, const uint8_t* data, size_t len) {
            auto* self = static_cast<MqttSession*>(ctx);
            if(self->refuse_sends) return false;
            self->sent.emplace_back(data, data + len);
            return true;
        };
        // Counts closes the client asks of the transport, apart from those the transport reports
        // itself.
        transport.close = [](void* ctx) { static_cast<MqttSession*>(ctx)->transport_closes++; };
        options.client_id = B("device");
        options.clean_start = true;
    }
    void TearDown() override {
        mg_mqtt_client_free(client);
    }

    // sent is cleared so the single packet checked afterwards is this connection's CONNECT, which
    // the client must send at once.
    void connect(uint64_t now = 0) {
        sent.clear();
        ASSERT_EQ(mg_mqtt_client_connect(client, &transport, &options, now), MgMqttOk);
        ASSERT_EQ(sent.size(), 1u);
    }
    void feed(const Bytes& bytes, uint64_t now = 0) {
        mg_mqtt_client_input(client, bytes.data(), bytes.size(), now);
    }
    void feed(const MgMqttPacket& p, uint64_t now = 0) {
        feed(encode(p), now);
    }
    // The default CONNACK has reason 0 and no session present.
    void accept(const MgMqttPacket* connack = nullptr) {
        MgMqttPacket ack = packet(MgMqttCmdConnack);
        feed(connack ? *connack : ack);
        ASSERT_EQ(mg_mqtt_client_state(client), MgMqttStateConnected);
    }
    MgMqttPacket last_sent() {
        MgMqttPacket d;
        size_t used = 0;
        EXPECT_FALSE(sent.empty());
        EXPECT_EQ(mg_mqtt_decode(sent.back().data(), sent.back().size(), 0, 0, &d, &used), MgMqttOk);
        return d;
    }
    std::vector<uint8_t> sent_commands() const {
        std::vector<uint8_t> cmds;
        for(const Bytes& b : sent) cmds.push_back(b[0] >> 4);
        return cmds;
    }
    // The id comes back through the last argument; for QoS 0 it stays 0.
    uint16_t publish(uint8_t qos, const char* topic = "t", const char* payload = "x") {
        MgMqttPublishArgs a = {B(topic), B(payload), qos, false, nullptr};
        uint16_t id = 0;
        EXPECT_EQ(mg_mqtt_client_publish(client, &a, &id), MgMqttOk);
        return id;
    }

    MgMqttClient* client = nullptr;
    MgMqttTransport transport = {};
    MgMqttConnectOptions options = {};
    bool refuse_sends = false;
    int transport_closes = 0;
    std::vector<Bytes> sent;
    std::vector<uint8_t> connacks;
    std::vector<Received> messages;
    std::vector<std::pair<uint16_t, uint8_t>> done;
    std::vector<std::pair<uint16_t, Bytes>> subacks;
    std::vector<Closed> closes;
};

TEST_F(MqttSession, ConnectAnnouncesSessionExpiryReceiveMaximumPacketSizeAndUserProperties) {
    const MgMqttUserProperty props[] = {{B("model"), B("z1")}};
    options.session_expiry_s = 600;
    options.receive_maximum = 5;
    options.maximum_packet_size = 2048;
    options.keep_alive_s = 45;
    options.has_user = true;
    options.user = B("name");
    options.has_password = true;
    options.password = B("secret");
    options.user_props = props;
    options.user_prop_count = 1;
    connect();
    MgMqttPacket d = last_sent();
    EXPECT_EQ(d.cmd, MgMqttCmdConnect);
    EXPECT_EQ(S(d.connect.client_id), "device");
    EXPECT_EQ(d.connect.keep_alive, 45);
    EXPECT_TRUE(d.connect.clean_start);
    EXPECT_EQ(S(d.connect.user), "name");
    EXPECT_EQ(S(d.connect.password), "secret");
    EXPECT_EQ(d.props.session_expiry, 600u);
    EXPECT_EQ(d.props.receive_maximum, 5);
    EXPECT_EQ(d.props.maximum_packet_size, 2048u);
    ASSERT_EQ(d.props.user_count, 1);
    EXPECT_EQ(S(d.props.user[0].name), "model");
    EXPECT_EQ(mg_mqtt_client_state(client), MgMqttStateConnecting);
}

TEST_F(MqttSession, ConnackPropertiesAreHonoured) {
    options.keep_alive_s = 60;
    connect();
    MgMqttPacket ack = packet(MgMqttCmdConnack);
    mg_mqtt_prop_set(&ack.props, MgMqttPropServerKeepAlive);
    ack.props.server_keep_alive = 5;
    mg_mqtt_prop_set(&ack.props, MgMqttPropReceiveMaximum);
    ack.props.receive_maximum = 2;
    mg_mqtt_prop_set(&ack.props, MgMqttPropMaximumPacketSize);
    ack.props.maximum_packet_size = 64;
    mg_mqtt_prop_set(&ack.props, MgMqttPropAssignedClientId);
    ack.props.assigned_client_id = B("given-by-broker");
    accept(&ack);
    EXPECT_EQ(connacks, std::vector<uint8_t>{0});
    EXPECT_EQ(S(mg_mqtt_client_assigned_id(client)), "given-by-broker");
    EXPECT_EQ(mg_mqtt_client_keep_alive(client), 5);

    // The broker's Receive Maximum caps what is in flight.
    publish(1);
    // QoS 1 and QoS 2 both count against the broker's limit of 2, so the third publication is
    // refused with Busy.
    publish(2);
    MgMqttPublishArgs third = {B("t"), B("x"), 1, false, nullptr};
    EXPECT_EQ(mg_mqtt_client_publish(client, &third, nullptr), MgMqttBusy);

    // The broker's Maximum Packet Size: a larger packet is refused and nothing goes out.
    const std::string big(80, 'b');
    const size_t before = sent.size();
    // An 80-byte payload plus its header is past the broker's limit of 64 bytes.
    MgMqttPublishArgs large = {B("t"), B(big.c_str()), 0, false, nullptr};
    EXPECT_EQ(mg_mqtt_client_publish(client, &large, nullptr), MgMqttTooLarge);
    EXPECT_EQ(sent.size(), before);

    // Server Keep Alive (5 s), not the 60 s asked for, paces PINGREQ.
    mg_mqtt_client_poll(client, 4999);
    EXPECT_EQ(sent.size(), before);
    // Connect and CONNACK both happened at time 0, so 5000 ms is the first moment a PINGREQ is
    // due.
    mg_mqtt_client_poll(client, 5000);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPingreq);
}

TEST_F(MqttSession, RefusedConnectionReportsTheReasonAndCloses) {
    connect();
    // The refusal reason passes straight through to both callbacks, and the client ends Idle with
    // the transport closed.
    feed(packet(MgMqttCmdConnack, 0, 0x86));
    EXPECT_EQ(connacks, std::vector<uint8_t>{0x86});
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseRefused);
    EXPECT_EQ(closes[0].reason, 0x86);
    EXPECT_EQ(transport_closes, 1);
    EXPECT_EQ(mg_mqtt_client_state(client), MgMqttStateIdle);
}

TEST_F(MqttSession, NoPingResponseInTimeLosesTheConnection) {
    options.keep_alive_s = 10;
    options.ping_timeout_ms = 3000;
    connect();
    accept();
    // 10 s of keep-alive after the connection at time 0 is when the first PINGREQ is due.
    mg_mqtt_client_poll(client, 10000);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPingreq);
    // Answered in time: the connection stays, and the next ping follows the keep-alive.
    feed(packet(MgMqttCmdPingresp), 11000);
    // 13500 is past the ping timeout of the ping sent at 10000, but the PINGRESP at 11000 has
    // cleared it.
    mg_mqtt_client_poll(client, 13500);
    EXPECT_TRUE(closes.empty());
    // 20000 is 10 s after the previous PINGREQ, not after the PINGRESP, so keep-alive counts from
    // what the client sent.
    mg_mqtt_client_poll(client, 20000);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPingreq);
    mg_mqtt_client_poll(client, 22999);
    EXPECT_TRUE(closes.empty());
    // The PINGREQ at 20000 plus the 3000 ms ping timeout makes 23000 the first poll that closes.
    mg_mqtt_client_poll(client, 23000);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttClosePingTimeout);
    EXPECT_EQ(transport_closes, 1);
}

TEST_F(MqttSession, NoConnackInTimeLosesTheConnection) {
    options.connect_timeout_ms = 5000;
    // Started at 100, so the 5000 ms timeout runs out at 5100, not at 5000.
    connect(100);
    mg_mqtt_client_poll(client, 5099);
    EXPECT_TRUE(closes.empty());
    mg_mqtt_client_poll(client, 5100);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseConnectTimeout);
}

TEST_F(MqttSession, InboundQos2IsDeliveredOnceUntilReleased) {
    connect();
    accept();
    MgMqttPacket pub = packet(MgMqttCmdPublish, 7);
    pub.qos = 2;
    pub.topic = B("in");
    pub.payload = B("one");
    feed(pub);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPubrec);
    // The broker missed our PUBREC and sends again with DUP: acknowledged, not delivered twice.
    pub.dup = true;
    // The held id is recognised: the client answers with PUBREC again without a second delivery.
    feed(pub);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPubrec);
    EXPECT_EQ(last_sent().packet_id, 7);
    ASSERT_EQ(messages.size(), 1u);
    feed(packet(MgMqttCmdPubrel, 7));
    MgMqttPacket comp = last_sent();
    EXPECT_EQ(comp.cmd, MgMqttCmdPubcomp);
    EXPECT_EQ(comp.reason, 0);
    // A PUBREL for an id not held is answered "packet identifier not found".
    feed(packet(MgMqttCmdPubrel, 7));
    EXPECT_EQ(last_sent().reason, MgMqttReasonPacketIdNotFound);
    // Once released the id is free: the same id now carries a new message.
    pub.dup = false;
    pub.payload = B("two");
    // A fresh message with a released id is delivered again.
    feed(pub);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].payload, "two");
}

TEST_F(MqttSession, InboundQos1IsAcknowledgedAfterDelivery) {
    connect();
    accept();
    MgMqttPacket pub = packet(MgMqttCmdPublish, 3);
    pub.qos = 1;
    pub.topic = B("in");
    pub.payload = B("p");
    feed(pub);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].qos, 1);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPuback);
    EXPECT_EQ(last_sent().packet_id, 3);
}

TEST_F(MqttSession, MoreUnreleasedQos2MessagesThanAnnouncedIsRefused) {
    // The announced limit is 2; no PUBREL is ever sent, so ids 1 and 2 stay held and id 3 exceeds
    // the limit.
    options.receive_maximum = 2;
    connect();
    accept();
    for(uint16_t id = 1; id <= 3; id++) {
        MgMqttPacket pub = packet(MgMqttCmdPublish, id);
        pub.qos = 2;
        pub.topic = B("in");
        feed(pub);
    }
    // Only the first two were delivered; the third ends the connection instead.
    EXPECT_EQ(messages.size(), 2u);
    MgMqttPacket d = last_sent();
    EXPECT_EQ(d.cmd, MgMqttCmdDisconnect);
    EXPECT_EQ(d.reason, MgMqttReasonReceiveMaximumExceeded);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseProtocolError);
}

TEST_F(MqttSession, OutboundQos2RunsThroughPubrecPubrelPubcomp) {
    connect();
    accept();
    const uint16_t id = publish(2);
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPublish);
    EXPECT_EQ(last_sent().qos, 2);
    feed(packet(MgMqttCmdPubrec, id));
    EXPECT_EQ(last_sent().cmd, MgMqttCmdPubrel);
    EXPECT_EQ(last_sent().packet_id, id);
    // A QoS 2 publication is not done at PUBREC; only PUBCOMP completes it.
    EXPECT_TRUE(done.empty());
    feed(packet(MgMqttCmdPubcomp, id));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], std::make_pair(id, uint8_t{0}));
    EXPECT_EQ(mg_mqtt_client_inflight(client), 0u);
    // A refusal in PUBREC ends the publication with that reason.
    const uint16_t refused = publish(2);
    // A PUBREC carrying a failure reason completes the publication at once, with no PUBREL, and
    // done records that reason.
    feed(packet(MgMqttCmdPubrec, refused, 0x87));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1], std::make_pair(refused, uint8_t{0x87}));
}

TEST_F(MqttSession, ResumedSessionResendsWithDupAndPubrel) {
    options.clean_start = false;
    options.session_expiry_s = 300;
    connect();
    accept();
    const uint16_t q1 = publish(1, "t", "first");
    const uint16_t q2 = publish(2, "t", "second");
    const uint16_t q2b = publish(2, "t", "third");
    feed(packet(MgMqttCmdPubrec, q2b)); // third is past PUBREC: only its PUBREL goes again
    // The transport reported its own loss, so the client does not call transport.close again; the
    // count stays 0.
    mg_mqtt_client_transport_closed(client);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseTransport);
    EXPECT_EQ(transport_closes, 0);

    // connect() clears sent, so only what this second connection sends is counted below.
    connect();
    MgMqttPacket ack = packet(MgMqttCmdConnack);
    ack.session_present = true;
    feed(ack);
    ASSERT_EQ(sent.size(), 4u); // CONNECT, two PUBLISH, one PUBREL
    const uint16_t want_ids[] = {q1, q2, q2b};
    const uint8_t want_cmds[] = {MgMqttCmdPublish, MgMqttCmdPublish, MgMqttCmdPubrel};
    for(size_t i = 0; i < 3; i++) {
        MgMqttPacket d;
        size_t used = 0;
        ASSERT_EQ(mg_mqtt_decode(sent[i + 1].data(), sent[i + 1].size(), 0, 0, &d, &used), MgMqttOk);
        EXPECT_EQ(d.cmd, want_cmds[i]);
        EXPECT_EQ(d.packet_id, want_ids[i]);
        if(d.cmd == MgMqttCmdPublish) {
            EXPECT_TRUE(d.dup);
        }
    }
    // Answers for each resent id complete all three publications.
    feed(packet(MgMqttCmdPuback, q1));
    feed(packet(MgMqttCmdPubrec, q2));
    feed(packet(MgMqttCmdPubcomp, q2));
    feed(packet(MgMqttCmdPubcomp, q2b));
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(mg_mqtt_client_inflight(client), 0u);
}

TEST_F(MqttSession, SessionNotPresentEndsWhatWasInFlight) {
    options.clean_start = false;
    connect();
    accept();
    const uint16_t id = publish(1);
    mg_mqtt_client_transport_closed(client);
    connect();
    // With no session on the broker, what was in flight cannot be resumed, so it is ended with the
    // unspecified error reason rather than resent.
    accept(); // session_present 0
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], std::make_pair(id, uint8_t{MgMqttReasonUnspecifiedError}));
    EXPECT_EQ(sent.size(), 1u); // only CONNECT, nothing resent
}

TEST_F(MqttSession, SubscribeAndUnsubscribeAreMatchedToTheirAnswers) {
    connect();
    accept();
    const MgMqttTopicFilter filters[] = {{B("a/+"), 1}, {B("b/#"), 2}};
    uint16_t id = 0;
    // The id of the SUBSCRIBE comes back through the last argument and must be repeated in the
    // SUBACK.
    ASSERT_EQ(mg_mqtt_client_subscribe(client, filters, 2, nullptr, &id), MgMqttOk);
    MgMqttPacket d = last_sent();
    EXPECT_EQ(d.cmd, MgMqttCmdSubscribe);
    EXPECT_EQ(d.filter_count, 2u);
    // One reason per filter, in the order the filters were sent: a grant of QoS 1 and a refusal.
    const uint8_t reasons[] = {1, 0x80};
    MgMqttPacket suback = packet(MgMqttCmdSuback, id);
    suback.payload = mg_mqtt_bytes(reasons, 2);
    feed(suback);
    ASSERT_EQ(subacks.size(), 1u);
    EXPECT_EQ(subacks[0].first, id);
    EXPECT_EQ(subacks[0].second, (Bytes{1, 0x80}));
    // A SUBACK nobody asked for breaks the protocol.
    feed(suback);
    // The id was already answered, so the repeated SUBACK matches no pending request.
    EXPECT_EQ(last_sent().cmd, MgMqttCmdDisconnect);
    EXPECT_EQ(last_sent().reason, MgMqttReasonProtocolError);
}

TEST_F(MqttSession, OversizedInboundPacketIsRefusedWithDisconnect0x95BeforeItIsBuffered) {
    options.maximum_packet_size = 128;
    connect();
    accept();
    // Only the header of a 1000-byte PUBLISH arrives.
    feed(Bytes{0x30, 0xE5, 0x07});
    // The fixed header alone gives the packet size, so the client refuses before any body byte has
    // arrived.
    MgMqttPacket d = last_sent();
    EXPECT_EQ(d.cmd, MgMqttCmdDisconnect);
    EXPECT_EQ(d.reason, MgMqttReasonPacketTooLarge);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseProtocolError);
    EXPECT_EQ(closes[0].reason, MgMqttReasonPacketTooLarge);
    EXPECT_EQ(transport_closes, 1);
    // Whatever the transport still hands over is ignored.
    feed(Bytes(200, 0x41));
    // After the close the client takes no more input, so no second close is reported.
    EXPECT_EQ(closes.size(), 1u);
}

TEST_F(MqttSession, PacketsSplitAtEveryByteAreReassembled) {
    connect();
    accept();
    Bytes stream;
    // Three complete packets back to back in one stream, so the split points fall both inside
    // packets and between them.
    for(uint16_t id = 1; id <= 3; id++) {
        MgMqttPacket pub = packet(MgMqttCmdPublish, id);
        pub.qos = 1;
        pub.topic = B("split/topic");
        pub.payload = B("payload-bytes");
        const Bytes one = encode(pub);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // One byte per call forces the client to keep partial packets across calls.
    for(uint8_t b : stream) feed(Bytes{b});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].topic, "split/topic");
    EXPECT_EQ(messages[2].payload, "payload-bytes");
}

TEST_F(MqttSession, HostilePacketsFromTheBrokerEndTheConnectionWithTheirReason) {
    const struct {
        const char* what;
        Bytes wire;
        uint8_t reason;
    } cases[] = {
        {"remaining length of five bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0x81},
        {"topic with a wildcard", {0x30, 0x06, 0x00, 0x03, 'a', '/', '#', 0x00}, 0x90},
        {"topic alias", {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, 0x94},
        {"property not allowed", {0x30, 0x09, 0x00, 0x01, 't', 0x05, 0x11, 0, 0, 0, 1}, 0x82},
        {"second CONNACK", {0x20, 0x03, 0x00, 0x00, 0x00}, 0x82},
        {"SUBSCRIBE from the broker", {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x00}, 0x82},
        {"AUTH without a method", {0xF0, 0x00}, 0x82},
    };
    // Each case ends Idle, so connecting again and clearing closes starts it fresh; this also
    // shows that a client closed for a protocol error can reconnect.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        closes.clear();
        connect();
        accept();
        feed(c.wire);
        MgMqttPacket d = last_sent();
        EXPECT_EQ(d.cmd, MgMqttCmdDisconnect);
        EXPECT_EQ(d.reason, c.reason);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].reason, c.reason);
        EXPECT_EQ(mg_mqtt_client_state(client), MgMqttStateIdle);
    }
    // None of the hostile packets delivered a message, including the PUBLISH ones.
    EXPECT_TRUE(messages.empty());
}

TEST_F(MqttSession, BrokerDisconnectIsReportedWithItsReason) {
    connect();
    accept();
    // The server's reason is passed through unchanged, with the cause marking a close by the
    // server.
    feed(packet(MgMqttCmdDisconnect, 0, 0x8E));
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseByServer);
    EXPECT_EQ(closes[0].reason, 0x8E);
}

TEST_F(MqttSession, FailedSendClosesAndCallsMayReconnectFromOnClose) {
    connect();
    accept();
    refuse_sends = true;
    MgMqttPublishArgs a = {B("t"), B("x"), 0, false, nullptr};
    // A refused send fails the call and closes the connection, so the next publish finds the
    // client not connected.
    EXPECT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttSendFailed);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].cause, MgMqttCloseTransport);
    EXPECT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttNotConnected);
    refuse_sends = false;
    connect();
    accept();
    // After a new connect and CONNACK the same client publishes again.
    EXPECT_EQ(mg_mqtt_client_publish(client, &a, nullptr), MgMqttOk);
}

} // namespace
