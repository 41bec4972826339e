// MQTT 5 packets: every packet type encoded into and decoded from bounded byte buffers, with properties.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MgMqttCmdConnect = 1,
    MgMqttCmdConnack = 2,
    MgMqttCmdPublish = 3,
    MgMqttCmdPuback = 4,
    MgMqttCmdPubrec = 5,
    MgMqttCmdPubrel = 6,
    MgMqttCmdPubcomp = 7,
    MgMqttCmdSubscribe = 8,
    MgMqttCmdSuback = 9,
    MgMqttCmdUnsubscribe = 10,
    MgMqttCmdUnsuback = 11,
    MgMqttCmdPingreq = 12,
    MgMqttCmdPingresp = 13,
    MgMqttCmdDisconnect = 14,
    MgMqttCmdAuth = 15,
} MgMqttCmd;

// Reason codes this kit sends or acts upon.
enum {
    MgMqttReasonSuccess = 0x00,
    MgMqttReasonGrantedQos1 = 0x01,
    MgMqttReasonGrantedQos2 = 0x02,
    MgMqttReasonNoMatchingSubscribers = 0x10,
    MgMqttReasonUnspecifiedError = 0x80,
    MgMqttReasonMalformedPacket = 0x81,
    MgMqttReasonProtocolError = 0x82,
    MgMqttReasonImplementationSpecific = 0x83,
    MgMqttReasonTopicNameInvalid = 0x90,
    MgMqttReasonPacketIdInUse = 0x91,
    MgMqttReasonPacketIdNotFound = 0x92,
    MgMqttReasonReceiveMaximumExceeded = 0x93,
    MgMqttReasonTopicAliasInvalid = 0x94,
    MgMqttReasonPacketTooLarge = 0x95,
    MgMqttReasonKeepAliveTimeout = 0x8D,
};

// Results of the codec; a decoding error names the reason code a DISCONNECT gives for it
// (mg_mqtt_status_reason).
typedef enum {
    MgMqttOk = 0,
    MgMqttIncomplete,        // more bytes are needed
    MgMqttBadLength,         // a variable-byte integer of more than 4 bytes, or lengths that disagree
    MgMqttMalformed,         // fields that do not fit the packet, bad flags, bad UTF-8
    MgMqttProtocolError,     // a property that the packet must not carry, twice, or with a bad value
    MgMqttTopicInvalid,      // a topic name that is empty, has wildcards or a NUL character
    MgMqttTopicAliasInvalid, // a topic alias this client never allowed
    MgMqttTooLarge,          // more than the maximum packet size
    MgMqttNoRoom,            // the output buffer is too small
    MgMqttBadArgument,       // what the caller asked to encode breaks a rule of the protocol
    MgMqttNotConnected,      // the client has no accepted connection
    MgMqttBusy,              // as many QoS 1 and 2 messages in flight as the broker or the client allows
    MgMqttSendFailed,        // the transport did not take the bytes (the connection is then closed)
} MgMqttStatus;

const char* mg_mqtt_status_text(MgMqttStatus status);
// The DISCONNECT reason for a decoding error (0x81 when the error has no more precise one).
uint8_t mg_mqtt_status_reason(MgMqttStatus status);

// Bytes that are not copied: a decoded packet points into the buffer it was decoded from.
typedef struct {
    const uint8_t* buf;
    size_t len;
} MgMqttBytes;

typedef struct {
    MgMqttBytes name;
    MgMqttBytes value;
} MgMqttUserProperty;

#define MG_MQTT_MAX_USER_PROPERTIES 8
#define MG_MQTT_MAX_SUBSCRIPTION_IDS 4

// Property identifiers; the presence bit of property ID is (1u << MgMqttPropBit...) below.
typedef enum {
    MgMqttPropPayloadFormat = 0x01,
    MgMqttPropMessageExpiry = 0x02,
    MgMqttPropContentType = 0x03,
    MgMqttPropResponseTopic = 0x08,
    MgMqttPropCorrelationData = 0x09,
    MgMqttPropSubscriptionId = 0x0B,
    MgMqttPropSessionExpiry = 0x11,
    MgMqttPropAssignedClientId = 0x12,
    MgMqttPropServerKeepAlive = 0x13,
    MgMqttPropAuthMethod = 0x15,
    MgMqttPropAuthData = 0x16,
    MgMqttPropRequestProblemInfo = 0x17,
    MgMqttPropWillDelay = 0x18,
    MgMqttPropRequestResponseInfo = 0x19,
    MgMqttPropResponseInfo = 0x1A,
    MgMqttPropServerReference = 0x1C,
    MgMqttPropReasonString = 0x1F,
    MgMqttPropReceiveMaximum = 0x21,
    MgMqttPropTopicAliasMaximum = 0x22,
    MgMqttPropTopicAlias = 0x23,
    MgMqttPropMaximumQos = 0x24,
    MgMqttPropRetainAvailable = 0x25,
    MgMqttPropUserProperty = 0x26,
    MgMqttPropMaximumPacketSize = 0x27,
    MgMqttPropWildcardSubAvailable = 0x28,
    MgMqttPropSubIdAvailable = 0x29,
    MgMqttPropSharedSubAvailable = 0x2A,
} MgMqttPropId;

