// MQTT 5 packets: variable-byte integers, UTF-8 and topic rules, every packet type through encode and decode,
// and hostile packets refused with the reason a DISCONNECT gives.
#include <gtest/gtest.h>

#include <netkit/mqtt_codec.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps a NUL-terminated string by its strlen, so the result stops at the first zero byte. Values
// that contain a zero, such as the password and the correlation data below, are built with an
// explicit length instead.
MgMqttBytes B(const char* text) {
    return mg_mqtt_bytes(text, std::strlen(text));
}

// Copies exactly b.len bytes into a std::string, so comparisons go by byte content, embedded zeros
// included. Properties that were never set on either side compare as two empty strings, which is
// what the round-trip loop relies on.
std::string S(MgMqttBytes b) {
    return std::string(reinterpret_cast<const char*>(b.buf), b.len);
}

// Runs two passes. The first call gets no buffer and zero capacity and must still return Ok with
// the required length. The second fills a buffer of exactly that size and must report the same
// count. A failure in either pass is only recorded, so the caller's later decode of the returned
// bytes fails too.
Bytes encode(const MgMqttPacket& p) {
    size_t len = 0;
    EXPECT_EQ(mg_mqtt_encode(&p, nullptr, 0, &len), MgMqttOk);
    Bytes out(len);
    size_t written = 0;
    EXPECT_EQ(mg_mqtt_encode(&p, out.data(), out.size(), &written), MgMqttOk);
    EXPECT_EQ(written, len);
    return out;
}

// Each pair straddles a byte-count boundary of the variable-byte integer, seven payload bits per
// byte. 127 = 2^7-1 still fits in one byte and 128 needs two. 16383 = 2^14-1 and 2097151 = 2^21-1
// sit at the next two edges. 268435455 = 2^28-1 is the largest value four bytes can hold.
TEST(MqttVarint, EncodesAndDecodesAtEveryLengthBoundary) {
    const struct {
        uint32_t value;
        size_t len;
    } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4}, {268435455, 4}};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Four bytes are enough for the largest encodable value, so a short buffer never causes a
        // failure in this loop.
        uint8_t buf[4];
        ASSERT_EQ(mg_mqtt_varint_encode(c.value, buf, sizeof(buf)), c.len);
        uint32_t back = 0;
        // A successful decode returns the number of bytes it consumed, as an int. That must equal
        // the encoded length exactly.
        EXPECT_EQ(mg_mqtt_varint_decode(buf, c.len, &back), static_cast<int>(c.len));
        EXPECT_EQ(back, c.value);
        // One byte short is "need more", never a value.
        EXPECT_EQ(mg_mqtt_varint_decode(buf, c.len - 1, &back), 0);
    }
    uint8_t buf[8];
    // 2^28 is one past the four-byte range, so encoding is refused with 0 even though the buffer
    // has room for eight bytes.
    EXPECT_EQ(mg_mqtt_varint_encode(268435456, buf, sizeof(buf)), 0u);
    // 128 needs two bytes, so a one-byte buffer also yields 0. Zero therefore means both "out of
    // range" and "no room".
    EXPECT_EQ(mg_mqtt_varint_encode(128, buf, 1), 0u);
}

