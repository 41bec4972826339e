// MQTT 5 packet encoding and decoding over bounded buffers; nothing is allocated.
#include "mqtt_codec.h"

#include <string.h>

namespace {

// The largest Remaining Length a four-byte variable-byte integer can hold: four 7-bit groups give
// 2^28 − 1. Writer::varint and mg_mqtt_varint_encode emit nothing for larger values, and
// check_props rejects subscription identifiers above it.
constexpr uint32_t kVarintMax = 268435455u;
// The largest whole packet: one fixed-header byte, at most four length bytes, then the body.
// mg_mqtt_frame_length uses it as the limit when the caller passes max_size 0.
constexpr size_t kProtocolMaxPacket = 1 + 4 + kVarintMax;

// Where a property may appear: one bit per packet type, bit 0 for a will's properties.
constexpr uint16_t kWill = 1u << 0;
// Packet type numbers are 1 to 15 and decoding rejects type 0, so bit 0 is free for kWill and a
// 16-bit mask can list every place a property may appear.
constexpr uint16_t bit(MgMqttCmd cmd) {
    return static_cast<uint16_t>(1u << cmd);
}

// The wire form of a property value. None marks an identifier prop_info does not know, which
// read_props rejects.
enum class Kind : uint8_t { None, Byte, U16, U32, Varint, Utf8, Binary, Pair };

struct PropInfo {
    Kind kind;
    uint16_t where;
};

// Message properties are allowed both in PUBLISH and in a CONNECT's will properties, so both bits
// are set.
constexpr uint16_t kPublishish = bit(MgMqttCmdPublish) | kWill;
constexpr uint16_t kAcks = bit(MgMqttCmdPuback) | bit(MgMqttCmdPubrec) | bit(MgMqttCmdPubrel) | bit(MgMqttCmdPubcomp);
// User properties are allowed in every kind of packet except PINGREQ and PINGRESP, which carry no
// properties. The mask also has bit 0 set, so a will may carry them.
constexpr uint16_t kEverywhere = 0xFFFF & ~(bit(MgMqttCmdPingreq) | bit(MgMqttCmdPingresp));

// Maps a property identifier to its value kind and the mask of packet kinds that may carry it.
// Decoding and check_props both test `where & info.where`, so a property that appears in the wrong
// packet is refused on both paths.
constexpr PropInfo prop_info(uint8_t id) {
    switch(id) {
    case MgMqttPropPayloadFormat: return {Kind::Byte, kPublishish};
    case MgMqttPropMessageExpiry: return {Kind::U32, kPublishish};
    case MgMqttPropContentType: return {Kind::Utf8, kPublishish};
    case MgMqttPropResponseTopic: return {Kind::Utf8, kPublishish};
    case MgMqttPropCorrelationData: return {Kind::Binary, kPublishish};
    case MgMqttPropSubscriptionId: return {Kind::Varint, bit(MgMqttCmdPublish) | bit(MgMqttCmdSubscribe)};
    case MgMqttPropSessionExpiry:
        return {Kind::U32, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack) | bit(MgMqttCmdDisconnect)};
    case MgMqttPropAssignedClientId: return {Kind::Utf8, bit(MgMqttCmdConnack)};
    case MgMqttPropServerKeepAlive: return {Kind::U16, bit(MgMqttCmdConnack)};
    case MgMqttPropAuthMethod: return {Kind::Utf8, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack) | bit(MgMqttCmdAuth)};
    case MgMqttPropAuthData: return {Kind::Binary, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack) | bit(MgMqttCmdAuth)};
    case MgMqttPropRequestProblemInfo: return {Kind::Byte, bit(MgMqttCmdConnect)};
    case MgMqttPropWillDelay: return {Kind::U32, kWill};
    case MgMqttPropRequestResponseInfo: return {Kind::Byte, bit(MgMqttCmdConnect)};
    case MgMqttPropResponseInfo: return {Kind::Utf8, bit(MgMqttCmdConnack)};
    case MgMqttPropServerReference: return {Kind::Utf8, bit(MgMqttCmdConnack) | bit(MgMqttCmdDisconnect)};
    case MgMqttPropReasonString:
        return {Kind::Utf8, static_cast<uint16_t>(bit(MgMqttCmdConnack) | kAcks | bit(MgMqttCmdSuback) |
                                                  bit(MgMqttCmdUnsuback) | bit(MgMqttCmdDisconnect) |
                                                  bit(MgMqttCmdAuth))};
    case MgMqttPropReceiveMaximum: return {Kind::U16, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack)};
    case MgMqttPropTopicAliasMaximum: return {Kind::U16, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack)};
    case MgMqttPropTopicAlias: return {Kind::U16, bit(MgMqttCmdPublish)};
    case MgMqttPropMaximumQos: return {Kind::Byte, bit(MgMqttCmdConnack)};
    case MgMqttPropRetainAvailable: return {Kind::Byte, bit(MgMqttCmdConnack)};
    case MgMqttPropUserProperty: return {Kind::Pair, kEverywhere};
    case MgMqttPropMaximumPacketSize: return {Kind::U32, bit(MgMqttCmdConnect) | bit(MgMqttCmdConnack)};
    case MgMqttPropWildcardSubAvailable: return {Kind::Byte, bit(MgMqttCmdConnack)};
    case MgMqttPropSubIdAvailable: return {Kind::Byte, bit(MgMqttCmdConnack)};
    case MgMqttPropSharedSubAvailable: return {Kind::Byte, bit(MgMqttCmdConnack)};
    default: return {Kind::None, 0};
    }
}

// The identifiers in the order they are encoded (any order is valid; a fixed one keeps output stable).
constexpr uint8_t kPropOrder[] = {
    MgMqttPropPayloadFormat,   MgMqttPropMessageExpiry,      MgMqttPropContentType,       MgMqttPropResponseTopic,
    MgMqttPropCorrelationData, MgMqttPropSessionExpiry,      MgMqttPropAssignedClientId,  MgMqttPropServerKeepAlive,
    MgMqttPropAuthMethod,      MgMqttPropAuthData,           MgMqttPropRequestProblemInfo, MgMqttPropWillDelay,
    MgMqttPropRequestResponseInfo, MgMqttPropResponseInfo,   MgMqttPropServerReference,   MgMqttPropReasonString,
    MgMqttPropReceiveMaximum,  MgMqttPropTopicAliasMaximum,  MgMqttPropTopicAlias,        MgMqttPropMaximumQos,
    MgMqttPropRetainAvailable, MgMqttPropMaximumPacketSize,  MgMqttPropWildcardSubAvailable,
    MgMqttPropSubIdAvailable,  MgMqttPropSharedSubAvailable,
};