// All properties of one packet. A property is there when its bit is set in `present` (mg_mqtt_prop_has);
// user properties and subscription identifiers have no bit and are counted instead. Decoding keeps at most
// MG_MQTT_MAX_USER_PROPERTIES user properties (later ones are checked and skipped).
typedef struct {
    uint64_t present;
    uint8_t payload_format;
    uint32_t message_expiry;
    MgMqttBytes content_type;
    MgMqttBytes response_topic;
    MgMqttBytes correlation_data;
    uint32_t subscription_ids[MG_MQTT_MAX_SUBSCRIPTION_IDS];
    uint8_t subscription_id_count;
    uint32_t session_expiry;
    MgMqttBytes assigned_client_id;
    uint16_t server_keep_alive;
    MgMqttBytes auth_method;
    MgMqttBytes auth_data;
    uint8_t request_problem_info;
    uint32_t will_delay;
    uint8_t request_response_info;
    MgMqttBytes response_info;
    MgMqttBytes server_reference;
    MgMqttBytes reason_string;
    uint16_t receive_maximum;
    uint16_t topic_alias_maximum;
    uint16_t topic_alias;
    uint8_t maximum_qos;
    uint8_t retain_available;
    uint32_t maximum_packet_size;
    uint8_t wildcard_sub_available;
    uint8_t sub_id_available;
    uint8_t shared_sub_available;
    MgMqttUserProperty user[MG_MQTT_MAX_USER_PROPERTIES];
    uint8_t user_count;
} MgMqttProps;

static inline bool mg_mqtt_prop_has(const MgMqttProps* props, MgMqttPropId id) {
    return (props->present >> id) & 1u;
}
static inline void mg_mqtt_prop_set(MgMqttProps* props, MgMqttPropId id) {
    props->present |= (uint64_t)1u << id;
}

// One entry of SUBSCRIBE (filter and options) or UNSUBSCRIBE (filter only).
// Options: bits 0-1 maximum QoS, bit 2 No Local, bit 3 Retain As Published, bits 4-5 Retain Handling.
typedef struct {
    MgMqttBytes filter;
    uint8_t options;
} MgMqttTopicFilter;

typedef struct {
    uint8_t protocol_level; // 5
    bool clean_start;
    uint16_t keep_alive;
    MgMqttBytes client_id;
    bool has_will;
    uint8_t will_qos;
    bool will_retain;
    MgMqttProps will_props;
    MgMqttBytes will_topic;
    MgMqttBytes will_payload;
    bool has_user;
    MgMqttBytes user;
    bool has_password;
    MgMqttBytes password;
} MgMqttConnectFields;

// One packet. Which fields count depends on `cmd`:
// PUBLISH: qos, dup, retain, topic, packet_id (QoS 1 and 2), props, payload.
// PUBACK, PUBREC, PUBREL, PUBCOMP: packet_id, reason, props.
// CONNACK: session_present, reason, props. DISCONNECT, AUTH: reason, props.
// SUBSCRIBE, UNSUBSCRIBE: packet_id, props, filters/filter_count to encode; decoding leaves the list in
// payload (read it with mg_mqtt_next_filter). SUBACK, UNSUBACK: packet_id, props, payload = reason codes.
// CONNECT: connect, props.
typedef struct {
    uint8_t cmd;
    uint8_t qos;
    bool dup;
    bool retain;
    bool session_present;
    uint8_t reason;
    uint16_t packet_id;
    MgMqttBytes topic;
    MgMqttBytes payload;
    MgMqttProps props;
    const MgMqttTopicFilter* filters;
    size_t filter_count;
    MgMqttConnectFields connect;
} MgMqttPacket;

// Variable-byte integers (1 to 4 bytes, values up to 268 435 455). Encoding returns the length (0 when the
// value is too large or cap too small); decoding returns the length, 0 for too few bytes, -1 when malformed.
size_t mg_mqtt_varint_encode(uint32_t value, uint8_t* out, size_t cap);
int mg_mqtt_varint_decode(const uint8_t* in, size_t len, uint32_t* value);

// Whether text is valid UTF-8 as MQTT wants it: no U+0000, no surrogates, no overlong forms.
bool mg_mqtt_utf8_valid(const uint8_t* text, size_t len);
// A topic name to publish on: valid UTF-8, non-empty, at most 65 535 bytes, no wildcard.
bool mg_mqtt_topic_name_valid(const uint8_t* text, size_t len);
// A topic filter to subscribe with: valid UTF-8, non-empty, wildcards only as whole levels, "#" last.
bool mg_mqtt_topic_filter_valid(const uint8_t* text, size_t len);

// Looks at the fixed header: the packet's whole length (header included) once enough bytes are there.
// MgMqttIncomplete while fewer than 5 bytes cannot yet tell; MgMqttTooLarge when it exceeds max_size
// (0 = no limit beyond the protocol's), so that an oversized packet is refused before it is buffered.
MgMqttStatus mg_mqtt_frame_length(const uint8_t* buf, size_t len, size_t max_size, size_t* total);

// Decodes one whole packet from the front of buf. On MgMqttOk *consumed is its length and out points into
// buf. topic_alias_max is the largest Topic Alias this side allowed (0: none).
MgMqttStatus mg_mqtt_decode(const uint8_t* buf, size_t len, size_t max_size, uint16_t topic_alias_max,
                            MgMqttPacket* out, size_t* consumed);

// The next entry of a decoded SUBSCRIBE or UNSUBSCRIBE; *offset starts at 0. False after the last.
bool mg_mqtt_next_filter(const MgMqttPacket* packet, size_t* offset, MgMqttTopicFilter* out);

// Encodes packet into out (at most cap bytes) and sets *len. With out null only measures.
MgMqttStatus mg_mqtt_encode(const MgMqttPacket* packet, uint8_t* out, size_t cap, size_t* len);

// A packet cleared to encode: cmd set, everything else empty.
void mg_mqtt_packet_init(MgMqttPacket* packet, MgMqttCmd cmd);

static inline MgMqttBytes mg_mqtt_bytes(const void* buf, size_t len) {
    MgMqttBytes b = {(const uint8_t*)buf, len};
    return b;
}

#ifdef __cplusplus
}
#endif