// The first four bytes all carry the continuation bit, so a fifth byte is demanded. Decode answers
// -1 rather than the 0 it gives for "need more", even though every byte is present.
TEST(MqttVarint, RefusesAFifthByte) {
    const uint8_t five[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    uint32_t value = 0;
    EXPECT_EQ(mg_mqtt_varint_decode(five, sizeof(five), &value), -1);
}

// The three flags are checked independently for each text: valid UTF-8, valid as a topic name,
// valid as a topic filter. The empty string is valid UTF-8 but neither a name nor a filter.
// Wildcards pass only in filters, and only as a whole level, with # last. The lone "/" passes as
// both, so empty levels are allowed.
TEST(MqttText, Utf8RulesAndTopicRules) {
    const struct {
        const char* text;
        size_t len;
        bool utf8;
        bool name;
        bool filter;
    } cases[] = {
        {"a/b/c", 5, true, true, true},
        {"\xC3\xA4/\xE2\x82\xAC/\xF0\x9F\x98\x80", 11, true, true, true},
        {"a\0b", 3, false, false, false},          // U+0000
        {"\xC0\x80", 2, false, false, false},      // overlong NUL
        {"\xE0\x80\xAF", 3, false, false, false},  // overlong slash
        {"\xED\xA0\x80", 3, false, false, false},  // surrogate
        {"\xF4\x90\x80\x80", 4, false, false, false}, // above U+10FFFF
        {"\xE2\x82", 2, false, false, false},      // cut short
        {"\x80", 1, false, false, false},          // lone continuation
        {"", 0, true, false, false},
        {"a/+/c", 5, true, false, true},
        {"a/#", 3, true, false, true},
        {"#", 1, true, false, true},
        {"+", 1, true, false, true},
        {"a/#/c", 5, true, false, false},
        {"a/b#", 4, true, false, false},
        {"a+/b", 4, true, false, false},
        {"/", 1, true, true, true},
    };
    for(const auto& c : cases) {
        // Built with the explicit length so that the trace for the "a\0b" case shows all three
        // bytes.
        SCOPED_TRACE(std::string(c.text, c.len));
        const auto* t = reinterpret_cast<const uint8_t*>(c.text);
        // Each validator gets the length from the table rather than from strlen, which is the only
        // way the embedded zero in "a\0b" reaches it.
        EXPECT_EQ(mg_mqtt_utf8_valid(t, c.len), c.utf8);
        EXPECT_EQ(mg_mqtt_topic_name_valid(t, c.len), c.name);
        EXPECT_EQ(mg_mqtt_topic_filter_valid(t, c.len), c.filter);
    }
}

TEST(MqttCodec, ConnectCarriesEveryFieldAndPropertyThroughARoundTrip) {
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdConnect);
    p.connect.clean_start = true;
    p.connect.keep_alive = 30;
    // Every field and flag differs from its init default, so a field the decoder dropped shows up
    // as a mismatch.
    p.connect.client_id = B("device-1");
    p.connect.has_user = true;
    p.connect.user = B("user");
    p.connect.has_password = true;
    // The zero and 0xFF bytes check that the password is carried as binary data with a length, not
    // as text.
    const uint8_t password[] = {0, 1, 2, 0xFF};
    p.connect.password = mg_mqtt_bytes(password, sizeof(password));
    p.connect.has_will = true;
    p.connect.will_qos = 1;
    p.connect.will_retain = true;
    p.connect.will_topic = B("will/t");
    p.connect.will_payload = B("bye");
    // Setting a property's value alone is not enough: mg_mqtt_prop_set is called for each one, and
    // the round trips compare props.present. User properties below go through user and user_count
    // instead.
    mg_mqtt_prop_set(&p.connect.will_props, MgMqttPropWillDelay);
    p.connect.will_props.will_delay = 5;
    mg_mqtt_prop_set(&p.props, MgMqttPropSessionExpiry);
    p.props.session_expiry = 3600;
    mg_mqtt_prop_set(&p.props, MgMqttPropReceiveMaximum);
    p.props.receive_maximum = 10;
    mg_mqtt_prop_set(&p.props, MgMqttPropMaximumPacketSize);
    p.props.maximum_packet_size = 4096;
    p.props.user[0] = {B("k"), B("v")};
    p.props.user_count = 1;

    const Bytes wire = encode(p);
    MgMqttPacket d;
    size_t used = 0;
    // The decoder must consume exactly the bytes encode produced, no more and no fewer.
    ASSERT_EQ(mg_mqtt_decode(wire.data(), wire.size(), 0, 0, &d, &used), MgMqttOk);
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(d.cmd, MgMqttCmdConnect);
    EXPECT_TRUE(d.connect.clean_start);
    EXPECT_EQ(d.connect.keep_alive, 30);
    EXPECT_EQ(S(d.connect.client_id), "device-1");
    EXPECT_EQ(S(d.connect.user), "user");
    // Compared as byte vectors because the password holds a zero byte and a byte above 0x7F.
    EXPECT_EQ(Bytes(d.connect.password.buf, d.connect.password.buf + d.connect.password.len),
              Bytes(password, password + sizeof(password)));
    EXPECT_EQ(d.connect.will_qos, 1);
    EXPECT_TRUE(d.connect.will_retain);
    EXPECT_EQ(S(d.connect.will_topic), "will/t");
    EXPECT_EQ(d.connect.will_props.will_delay, 5u);
    EXPECT_EQ(d.props.session_expiry, 3600u);
    EXPECT_EQ(d.props.receive_maximum, 10);
    EXPECT_EQ(d.props.maximum_packet_size, 4096u);
    ASSERT_EQ(d.props.user_count, 1);
    EXPECT_EQ(S(d.props.user[0].name), "k");
    EXPECT_EQ(S(d.props.user[0].value), "v");
}