// Properties whose value must be 0 or 1. Maximum QoS is listed because it can only be 0 or 1
// (absent means 2), so decoding rejects a value of 2.
bool is_boolean_prop(uint8_t id) {
    return id == MgMqttPropPayloadFormat || id == MgMqttPropRequestProblemInfo ||
           id == MgMqttPropRequestResponseInfo || id == MgMqttPropMaximumQos || id == MgMqttPropRetainAvailable ||
           id == MgMqttPropWildcardSubAvailable || id == MgMqttPropSubIdAvailable ||
           id == MgMqttPropSharedSubAvailable;
}

// Properties for which zero is not a valid value; both read_props and check_props reject 0 for
// them.
bool is_nonzero_prop(uint8_t id) {
    return id == MgMqttPropReceiveMaximum || id == MgMqttPropMaximumPacketSize || id == MgMqttPropTopicAlias;
}

// ---- reading ----

class Reader {
public:
    // A bounds-checked cursor over [buf, buf+len). Every read fails without moving the cursor when
    // too few bytes are left, and reads copy nothing: bytes() returns pointers into the buffer, so
    // decoded text is valid only as long as that buffer is.
    Reader(const uint8_t* buf, size_t len)
        : p_(buf), end_(buf + len) {
    }
    size_t left() const {
        return static_cast<size_t>(end_ - p_);
    }
    const uint8_t* at() const {
        return p_;
    }
    bool u8(uint8_t* v) {
        if(left() < 1) return false;
        *v = *p_++;
        return true;
    }
    // Big-endian, as all MQTT integers are: the bytes 0x01 0x2C give 300.
    bool u16(uint16_t* v) {
        if(left() < 2) return false;
        *v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
        p_ += 2;
        return true;
    }
    bool u32(uint32_t* v) {
        if(left() < 4) return false;
        *v = (static_cast<uint32_t>(p_[0]) << 24) | (static_cast<uint32_t>(p_[1]) << 16) |
             (static_cast<uint32_t>(p_[2]) << 8) | p_[3];
        p_ += 4;
        return true;
    }
    // -1 malformed, 0 short, 1 fine.
    int varint(uint32_t* v) {
        const int n = mg_mqtt_varint_decode(p_, left(), v);
        if(n <= 0) return n;
        p_ += n;
        return 1;
    }
    // Points out at the next n bytes without copying them. A false return leaves both out and the
    // cursor unchanged.
    bool bytes(size_t n, MgMqttBytes* out) {
        if(left() < n) return false;
        out->buf = p_;
        out->len = n;
        p_ += n;
        return true;
    }
    // A two-byte length prefix followed by that many bytes. If the length is read but the data is
    // short, the cursor has already moved past the prefix; callers give up on the packet anyway.
    bool binary(MgMqttBytes* out) {
        uint16_t n = 0;
        return u16(&n) && bytes(n, out);
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// A length-prefixed string that must be well-formed UTF-8 without U+0000. A short buffer and bad
// text both count as malformed.
MgMqttStatus read_utf8(Reader& r, MgMqttBytes* out) {
    if(!r.binary(out)) return MgMqttMalformed;
    return mg_mqtt_utf8_valid(out->buf, out->len) ? MgMqttOk : MgMqttMalformed;
}

// Reads a property block (length and properties) for packet kind `where` into props.
MgMqttStatus read_props(Reader& r, uint16_t where, MgMqttProps* props) {
    // Clears the output first, so an absent property reads as zero and present bits and counts
    // start empty even when the block is empty.
    memset(props, 0, sizeof(*props));
    uint32_t length = 0;
    const int n = r.varint(&length);
    if(n < 0) return MgMqttBadLength;
    // The packet has already been framed, so a length cut short inside the body, or one that runs
    // past what the body holds, means the packet is malformed rather than incomplete.
    if(n == 0 || length > r.left()) return MgMqttMalformed;
    // Properties are parsed from a sub-reader limited to the declared block length, so a bad
    // property cannot read into the fields or payload that follow. The outer reader then jumps
    // over the whole block; the skip cannot fail because the length was checked against left().
    Reader block(r.at(), length);
    MgMqttBytes skip;
    r.bytes(length, &skip);
    while(block.left() > 0) {
        uint32_t id32 = 0;
        // Identifiers are variable-byte integers, though all defined ones fit one byte.
        const int idn = block.varint(&id32);
        if(idn < 0) return MgMqttBadLength;
        if(idn == 0) return MgMqttMalformed;
        // Variable-byte encoding lets an identifier run past one byte, but every known identifier
        // is at most 0x7F, so any larger value is unknown.
        if(id32 > 0x7F) return MgMqttProtocolError;
        const uint8_t id = static_cast<uint8_t>(id32);
        const PropInfo info = prop_info(id);
        if(info.kind == Kind::None || (info.where & where) == 0) return MgMqttProtocolError;
        // User properties and subscription identifiers are counted, not flagged; only a PUBLISH may carry
        // several identifiers.
        if(id == MgMqttPropSubscriptionId && where != bit(MgMqttCmdPublish) && props->subscription_id_count > 0) {
            return MgMqttProtocolError;
        }
        // Duplicates are caught through the present bits. User properties and subscription
        // identifiers never get a bit (see below), so they pass this check and may repeat.
        if(mg_mqtt_prop_has(props, static_cast<MgMqttPropId>(id))) return MgMqttProtocolError;
        uint32_t value = 0;
        MgMqttBytes text = {nullptr, 0};
        MgMqttBytes text2 = {nullptr, 0};
        switch(info.kind) {
        case Kind::Byte: {
            uint8_t b = 0;
            if(!block.u8(&b)) return MgMqttMalformed;
            value = b;
            break;
        }
        case Kind::U16: {
            uint16_t v = 0;
            if(!block.u16(&v)) return MgMqttMalformed;
            value = v;
            break;
        }
        case Kind::U32:
            if(!block.u32(&value)) return MgMqttMalformed;
            break;
        case Kind::Varint: {
            const int vn = block.varint(&value);
            if(vn < 0) return MgMqttBadLength;
            if(vn == 0) return MgMqttMalformed;
            break;
        }
        case Kind::Utf8: {
            const MgMqttStatus s = read_utf8(block, &text);
            if(s != MgMqttOk) return s;
            break;
        }
        case Kind::Binary:
            if(!block.binary(&text)) return MgMqttMalformed;
            break;
        case Kind::Pair: {
            MgMqttStatus s = read_utf8(block, &text);
            if(s == MgMqttOk) s = read_utf8(block, &text2);
            if(s != MgMqttOk) return s;
            break;
        }
        case Kind::None:
            return MgMqttProtocolError;
        }
        // For example, a Retain Available of 2, or a Receive Maximum of 0, ends decoding with a
        // protocol error.
        if(is_boolean_prop(id) && value > 1) return MgMqttProtocolError;
        if(is_nonzero_prop(id) && value == 0) return MgMqttProtocolError;
        if(id != MgMqttPropUserProperty && id != MgMqttPropSubscriptionId) {
            mg_mqtt_prop_set(props, static_cast<MgMqttPropId>(id));
        }
        switch(id) {
        case MgMqttPropPayloadFormat: props->payload_format = static_cast<uint8_t>(value); break;
        case MgMqttPropMessageExpiry: props->message_expiry = value; break;
        case MgMqttPropContentType: props->content_type = text; break;
        case MgMqttPropResponseTopic:
            if(!mg_mqtt_topic_name_valid(text.buf, text.len)) return MgMqttProtocolError;
            props->response_topic = text;
            break;
        case MgMqttPropCorrelationData: props->correlation_data = text; break;
        case MgMqttPropSubscriptionId:
            if(value == 0) return MgMqttProtocolError;
            // Identifiers past MG_MQTT_MAX_SUBSCRIPTION_IDS are valid on the wire but dropped
            // silently. User properties past MG_MQTT_MAX_USER_PROPERTIES are handled the same way
            // below.
            if(props->subscription_id_count < MG_MQTT_MAX_SUBSCRIPTION_IDS) {
                props->subscription_ids[props->subscription_id_count++] = value;
            }
            break;
        case MgMqttPropSessionExpiry: props->session_expiry = value; break;
        case MgMqttPropAssignedClientId: props->assigned_client_id = text; break;
        case MgMqttPropServerKeepAlive: props->server_keep_alive = static_cast<uint16_t>(value); break;
        case MgMqttPropAuthMethod: props->auth_method = text; break;
        case MgMqttPropAuthData: props->auth_data = text; break;
        case MgMqttPropRequestProblemInfo: props->request_problem_info = static_cast<uint8_t>(value); break;
        case MgMqttPropWillDelay: props->will_delay = value; break;
        case MgMqttPropRequestResponseInfo: props->request_response_info = static_cast<uint8_t>(value); break;
        case MgMqttPropResponseInfo: props->response_info = text; break;
        case MgMqttPropServerReference: props->server_reference = text; break;
        case MgMqttPropReasonString: props->reason_string = text; break;
        case MgMqttPropReceiveMaximum: props->receive_maximum = static_cast<uint16_t>(value); break;
        case MgMqttPropTopicAliasMaximum: props->topic_alias_maximum = static_cast<uint16_t>(value); break;
        case MgMqttPropTopicAlias: props->topic_alias = static_cast<uint16_t>(value); break;
        case MgMqttPropMaximumQos: props->maximum_qos = static_cast<uint8_t>(value); break;
        case MgMqttPropRetainAvailable: props->retain_available = static_cast<uint8_t>(value); break;
        case MgMqttPropUserProperty:
            if(props->user_count < MG_MQTT_MAX_USER_PROPERTIES) {
                props->user[props->user_count].name = text;
                props->user[props->user_count].value = text2;
                props->user_count++;
            }
            break;
        case MgMqttPropMaximumPacketSize: props->maximum_packet_size = value; break;
        case MgMqttPropWildcardSubAvailable: props->wildcard_sub_available = static_cast<uint8_t>(value); break;
        case MgMqttPropSubIdAvailable: props->sub_id_available = static_cast<uint8_t>(value); break;
        case MgMqttPropSharedSubAvailable: props->shared_sub_available = static_cast<uint8_t>(value); break;
        default: break;
        }
    }
    return MgMqttOk;
}

// An acknowledgement (PUBACK to PUBCOMP, DISCONNECT, AUTH) may leave out its reason and properties.
MgMqttStatus read_reason_and_props(Reader& r, uint16_t where, MgMqttPacket* out) {
    // The reason byte is read only when one is present. Otherwise it keeps the zero from the
    // decoder's memset, which is success. With two bytes left after a PUBACK's packet id, this
    // reads the reason, then a property length.
    if(r.left() == 0) return MgMqttOk;
    r.u8(&out->reason);
    if(r.left() == 0) return MgMqttOk;
    return read_props(r, where, &out->props);
}

// Reads a CONNECT body in wire order: protocol name and level, flags, keep-alive, properties,
// client id, then the will's properties, topic and payload, user name and password as the flags
// announce. Any bytes left over make the packet malformed.
MgMqttStatus decode_connect(Reader& r, MgMqttPacket* out) {
    MgMqttBytes name;
    if(read_utf8(r, &name) != MgMqttOk) return MgMqttMalformed;
    if(name.len != 4 || memcmp(name.buf, "MQTT", 4) != 0) return MgMqttProtocolError;
    MgMqttConnectFields& c = out->connect;
    uint8_t flags = 0;
    if(!r.u8(&c.protocol_level) || !r.u8(&flags) || !r.u16(&c.keep_alive)) return MgMqttMalformed;
    if(c.protocol_level != 5) return MgMqttProtocolError;
    // Bit 0 of the connect flags is reserved and must be zero.
    if(flags & 0x01) return MgMqttMalformed;
    c.clean_start = (flags & 0x02) != 0;
    c.has_will = (flags & 0x04) != 0;
    c.will_qos = static_cast<uint8_t>((flags >> 3) & 3);
    c.will_retain = (flags & 0x20) != 0;
    c.has_password = (flags & 0x40) != 0;
    c.has_user = (flags & 0x80) != 0;
    // Will QoS 3 does not exist, and without a will both the will QoS and will retain must be
    // zero. For example, flags 0x08 without 0x04 are malformed.
    if(c.will_qos == 3 || (!c.has_will && (c.will_qos != 0 || c.will_retain))) return MgMqttMalformed;
    MgMqttStatus s = read_props(r, bit(MgMqttCmdConnect), &out->props);
    if(s != MgMqttOk) return s;
    if(read_utf8(r, &c.client_id) != MgMqttOk) return MgMqttMalformed;
    if(c.has_will) {
        s = read_props(r, kWill, &c.will_props);
        if(s != MgMqttOk) return s;
        if(read_utf8(r, &c.will_topic) != MgMqttOk) return MgMqttMalformed;
        if(!mg_mqtt_topic_name_valid(c.will_topic.buf, c.will_topic.len)) return MgMqttTopicInvalid;
        if(!r.binary(&c.will_payload)) return MgMqttMalformed;
    }
    if(c.has_user && read_utf8(r, &c.user) != MgMqttOk) return MgMqttMalformed;
    if(c.has_password && !r.binary(&c.password)) return MgMqttMalformed;
    return r.left() == 0 ? MgMqttOk : MgMqttMalformed;
}

// Decodes the body after the fixed header. `flags` is the low nibble of the first byte, and it
// must match the value each type fixes. `topic_alias_max` is the highest alias this receiver
// accepts in a PUBLISH. On failure, out may hold fields filled in part.
MgMqttStatus decode_body(uint8_t cmd, uint8_t flags, Reader& r, uint16_t topic_alias_max, MgMqttPacket* out) {
    // The packet's own bit in the property masks. read_props receives it so that each property is
    // checked against this packet type.
    const uint16_t where = bit(static_cast<MgMqttCmd>(cmd));
    switch(cmd) {
    case MgMqttCmdConnect:
        if(flags != 0) return MgMqttMalformed;
        return decode_connect(r, out);
    case MgMqttCmdConnack: {
        uint8_t ack_flags = 0;
        if(flags != 0 || !r.u8(&ack_flags) || !r.u8(&out->reason)) return MgMqttMalformed;
        // Only bit 0 of the acknowledge flags (session present) is defined; any other bit set is
        // malformed.
        if(ack_flags & 0xFE) return MgMqttMalformed;
        out->session_present = ack_flags & 1;
        const MgMqttStatus s = read_props(r, where, &out->props);
        if(s != MgMqttOk) return s;
        return r.left() == 0 ? MgMqttOk : MgMqttMalformed;
    }
    case MgMqttCmdPublish: {
        // Flags nibble layout: DUP in bit 3, QoS in bits 1 and 2, RETAIN in bit 0. For example,
        // 0x0B means dup, QoS 1, retain. QoS 0 has no packet id, so DUP may not be set with it.
        out->dup = (flags & 0x08) != 0;
        out->qos = static_cast<uint8_t>((flags >> 1) & 3);
        out->retain = (flags & 0x01) != 0;
        if(out->qos == 3 || (out->qos == 0 && out->dup)) return MgMqttMalformed;
        if(read_utf8(r, &out->topic) != MgMqttOk) return MgMqttMalformed;
        if(out->qos > 0) {
            if(!r.u16(&out->packet_id)) return MgMqttMalformed;
            if(out->packet_id == 0) return MgMqttProtocolError;
        }
        const MgMqttStatus s = read_props(r, where, &out->props);
        if(s != MgMqttOk) return s;
        // Alias values are never 0 (is_nonzero_prop), so with topic_alias_max 0 every alias is
        // refused.
        if(mg_mqtt_prop_has(&out->props, MgMqttPropTopicAlias) && out->props.topic_alias > topic_alias_max) {
            return MgMqttTopicAliasInvalid;
        }
        // An empty topic is allowed only with an alias (which the alias check above has let through).
        if(out->topic.len == 0 ? !mg_mqtt_prop_has(&out->props, MgMqttPropTopicAlias)
                               : !mg_mqtt_topic_name_valid(out->topic.buf, out->topic.len)) {
            return MgMqttTopicInvalid;
        }
        // All of the PUBLISH after the properties is payload, possibly empty. The Reader already
        // limits it to the Remaining Length.
        r.bytes(r.left(), &out->payload);
        if(out->props.payload_format == 1 && !mg_mqtt_utf8_valid(out->payload.buf, out->payload.len)) {
            // The sender promised UTF-8; MQTT calls a broken promise a bad payload format (0x99), which a
            // receiver may also treat as malformed.
            return MgMqttMalformed;
        }
        return MgMqttOk;
    }
    case MgMqttCmdPuback:
    case MgMqttCmdPubrec:
    case MgMqttCmdPubrel:
    case MgMqttCmdPubcomp: {
        // PUBREL's fixed flags must be 0010. PUBACK, PUBREC and PUBCOMP must have all four bits
        // zero.
        if(flags != (cmd == MgMqttCmdPubrel ? 2 : 0)) return MgMqttMalformed;
        if(!r.u16(&out->packet_id)) return MgMqttMalformed;
        if(out->packet_id == 0) return MgMqttProtocolError;
        const MgMqttStatus s = read_reason_and_props(r, where, out);
        if(s != MgMqttOk) return s;
        return r.left() == 0 ? MgMqttOk : MgMqttMalformed;
    }
    case MgMqttCmdSubscribe:
    case MgMqttCmdUnsubscribe: {
        // SUBSCRIBE and UNSUBSCRIBE both require fixed flags 0010.
        if(flags != 2) return MgMqttMalformed;
        if(!r.u16(&out->packet_id)) return MgMqttMalformed;
        if(out->packet_id == 0) return MgMqttProtocolError;
        MgMqttStatus s = read_props(r, where, &out->props);
        if(s != MgMqttOk) return s;
        // The payload keeps its raw form so that mg_mqtt_next_filter can walk it later. Only the
        // count is stored.
        r.bytes(r.left(), &out->payload);
        // Every entry checked here, so that mg_mqtt_next_filter need not report errors.
        Reader list(out->payload.buf, out->payload.len);
        size_t count = 0;
        while(list.left() > 0) {
            MgMqttBytes filter;
            if(read_utf8(list, &filter) != MgMqttOk) return MgMqttMalformed;
            if(!mg_mqtt_topic_filter_valid(filter.buf, filter.len)) return MgMqttTopicInvalid;
            if(cmd == MgMqttCmdSubscribe) {
                uint8_t options = 0;
                if(!list.u8(&options)) return MgMqttMalformed;
                // Subscription options: bits 6 and 7 are reserved, QoS (bits 0 and 1) cannot be 3,
                // and Retain Handling (bits 4 and 5) cannot be 3.
                if((options & 0xC0) || (options & 3) == 3 || ((options >> 4) & 3) == 3) return MgMqttMalformed;
            }
            count++;
        }
        // A subscription list with no entries is a protocol error, not a malformed packet.
        if(count == 0) return MgMqttProtocolError;
        out->filter_count = count;
        return MgMqttOk;
    }
    case MgMqttCmdSuback:
    case MgMqttCmdUnsuback: {
        if(flags != 0) return MgMqttMalformed;
        if(!r.u16(&out->packet_id)) return MgMqttMalformed;
        if(out->packet_id == 0) return MgMqttProtocolError;
        const MgMqttStatus s = read_props(r, where, &out->props);
        if(s != MgMqttOk) return s;
        r.bytes(r.left(), &out->payload);
        // The payload is one reason code per filter, and there must be at least one. It is not
        // matched here against the filter count of the request.
        return out->payload.len > 0 ? MgMqttOk : MgMqttProtocolError;
    }
    case MgMqttCmdPingreq:
    case MgMqttCmdPingresp:
        // PINGREQ and PINGRESP are the two-byte fixed header alone: no flags and no body.
        return flags == 0 && r.left() == 0 ? MgMqttOk : MgMqttMalformed;
    case MgMqttCmdDisconnect:
    case MgMqttCmdAuth: {
        if(flags != 0) return MgMqttMalformed;
        const MgMqttStatus s = read_reason_and_props(r, where, out);
        if(s != MgMqttOk) return s;
        return r.left() == 0 ? MgMqttOk : MgMqttMalformed;
    }
    default:
        return MgMqttMalformed;
    }
}

// ---- writing ----

class Writer {
public:
    // With out null, the Writer only counts bytes. mg_mqtt_encode and props_size use this to learn
    // a size before writing, by running the same write code twice.
    Writer(uint8_t* out, size_t cap)
        : out_(out), cap_(cap) {
    }
    size_t size() const {
        return pos_;
    }
    bool overflow() const {
        return overflow_;
    }
    // Both sides of the check are written so that pos_ + n cannot overflow. On overflow, nothing
    // is written, pos_ stays where it was, and the sticky flag is set for the caller to check at
    // the end.
    void put(const void* data, size_t n) {
        if(n == 0) return;
        if(out_) {
            if(pos_ > cap_ || n > cap_ - pos_) {
                overflow_ = true;
                return;
            }
            memcpy(out_ + pos_, data, n);
        }
        pos_ += n;
    }
    void u8(uint8_t v) {
        put(&v, 1);
    }
    void u16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
        put(b, 4);
    }
    // Four bytes hold any encodable value. A value above kVarintMax encodes to zero bytes, so
    // nothing is written.
    void varint(uint32_t v) {
        uint8_t b[4];
        put(b, mg_mqtt_varint_encode(v, b, sizeof(b)));
    }
    // The length prefix is cut to 16 bits. check_packet has limited every text and binary field
    // passed here to 0xFFFF bytes.
    void binary(MgMqttBytes b) {
        u16(static_cast<uint16_t>(b.len));
        put(b.buf, b.len);
    }

private:
    uint8_t* out_;
    size_t cap_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

// The byte count of a variable-byte integer, with limits at 2^7, 2^14 and 2^21. For example, 200
// needs 2 bytes and 2097152 needs 4. Like the encoder, it assumes the value is at most kVarintMax.
size_t varint_size(uint32_t v) {
    return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}

// Checks a text field before encoding: it must fit a two-byte length, have a buffer unless empty,
// and be valid UTF-8. An empty field passes with a null buffer.
bool utf8_arg(MgMqttBytes b) {
    return b.len <= 0xFFFF && (b.len == 0 || b.buf) && mg_mqtt_utf8_valid(b.buf, b.len);
}
bool binary_arg(MgMqttBytes b) {
    return b.len <= 0xFFFF && (b.len == 0 || b.buf);
}

// Checks the properties that are set against what packet kind `where` may carry.
MgMqttStatus check_props(const MgMqttProps* props, uint16_t where) {
    for(uint8_t id : kPropOrder) {
        if(!mg_mqtt_prop_has(props, static_cast<MgMqttPropId>(id))) continue;
        if((prop_info(id).where & where) == 0) return MgMqttBadArgument;
    }
    // The subscription identifier limit depends on the packet: one for SUBSCRIBE, up to
    // MG_MQTT_MAX_SUBSCRIPTION_IDS for PUBLISH, and none for every other packet, wills included.
    if(props->subscription_id_count > (where == bit(MgMqttCmdSubscribe) ? 1 : (where == bit(MgMqttCmdPublish) ? MG_MQTT_MAX_SUBSCRIPTION_IDS : 0))) {
        return MgMqttBadArgument;
    }
    for(uint8_t i = 0; i < props->subscription_id_count; i++) {
        if(props->subscription_ids[i] == 0 || props->subscription_ids[i] > kVarintMax) return MgMqttBadArgument;
    }
    if(props->user_count > MG_MQTT_MAX_USER_PROPERTIES) return MgMqttBadArgument;
    for(uint8_t i = 0; i < props->user_count; i++) {
        if(!utf8_arg(props->user[i].name) || !utf8_arg(props->user[i].value)) return MgMqttBadArgument;
    }
    // Text fields are checked whether or not their present bit is set. An unset one therefore has
    // to be empty or valid, even though it is never written.
    const MgMqttBytes* texts[] = {&props->content_type, &props->response_topic, &props->assigned_client_id,
                                  &props->auth_method, &props->response_info, &props->server_reference,
                                  &props->reason_string};
    for(const MgMqttBytes* t : texts) {
        if(!utf8_arg(*t)) return MgMqttBadArgument;
    }
    if(!binary_arg(props->correlation_data) || !binary_arg(props->auth_data)) return MgMqttBadArgument;
    if(mg_mqtt_prop_has(props, MgMqttPropResponseTopic) &&
       !mg_mqtt_topic_name_valid(props->response_topic.buf, props->response_topic.len)) {
        return MgMqttBadArgument;
    }
    // Only flagged numeric properties are checked; values of unflagged ones are ignored because
    // they are never written.
    const struct {
        MgMqttPropId id;
        uint32_t value;
    } numbers[] = {
        {MgMqttPropPayloadFormat, props->payload_format},
        {MgMqttPropRequestProblemInfo, props->request_problem_info},
        {MgMqttPropRequestResponseInfo, props->request_response_info},
        {MgMqttPropMaximumQos, props->maximum_qos},
        {MgMqttPropRetainAvailable, props->retain_available},
        {MgMqttPropWildcardSubAvailable, props->wildcard_sub_available},
        {MgMqttPropSubIdAvailable, props->sub_id_available},
        {MgMqttPropSharedSubAvailable, props->shared_sub_available},
        {MgMqttPropReceiveMaximum, props->receive_maximum},
        {MgMqttPropMaximumPacketSize, props->maximum_packet_size},
        {MgMqttPropTopicAlias, props->topic_alias},
    };
    for(const auto& n : numbers) {
        if(!mg_mqtt_prop_has(props, n.id)) continue;
        if(is_boolean_prop(n.id) && n.value > 1) return MgMqttBadArgument;
        if(is_nonzero_prop(n.id) && n.value == 0) return MgMqttBadArgument;
    }
    return MgMqttOk;
}

// Writes each flagged property as a one-byte identifier and its value, in kPropOrder. A one-byte
// identifier matches the variable-byte form because all identifiers are below 0x80. The repeatable
// ones follow: subscription identifiers, then user properties in their stored order.
void write_prop_values(Writer& w, const MgMqttProps* props) {
    for(uint8_t id : kPropOrder) {
        if(!mg_mqtt_prop_has(props, static_cast<MgMqttPropId>(id))) continue;
        w.u8(id);
        switch(id) {
        case MgMqttPropPayloadFormat: w.u8(props->payload_format); break;
        case MgMqttPropMessageExpiry: w.u32(props->message_expiry); break;
        case MgMqttPropContentType: w.binary(props->content_type); break;
        case MgMqttPropResponseTopic: w.binary(props->response_topic); break;
        case MgMqttPropCorrelationData: w.binary(props->correlation_data); break;
        case MgMqttPropSessionExpiry: w.u32(props->session_expiry); break;
        case MgMqttPropAssignedClientId: w.binary(props->assigned_client_id); break;
        case MgMqttPropServerKeepAlive: w.u16(props->server_keep_alive); break;
        case MgMqttPropAuthMethod: w.binary(props->auth_method); break;
        case MgMqttPropAuthData: w.binary(props->auth_data); break;
        case MgMqttPropRequestProblemInfo: w.u8(props->request_problem_info); break;
        case MgMqttPropWillDelay: w.u32(props->will_delay); break;
        case MgMqttPropRequestResponseInfo: w.u8(props->request_response_info); break;
        case MgMqttPropResponseInfo: w.binary(props->response_info); break;
        case MgMqttPropServerReference: w.binary(props->server_reference); break;
        case MgMqttPropReasonString: w.binary(props->reason_string); break;
        case MgMqttPropReceiveMaximum: w.u16(props->receive_maximum); break;
        case MgMqttPropTopicAliasMaximum: w.u16(props->topic_alias_maximum); break;
        case MgMqttPropTopicAlias: w.u16(props->topic_alias); break;
        case MgMqttPropMaximumQos: w.u8(props->maximum_qos); break;
        case MgMqttPropRetainAvailable: w.u8(props->retain_available); break;
        case MgMqttPropMaximumPacketSize: w.u32(props->maximum_packet_size); break;
        case MgMqttPropWildcardSubAvailable: w.u8(props->wildcard_sub_available); break;
        case MgMqttPropSubIdAvailable: w.u8(props->sub_id_available); break;
        case MgMqttPropSharedSubAvailable: w.u8(props->shared_sub_available); break;
        default: break;
        }
    }
    for(uint8_t i = 0; i < props->subscription_id_count; i++) {
        w.u8(MgMqttPropSubscriptionId);
        w.varint(props->subscription_ids[i]);
    }
    for(uint8_t i = 0; i < props->user_count; i++) {
        w.u8(MgMqttPropUserProperty);
        w.binary(props->user[i].name);
        w.binary(props->user[i].value);
    }
}

// Measures the property bytes by a counting dry run of the same writer, so the length prefix
// always matches what write_prop_values later emits.
size_t props_size(const MgMqttProps* props) {
    Writer measure(nullptr, 0);
    write_prop_values(measure, props);
    return measure.size();
}

// A property block is its byte length as a variable-byte integer followed by the properties. An
// empty block is the single byte 0x00.
void write_props(Writer& w, const MgMqttProps* props) {
    w.varint(static_cast<uint32_t>(props_size(props)));
    write_prop_values(w, props);
}

// True when nothing would be written: no present bits, no user properties and no subscription
// identifiers.
bool props_empty(const MgMqttProps* props) {
    return props->present == 0 && props->user_count == 0 && props->subscription_id_count == 0;
}

// Checks the arguments of a packet about to be encoded: properties against the packet type, then
// each type's own fields. It mirrors the rules the decoder enforces, so what mg_mqtt_encode emits
// can be decoded again.
MgMqttStatus check_packet(const MgMqttPacket* p) {
    const uint16_t where = bit(static_cast<MgMqttCmd>(p->cmd));
    MgMqttStatus s = check_props(&p->props, where);
    if(s != MgMqttOk) return s;
    switch(p->cmd) {
    case MgMqttCmdConnect: {
        const MgMqttConnectFields& c = p->connect;
        // User name and password are checked even when their flags are clear. When unused, they
        // must be empty or valid.
        if(!utf8_arg(c.client_id) || !utf8_arg(c.user) || !binary_arg(c.password)) return MgMqttBadArgument;
        if(c.has_will) {
            if(c.will_qos > 2 || !mg_mqtt_topic_name_valid(c.will_topic.buf, c.will_topic.len) ||
               !binary_arg(c.will_payload)) {
                return MgMqttBadArgument;
            }
            s = check_props(&c.will_props, kWill);
            if(s != MgMqttOk) return s;
        }
        return MgMqttOk;
    }
    case MgMqttCmdPublish:
        if(p->qos > 2 || (p->qos == 0 && p->dup) || (p->qos > 0 && p->packet_id == 0)) return MgMqttBadArgument;
        // An empty topic is allowed only with a Topic Alias, as on decoding. A non-empty topic
        // must contain no wildcards.
        if(p->topic.len == 0 ? !mg_mqtt_prop_has(&p->props, MgMqttPropTopicAlias)
                             : !mg_mqtt_topic_name_valid(p->topic.buf, p->topic.len)) {
            return MgMqttBadArgument;
        }
        if(p->payload.len > 0 && !p->payload.buf) return MgMqttBadArgument;
        return MgMqttOk;
    case MgMqttCmdPuback:
    case MgMqttCmdPubrec:
    case MgMqttCmdPubrel:
    case MgMqttCmdPubcomp:
        return p->packet_id != 0 ? MgMqttOk : MgMqttBadArgument;
    case MgMqttCmdSubscribe:
    case MgMqttCmdUnsubscribe:
        // Encoding takes the filters from the filters array, not from payload. Each filter and its
        // options byte get the same checks decode_body makes.
        if(p->packet_id == 0 || p->filter_count == 0 || !p->filters) return MgMqttBadArgument;
        for(size_t i = 0; i < p->filter_count; i++) {
            const MgMqttTopicFilter& f = p->filters[i];
            if(!mg_mqtt_topic_filter_valid(f.filter.buf, f.filter.len)) return MgMqttBadArgument;
            if(p->cmd == MgMqttCmdSubscribe &&
               ((f.options & 0xC0) || (f.options & 3) == 3 || ((f.options >> 4) & 3) == 3)) {
                return MgMqttBadArgument;
            }
        }
        return MgMqttOk;
    case MgMqttCmdSuback:
    case MgMqttCmdUnsuback:
        return p->packet_id != 0 && p->payload.len > 0 && p->payload.buf ? MgMqttOk : MgMqttBadArgument;
    case MgMqttCmdConnack:
    case MgMqttCmdPingreq:
    case MgMqttCmdPingresp:
    case MgMqttCmdDisconnect:
    case MgMqttCmdAuth:
        return MgMqttOk;
    default:
        return MgMqttBadArgument;
    }
}

// Writes the body after the fixed header. It is run twice by mg_mqtt_encode, once counting and
// once writing, so it must produce the same bytes both times and depend only on the packet.
void write_body(Writer& w, const MgMqttPacket* p) {
    switch(p->cmd) {
    case MgMqttCmdConnect: {
        const MgMqttConnectFields& c = p->connect;
        w.binary(mg_mqtt_bytes("MQTT", 4));
        w.u8(5);
        uint8_t flags = 0;
        if(c.clean_start) flags |= 0x02;
        // The will QoS sits in bits 3 and 4. For example, clean start with a QoS 1 retained will,
        // user and password gives 0x02|0x04|0x08|0x20|0x40|0x80 = 0xEE.
        if(c.has_will) flags |= static_cast<uint8_t>(0x04 | (c.will_qos << 3) | (c.will_retain ? 0x20 : 0));
        if(c.has_password) flags |= 0x40;
        if(c.has_user) flags |= 0x80;
        w.u8(flags);
        // The protocol level written above is always 5, whatever packet->connect.protocol_level
        // holds.
        w.u16(c.keep_alive);
        write_props(w, &p->props);
        w.binary(c.client_id);
        if(c.has_will) {
            write_props(w, &c.will_props);
            w.binary(c.will_topic);
            w.binary(c.will_payload);
        }
        if(c.has_user) w.binary(c.user);
        if(c.has_password) w.binary(c.password);
        break;
    }
    case MgMqttCmdConnack:
        w.u8(p->session_present ? 1 : 0);
        w.u8(p->reason);
        write_props(w, &p->props);
        break;
    case MgMqttCmdPublish:
        w.binary(p->topic);
        if(p->qos > 0) w.u16(p->packet_id);
        write_props(w, &p->props);
        // The payload has no length prefix. The receiver finds its end from the Remaining Length.
        w.put(p->payload.buf, p->payload.len);
        break;
    case MgMqttCmdPuback:
    case MgMqttCmdPubrec:
    case MgMqttCmdPubrel:
    case MgMqttCmdPubcomp:
        w.u16(p->packet_id);
        // The short form (packet id only) when there is nothing else to say.
        if(p->reason != 0 || !props_empty(&p->props)) {
            w.u8(p->reason);
            if(!props_empty(&p->props)) write_props(w, &p->props);
        }
        break;
    case MgMqttCmdSubscribe:
    case MgMqttCmdUnsubscribe:
        w.u16(p->packet_id);
        write_props(w, &p->props);
        for(size_t i = 0; i < p->filter_count; i++) {
            w.binary(p->filters[i].filter);
            if(p->cmd == MgMqttCmdSubscribe) w.u8(p->filters[i].options);
        }
        break;
    case MgMqttCmdSuback:
    case MgMqttCmdUnsuback:
        w.u16(p->packet_id);
        write_props(w, &p->props);
        // The reason codes are copied as given, one byte each, with no length prefix.
        w.put(p->payload.buf, p->payload.len);
        break;
    case MgMqttCmdDisconnect:
    case MgMqttCmdAuth:
        // A DISCONNECT or AUTH with reason 0 and no properties has an empty body, so the packet is
        // just the two bytes of its fixed header.
        if(p->reason != 0 || !props_empty(&p->props)) {
            w.u8(p->reason);
            if(!props_empty(&p->props)) write_props(w, &p->props);
        }
        break;
    default:
        break;
    }
}

// The low nibble of the first byte. For example, a QoS 2 retained PUBLISH gives 0x05, and a DUP
// QoS 1 one gives 0x0A. PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry 0010.
uint8_t fixed_flags(const MgMqttPacket* p) {
    switch(p->cmd) {
    case MgMqttCmdPublish:
        return static_cast<uint8_t>((p->dup ? 0x08 : 0) | (p->qos << 1) | (p->retain ? 1 : 0));
    case MgMqttCmdPubrel:
    case MgMqttCmdSubscribe:
    case MgMqttCmdUnsubscribe:
        return 2;
    default:
        return 0;
    }
}

// Decodes one code point from s, which must hold at least one byte. On success it sets *used to
// the sequence length; on failure it leaves *used alone.
uint32_t decode_utf8_char(const uint8_t* s, size_t len, size_t* used) {
    // Returns 0xFFFFFFFF for an invalid sequence.
    const uint8_t c = s[0];
    uint32_t cp;
    size_t n;
    if(c < 0x80) {
        *used = 1;
        return c;
    } else if((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        n = 2;
    } else if((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        n = 3;
    } else if((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        n = 4;
    } else {
        return 0xFFFFFFFFu;
    }
    if(len < n) return 0xFFFFFFFFu;
    for(size_t i = 1; i < n; i++) {
        if((s[i] & 0xC0) != 0x80) return 0xFFFFFFFFu;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The smallest code point each length may encode, indexed by length. A longer form than needed
    // is refused: 0xC0 0x80 decodes to 0 with n = 2, which is below 0x80, so it is invalid.
    // Surrogates and values above U+10FFFF are refused too.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if(cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFFFFFFu;
    *used = n;
    return cp;
}

} // namespace

extern "C" {

// A fixed English text for each status. Values outside the enum fall through to "unknown".
const char* mg_mqtt_status_text(MgMqttStatus status) {
    switch(status) {
    case MgMqttOk: return "ok";
    case MgMqttIncomplete: return "incomplete packet";
    case MgMqttBadLength: return "bad length";
    case MgMqttMalformed: return "malformed packet";
    case MgMqttProtocolError: return "protocol error";
    case MgMqttTopicInvalid: return "topic name invalid";
    case MgMqttTopicAliasInvalid: return "topic alias invalid";
    case MgMqttTooLarge: return "packet too large";
    case MgMqttNoRoom: return "no room for the packet";
    case MgMqttBadArgument: return "bad argument";
    case MgMqttNotConnected: return "not connected";
    case MgMqttBusy: return "too many messages in flight";
    case MgMqttSendFailed: return "send failed";
    }
    return "unknown";
}

// The MQTT reason code to send in a DISCONNECT after a decode failure. Statuses without a code of
// their own, including BadLength and Incomplete, map to Malformed Packet.
uint8_t mg_mqtt_status_reason(MgMqttStatus status) {
    switch(status) {
    case MgMqttProtocolError: return MgMqttReasonProtocolError;
    case MgMqttTopicInvalid: return MgMqttReasonTopicNameInvalid;
    case MgMqttTopicAliasInvalid: return MgMqttReasonTopicAliasInvalid;
    case MgMqttTooLarge: return MgMqttReasonPacketTooLarge;
    default: return MgMqttReasonMalformedPacket;
    }
}

// Writes the 7 low bits first and sets bit 7 while more follow: 321 becomes 0xC1 0x02. It returns
// the byte count, or 0 when the value exceeds kVarintMax or cap is too small, in which case out
// may already hold some bytes.
size_t mg_mqtt_varint_encode(uint32_t value, uint8_t* out, size_t cap) {
    if(value > kVarintMax) return 0;
    size_t n = 0;
    do {
        if(n >= cap) return 0;
        uint8_t b = value & 0x7F;
        value >>= 7;
        if(value) b |= 0x80;
        out[n++] = b;
    } while(value);
    return n;
}

// Returns the byte count (1 to 4), 0 when the input ends before a byte without the continuation
// bit, and -1 when four bytes all carry it. For example, 0xC1 0x02 gives 0x41 + (2 << 7) = 321 and
// returns 2. On 0 or -1, *value is left unchanged.
int mg_mqtt_varint_decode(const uint8_t* in, size_t len, uint32_t* value) {
    uint32_t v = 0;
    for(size_t i = 0; i < 4; i++) {
        if(i >= len) return 0;
        v |= static_cast<uint32_t>(in[i] & 0x7F) << (7 * i);
        if((in[i] & 0x80) == 0) {
            *value = v;
            return static_cast<int>(i + 1);
        }
    }
    return -1;
}

bool mg_mqtt_utf8_valid(const uint8_t* text, size_t len) {
    size_t i = 0;
    while(i < len) {
        size_t used = 0;
        const uint32_t cp = decode_utf8_char(text + i, len - i, &used);
        // U+0000 is refused along with broken sequences, because MQTT strings may not contain it.
        if(cp == 0 || cp == 0xFFFFFFFFu) return false;
        i += used;
    }
    return true;
}

// A topic name must not be empty, must fit a two-byte length, and must contain no '+' or '#'
// anywhere.
bool mg_mqtt_topic_name_valid(const uint8_t* text, size_t len) {
    if(len == 0 || len > 0xFFFF || !mg_mqtt_utf8_valid(text, len)) return false;
    return memchr(text, '+', len) == nullptr && memchr(text, '#', len) == nullptr;
}

// A '+' must fill a whole level, and a '#' must fill the whole last level. So "a/+/b", "+" and
// "a/#" pass, while "a/b+", "#/a" and "a/#/b" fail.
bool mg_mqtt_topic_filter_valid(const uint8_t* text, size_t len) {
    if(len == 0 || len > 0xFFFF || !mg_mqtt_utf8_valid(text, len)) return false;
    for(size_t i = 0; i < len; i++) {
        const bool level_start = i == 0 || text[i - 1] == '/';
        const bool level_end = i + 1 == len || text[i + 1] == '/';
        if(text[i] == '+' && !(level_start && level_end)) return false;
        if(text[i] == '#' && !(level_start && i + 1 == len)) return false;
    }
    return true;
}

// Works out the whole packet size from the fixed header alone. It needs the type byte and at least
// one length byte, and it reports TooLarge as soon as the length is known, before the rest
// arrives. For example, 0x30 0x0A gives 1 + 1 + 10 = 12 bytes. A max_size of 0 means the protocol
// maximum.
MgMqttStatus mg_mqtt_frame_length(const uint8_t* buf, size_t len, size_t max_size, size_t* total) {
    if(len < 2) return MgMqttIncomplete;
    uint32_t remaining = 0;
    const int n = mg_mqtt_varint_decode(buf + 1, len - 1, &remaining);
    if(n < 0) return MgMqttBadLength;
    if(n == 0) return MgMqttIncomplete;
    const size_t whole = 1 + static_cast<size_t>(n) + remaining;
    if(whole > (max_size ? max_size : kProtocolMaxPacket)) return MgMqttTooLarge;
    *total = whole;
    return MgMqttOk;
}

// Decodes one packet from the front of buf. It returns Incomplete until all total bytes are there.
// On success it sets *consumed so the caller can drop those bytes and keep any later packet. The
// output points into buf, and *consumed is never set on failure.
MgMqttStatus mg_mqtt_decode(const uint8_t* buf, size_t len, size_t max_size, uint16_t topic_alias_max,
                            MgMqttPacket* out, size_t* consumed) {
    size_t total = 0;
    const MgMqttStatus framed = mg_mqtt_frame_length(buf, len, max_size, &total);
    if(framed != MgMqttOk) return framed;
    if(len < total) return MgMqttIncomplete;
    memset(out, 0, sizeof(*out));
    out->cmd = buf[0] >> 4;
    const uint8_t flags = buf[0] & 0x0F;
    uint32_t remaining = 0;
    // This decodes the same length a second time; framing has already succeeded, so n is positive
    // here. The body Reader is limited to the Remaining Length so that it never reads into the
    // next packet.
    const int n = mg_mqtt_varint_decode(buf + 1, len - 1, &remaining);
    Reader r(buf + 1 + n, remaining);
    // Type 0 is reserved, so it is malformed. Its bit would also collide with kWill in the
    // property masks.
    const MgMqttStatus s = out->cmd == 0 ? MgMqttMalformed : decode_body(out->cmd, flags, r, topic_alias_max, out);
    if(s != MgMqttOk) return s;
    *consumed = total;
    return MgMqttOk;
}

// Walks the filters of a decoded SUBSCRIBE or UNSUBSCRIBE. Start *offset at 0 and call until the
// result is false. decode_body has already checked every entry, so false means the end of the
// list. UNSUBSCRIBE entries report options 0.
bool mg_mqtt_next_filter(const MgMqttPacket* packet, size_t* offset, MgMqttTopicFilter* out) {
    if(packet->cmd != MgMqttCmdSubscribe && packet->cmd != MgMqttCmdUnsubscribe) return false;
    if(*offset >= packet->payload.len) return false;
    Reader r(packet->payload.buf + *offset, packet->payload.len - *offset);
    if(!r.binary(&out->filter)) return false;
    out->options = 0;
    if(packet->cmd == MgMqttCmdSubscribe && !r.u8(&out->options)) return false;
    *offset = static_cast<size_t>(r.at() - packet->payload.buf);
    return true;
}

// Checks the packet, measures the body in a counting pass, then writes the fixed header and the
// body. *len is always set once the checks pass, so a call with out null, or one that gets NoRoom,
// tells the caller how big a buffer is needed.
MgMqttStatus mg_mqtt_encode(const MgMqttPacket* packet, uint8_t* out, size_t cap, size_t* len) {
    const MgMqttStatus s = check_packet(packet);
    if(s != MgMqttOk) return s;
    Writer measure(nullptr, 0);
    write_body(measure, packet);
    const size_t body = measure.size();
    // The body must fit a four-byte Remaining Length. Otherwise the header could not encode it.
    if(body > kVarintMax) return MgMqttTooLarge;
    const size_t total = 1 + varint_size(static_cast<uint32_t>(body)) + body;
    *len = total;
    if(!out) return MgMqttOk;
    if(total > cap) return MgMqttNoRoom;
    Writer w(out, cap);
    w.u8(static_cast<uint8_t>((packet->cmd << 4) | fixed_flags(packet)));
    w.varint(static_cast<uint32_t>(body));
    write_body(w, packet);
    return w.overflow() ? MgMqttNoRoom : MgMqttOk;
}

// Zeroes the packet: no properties, reason 0, QoS 0, empty fields. It sets the type and gives the
// CONNECT fields protocol level 5, the only level decode_connect accepts.
void mg_mqtt_packet_init(MgMqttPacket* packet, MgMqttCmd cmd) {
    memset(packet, 0, sizeof(*packet));
    packet->cmd = static_cast<uint8_t>(cmd);
    packet->connect.protocol_level = 5;
}

} // extern "C"