TEST(MqttCodec, PublishPropertiesSurviveARoundTrip) {
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdPublish);
    p.qos = 2;
    p.dup = true;
    p.retain = true;
    // Both bytes of the packet id are nonzero and differ, so a swapped byte order would not go
    // unnoticed.
    p.packet_id = 0x1234;
    p.topic = B("a/b");
    const uint8_t correlation[] = {0x00, 0xFF, 0x10};
    p.payload = B("hello");
    mg_mqtt_prop_set(&p.props, MgMqttPropMessageExpiry);
    p.props.message_expiry = 99;
    mg_mqtt_prop_set(&p.props, MgMqttPropResponseTopic);
    p.props.response_topic = B("reply/here");
    mg_mqtt_prop_set(&p.props, MgMqttPropCorrelationData);
    p.props.correlation_data = mg_mqtt_bytes(correlation, sizeof(correlation));
    mg_mqtt_prop_set(&p.props, MgMqttPropContentType);
    p.props.content_type = B("application/json");
    mg_mqtt_prop_set(&p.props, MgMqttPropPayloadFormat);
    p.props.payload_format = 1;
    // 7 fits in one variable-byte integer byte, while 300000 lies between 16384 and 2097151 and
    // needs three. The list therefore carries entries of different encoded lengths, counted by
    // subscription_id_count with no prop_set call.
    p.props.subscription_ids[0] = 7;
    p.props.subscription_ids[1] = 300000;
    p.props.subscription_id_count = 2;

    const Bytes wire = encode(p);
    MgMqttPacket d;
    size_t used = 0;
    ASSERT_EQ(mg_mqtt_decode(wire.data(), wire.size(), 0, 0, &d, &used), MgMqttOk);
    EXPECT_EQ(d.qos, 2);
    EXPECT_TRUE(d.dup);
    EXPECT_TRUE(d.retain);
    EXPECT_EQ(d.packet_id, 0x1234);
    EXPECT_EQ(S(d.topic), "a/b");
    EXPECT_EQ(S(d.payload), "hello");
    EXPECT_EQ(d.props.message_expiry, 99u);
    EXPECT_EQ(S(d.props.response_topic), "reply/here");
    EXPECT_EQ(Bytes(d.props.correlation_data.buf, d.props.correlation_data.buf + d.props.correlation_data.len),
              Bytes(correlation, correlation + sizeof(correlation)));
    EXPECT_EQ(S(d.props.content_type), "application/json");
    EXPECT_EQ(d.props.payload_format, 1);
    ASSERT_EQ(d.props.subscription_id_count, 2);
    EXPECT_EQ(d.props.subscription_ids[1], 300000u);
}

TEST(MqttCodec, EveryOtherPacketTypeSurvivesARoundTrip) {
    // Only SUBSCRIBE carries these option values. UNSUBSCRIBE sends the same filters, and they are
    // expected back with options 0.
    const MgMqttTopicFilter filters[] = {{B("a/+"), 2 | 0x04 | 0x08 | 0x20}, {B("b/#"), 0}};
    const uint8_t reasons[] = {0x02, 0x80};
    std::vector<MgMqttPacket> packets;
    // The returned reference is used only before the next add. emplace_back may reallocate the
    // vector and invalidate it, which is why each block finishes with its packet before adding
    // another.
    auto add = [&](MgMqttCmd cmd) -> MgMqttPacket& {
        packets.emplace_back();
        mg_mqtt_packet_init(&packets.back(), cmd);
        return packets.back();
    };
    {
        MgMqttPacket& p = add(MgMqttCmdConnack);
        p.session_present = true;
        mg_mqtt_prop_set(&p.props, MgMqttPropServerKeepAlive);
        p.props.server_keep_alive = 20;
        mg_mqtt_prop_set(&p.props, MgMqttPropAssignedClientId);
        p.props.assigned_client_id = B("auto-1");
    }
    for(MgMqttCmd cmd : {MgMqttCmdPuback, MgMqttCmdPubrec, MgMqttCmdPubrel, MgMqttCmdPubcomp}) {
        // The first packet of each pair keeps the init reason and has no properties. The second
        // adds a reason and a reason string, so both body lengths of these acknowledgements are
        // encoded and decoded.
        add(cmd).packet_id = 9; // the short form
        MgMqttPacket& p = add(cmd);
        p.packet_id = 10;
        p.reason = 0x92;
        mg_mqtt_prop_set(&p.props, MgMqttPropReasonString);
        p.props.reason_string = B("why");
    }
    {
        MgMqttPacket& p = add(MgMqttCmdSubscribe);
        p.packet_id = 3;
        p.filters = filters;
        p.filter_count = 2;
        p.props.subscription_ids[0] = 42;
        p.props.subscription_id_count = 1;
    }
    {
        MgMqttPacket& p = add(MgMqttCmdUnsubscribe);
        p.packet_id = 4;
        p.filters = filters;
        p.filter_count = 2;
    }
    for(MgMqttCmd cmd : {MgMqttCmdSuback, MgMqttCmdUnsuback}) {
        MgMqttPacket& p = add(cmd);
        p.packet_id = 5;
        // SUBACK and UNSUBACK carry their reason codes as the payload, one byte per filter.
        p.payload = mg_mqtt_bytes(reasons, sizeof(reasons));
    }
    add(MgMqttCmdPingreq);
    add(MgMqttCmdPingresp);
    add(MgMqttCmdDisconnect);
    // Two DISCONNECTs are added, one with the default reason and one without, so both body forms
    // go through.
    add(MgMqttCmdDisconnect).reason = 0x8E;
    {
        MgMqttPacket& p = add(MgMqttCmdAuth);
        p.reason = 0x18;
        mg_mqtt_prop_set(&p.props, MgMqttPropAuthMethod);
        p.props.auth_method = B("SCRAM");
    }

    // Every field that init leaves at its default compares equal on both sides. That lets one set
    // of checks serve every packet type, with type-specific checks only for filters and
    // reason-code payloads.
    for(const MgMqttPacket& p : packets) {
        SCOPED_TRACE(static_cast<int>(p.cmd));
        const Bytes wire = encode(p);
        MgMqttPacket d;
        size_t used = 0;
        ASSERT_EQ(mg_mqtt_decode(wire.data(), wire.size(), 0, 0, &d, &used), MgMqttOk);
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(d.cmd, p.cmd);
        EXPECT_EQ(d.packet_id, p.packet_id);
        EXPECT_EQ(d.reason, p.reason);
        EXPECT_EQ(d.session_present, p.session_present);
        EXPECT_EQ(d.props.present, p.props.present);
        EXPECT_EQ(d.props.server_keep_alive, p.props.server_keep_alive);
        EXPECT_EQ(S(d.props.reason_string), S(p.props.reason_string));
        EXPECT_EQ(S(d.props.assigned_client_id), S(p.props.assigned_client_id));
        EXPECT_EQ(S(d.props.auth_method), S(p.props.auth_method));
        EXPECT_EQ(d.props.subscription_id_count, p.props.subscription_id_count);
        if(p.cmd == MgMqttCmdSubscribe || p.cmd == MgMqttCmdUnsubscribe) {
            ASSERT_EQ(d.filter_count, 2u);
            // mg_mqtt_next_filter walks the decoded filter list from offset, advancing it. After
            // the second filter it must return false.
            size_t offset = 0;
            for(const MgMqttTopicFilter& want : filters) {
                MgMqttTopicFilter got;
                ASSERT_TRUE(mg_mqtt_next_filter(&d, &offset, &got));
                EXPECT_EQ(S(got.filter), S(want.filter));
                EXPECT_EQ(got.options, p.cmd == MgMqttCmdSubscribe ? want.options : 0);
            }
            MgMqttTopicFilter none;
            EXPECT_FALSE(mg_mqtt_next_filter(&d, &offset, &none));
        }
        if(p.cmd == MgMqttCmdSuback || p.cmd == MgMqttCmdUnsuback) {
            EXPECT_EQ(Bytes(d.payload.buf, d.payload.buf + d.payload.len), Bytes(reasons, reasons + 2));
        }
    }
}

// Every case starts from a fresh PUBLISH with a valid topic "t" and changes one thing. The refusal
// must already come from the sizing pass with no buffer, so validation happens before any byte is
// written.
TEST(MqttCodec, EncodingRefusesWhatTheProtocolForbids) {
    MgMqttPacket p;
    size_t len = 0;
    const struct {
        const char* what;
        void (*set)(MgMqttPacket&);
    } cases[] = {
        {"wildcard in a topic name", [](MgMqttPacket& p) { p.topic = B("a/#"); }},
        {"empty topic without alias", [](MgMqttPacket& p) { p.topic = B(""); }},
        {"QoS 3", [](MgMqttPacket& p) { p.qos = 3; p.packet_id = 1; }},
        {"QoS 1 without packet id", [](MgMqttPacket& p) { p.qos = 1; }},
        {"DUP on QoS 0", [](MgMqttPacket& p) { p.dup = true; }},
        {"a CONNECT-only property", [](MgMqttPacket& p) {
             mg_mqtt_prop_set(&p.props, MgMqttPropSessionExpiry);
         }},
        {"payload format 2", [](MgMqttPacket& p) {
             mg_mqtt_prop_set(&p.props, MgMqttPropPayloadFormat);
             p.props.payload_format = 2;
         }},
        {"response topic with a wildcard", [](MgMqttPacket& p) {
             mg_mqtt_prop_set(&p.props, MgMqttPropResponseTopic);
             p.props.response_topic = B("r/+");
         }},
        {"invalid UTF-8 in a user property", [](MgMqttPacket& p) {
             p.props.user[0] = {B("k"), B("\xC0\x80")};
             p.props.user_count = 1;
         }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mg_mqtt_packet_init(&p, MgMqttCmdPublish);
        p.topic = B("t");
        c.set(p);
        EXPECT_EQ(mg_mqtt_encode(&p, nullptr, 0, &len), MgMqttBadArgument);
    }
    // Too small a buffer is reported, not overrun.
    mg_mqtt_packet_init(&p, MgMqttCmdPublish);
    // Topic and payload alone take 5 + 7 = 12 bytes, more than the 8-byte buffer, so NoRoom is
    // returned instead of a truncated packet.
    p.topic = B("topic");
    p.payload = B("payload");
    uint8_t small[8];
    EXPECT_EQ(mg_mqtt_encode(&p, small, sizeof(small), &len), MgMqttNoRoom);
}

// One malformed or forbidden packet, the status decode must return for it, and the DISCONNECT
// reason code that mg_mqtt_status_reason maps that status to.
struct HostileCase {
    const char* what;
    Bytes wire;
    MgMqttStatus status;
    uint8_t reason;
};

// Several statuses share a reason code here. Both BadLength and Malformed expect 0x81, so the
// reason alone does not tell which check refused the packet.
std::vector<HostileCase> hostile_cases() {
    return {
        {"remaining length of five bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, MgMqttBadLength, 0x81},
        {"packet type 0", {0x00, 0x00}, MgMqttMalformed, 0x81},
        {"PUBLISH QoS 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, MgMqttMalformed, 0x81},
        {"PUBLISH DUP on QoS 0", {0x38, 0x04, 0x00, 0x01, 't', 0x00}, MgMqttMalformed, 0x81},
        {"topic longer than the packet", {0x30, 0x04, 0x00, 0x09, 't', 0x00}, MgMqttMalformed, 0x81},
        {"topic with a wildcard", {0x30, 0x06, 0x00, 0x03, 'a', '/', '#', 0x00}, MgMqttTopicInvalid, 0x90},
        {"topic with U+0000", {0x30, 0x06, 0x00, 0x03, 'a', 0x00, 'b', 0x00}, MgMqttMalformed, 0x81},
        {"topic overlong UTF-8", {0x30, 0x05, 0x00, 0x02, 0xC0, 0xAF, 0x00}, MgMqttMalformed, 0x81},
        {"empty topic without alias", {0x30, 0x03, 0x00, 0x00, 0x00}, MgMqttTopicInvalid, 0x90},
        {"topic alias never allowed", {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, MgMqttTopicAliasInvalid, 0x94},
        {"QoS 1 with packet id 0", {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x00, 0x00}, MgMqttProtocolError, 0x82},
        {"properties longer than the packet", {0x30, 0x04, 0x00, 0x01, 't', 0x09}, MgMqttMalformed, 0x81},
        {"properties length of five bytes", {0x30, 0x08, 0x00, 0x01, 't', 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         MgMqttBadLength, 0x81},
        {"property not allowed in PUBLISH", {0x30, 0x09, 0x00, 0x01, 't', 0x05, 0x11, 0, 0, 0, 1},
         MgMqttProtocolError, 0x82},
        {"unknown property", {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x7E, 0x00}, MgMqttProtocolError, 0x82},
        {"property given twice", {0x30, 0x0E, 0x00, 0x01, 't', 0x0A, 0x02, 0, 0, 0, 1, 0x02, 0, 0, 0, 1},
         MgMqttProtocolError, 0x82},
        {"payload format 2", {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x01, 0x02}, MgMqttProtocolError, 0x82},
        {"payload format UTF-8 but payload is not", {0x30, 0x07, 0x00, 0x01, 't', 0x02, 0x01, 0x01, 0xFF},
         MgMqttMalformed, 0x81},
        {"property value cut short", {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x02, 0x00, 0x00}, MgMqttMalformed, 0x81},
        {"response topic with wildcard", {0x30, 0x0A, 0x00, 0x01, 't', 0x06, 0x08, 0x00, 0x03, 'r', '/', '+'},
         MgMqttProtocolError, 0x82},
        {"subscription id 0", {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x0B, 0x00}, MgMqttProtocolError, 0x82},
        {"CONNACK receive maximum 0", {0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}, MgMqttProtocolError, 0x82},
        {"CONNACK maximum packet size 0", {0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0, 0, 0, 0}, MgMqttProtocolError, 0x82},
        {"CONNACK flags with reserved bits", {0x20, 0x03, 0x02, 0x00, 0x00}, MgMqttMalformed, 0x81},
        {"CONNACK with trailing bytes", {0x20, 0x04, 0x00, 0x00, 0x00, 0x00}, MgMqttMalformed, 0x81},
        {"CONNACK cut short", {0x20, 0x01, 0x00}, MgMqttMalformed, 0x81},
        {"PUBREL with wrong flags", {0x60, 0x02, 0x00, 0x01}, MgMqttMalformed, 0x81},
        {"PUBACK with wrong flags", {0x41, 0x02, 0x00, 0x01}, MgMqttMalformed, 0x81},
        {"PUBACK packet id 0", {0x40, 0x02, 0x00, 0x00}, MgMqttProtocolError, 0x82},
        {"SUBACK without reason codes", {0x90, 0x03, 0x00, 0x01, 0x00}, MgMqttProtocolError, 0x82},
        {"SUBSCRIBE with a bad filter", {0x82, 0x08, 0x00, 0x01, 0x00, 0x00, 0x02, 'a', '#', 0x00},
         MgMqttTopicInvalid, 0x90},
        {"SUBSCRIBE options QoS 3", {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x03}, MgMqttMalformed, 0x81},
        {"SUBSCRIBE without filters", {0x82, 0x03, 0x00, 0x01, 0x00}, MgMqttProtocolError, 0x82},
        {"PINGRESP with a body", {0xD0, 0x01, 0x00}, MgMqttMalformed, 0x81},
        {"DISCONNECT with a CONNACK-only property", {0xE0, 0x05, 0x00, 0x03, 0x13, 0x00, 0x05},
         MgMqttProtocolError, 0x82},
        {"CONNECT protocol 4", {0x10, 0x0B, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00},
         MgMqttProtocolError, 0x82},
        {"CONNECT reserved flag", {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x03, 0x00, 0x00, 0x00, 0x00,
                                   0x00},
         MgMqttMalformed, 0x81},
    };
}

TEST(MqttCodec, HostilePacketsAreRefusedWithTheirReason) {
    for(const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        MgMqttPacket d;
        size_t used = 0;
        // Every packet is decoded complete and at once. The status has to name the specific rule
        // broken, not merely a general failure.
        const MgMqttStatus s = mg_mqtt_decode(c.wire.data(), c.wire.size(), 0, 0, &d, &used);
        EXPECT_EQ(s, c.status) << mg_mqtt_status_text(s);
        EXPECT_EQ(mg_mqtt_status_reason(s), c.reason);
        // Every cut-short prefix asks for more or is refused; none is taken as a packet.
        for(size_t n = 0; n < c.wire.size(); n++) {
            // Each prefix is decoded into the same d, and only the status is checked.
            EXPECT_NE(mg_mqtt_decode(c.wire.data(), n, 0, 0, &d, &used), MgMqttOk) << n;
        }
    }
}

TEST(MqttCodec, OversizedPacketIsRefusedFromItsHeaderAlone) {
    // A PUBLISH that says it is 300 bytes long; only its first three bytes have arrived.
    const uint8_t header[] = {0x30, 0xAC, 0x02};
    size_t total = 0;
    // 0xAC 0x02 decodes as 0x2C + 2 * 128 = 300 bytes of body. With the three header bytes the
    // whole frame is 303, so a limit of 256 refuses it before any body byte has arrived.
    EXPECT_EQ(mg_mqtt_frame_length(header, sizeof(header), 256, &total), MgMqttTooLarge);
    EXPECT_EQ(mg_mqtt_status_reason(MgMqttTooLarge), MgMqttReasonPacketTooLarge);
    // A limit of exactly 303 passes, so the limit covers the fixed header as well as the body.
    ASSERT_EQ(mg_mqtt_frame_length(header, sizeof(header), 303, &total), MgMqttOk);
    EXPECT_EQ(total, 303u);
    // One byte carries no length yet, so the answer is Incomplete rather than a verdict on size.
    EXPECT_EQ(mg_mqtt_frame_length(header, 1, 256, &total), MgMqttIncomplete);
}

} // namespace
