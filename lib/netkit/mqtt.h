// MQTT 5 client session over any byte transport: CONNECT and CONNACK, QoS 0/1/2 both ways, subscriptions,
// keep-alive with a response time-out, session resumption. Bytes come in through mg_mqtt_client_input, go out
// through the transport's send; time is passed in. One thread drives a client; callbacks run on it.
#pragma once

#include "mqtt_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MgMqttClient MgMqttClient;

typedef struct {
    // Queues bytes for the broker; false when it cannot (the client then closes the connection).
    bool (*send)(void* context, const uint8_t* data, size_t len);
    // Closes the transport once what was queued has gone. The client calls it at most once per connection and
    // ignores whatever the transport still delivers afterwards.
    void (*close)(void* context);
    void* context;
} MgMqttTransport;

typedef enum {
    MgMqttStateIdle,       // no connection
    MgMqttStateConnecting, // CONNECT sent, waiting for CONNACK
    MgMqttStateConnected,  // CONNACK accepted
} MgMqttState;

// Why a connection ended (the on_close callback).
typedef enum {
    MgMqttCloseByClient,      // mg_mqtt_client_disconnect
    MgMqttCloseByServer,      // DISCONNECT from the broker (reason given)
    MgMqttCloseRefused,       // CONNACK with a failure reason (reason given)
    MgMqttCloseProtocolError, // the broker broke the protocol; DISCONNECT sent with the reason given
    MgMqttCloseTransport,     // the transport ended or failed to send
    MgMqttClosePingTimeout,   // no PINGRESP within the ping time-out
    MgMqttCloseConnectTimeout,// no CONNACK within the connect time-out
} MgMqttCloseCause;

const char* mg_mqtt_close_cause_text(MgMqttCloseCause cause);

// A received application message; everything points into the client's input and is valid during the call.
typedef struct {
    MgMqttBytes topic;
    MgMqttBytes payload;
    uint8_t qos;
    bool retain;
    bool dup;
    uint16_t packet_id;
    const MgMqttProps* props;
} MgMqttMessage;

typedef struct {
    // CONNACK, accepted or not (reason >= 0x80: refused; the connection then closes).
    void (*on_connect)(MgMqttClient* client, const MgMqttPacket* connack, void* context);
    void (*on_message)(MgMqttClient* client, const MgMqttMessage* message, void* context);
    // A QoS 1 or 2 publication ended: reason below 0x80 means the broker took it; 0x80 (unspecified error) is
    // also given when the broker did not keep the session, so that it will never be acknowledged.
    void (*on_publish_done)(MgMqttClient* client, uint16_t packet_id, uint8_t reason, void* context);
    // SUBACK or UNSUBACK: one reason code per filter; count 0 when the connection ended before the answer.
    void (*on_subscribe)(MgMqttClient* client, uint16_t packet_id, const uint8_t* reasons, size_t count,
                         void* context);
    void (*on_unsubscribe)(MgMqttClient* client, uint16_t packet_id, const uint8_t* reasons, size_t count,
                           void* context);
    void (*on_close)(MgMqttClient* client, MgMqttCloseCause cause, uint8_t reason, void* context);
    void* context;
} MgMqttCallbacks;

#define MG_MQTT_DEFAULT_MAX_PACKET 16384u
#define MG_MQTT_LIMIT_MAX_PACKET (1024u * 1024u)
#define MG_MQTT_DEFAULT_RECEIVE_MAXIMUM 16u
#define MG_MQTT_DEFAULT_INFLIGHT 16u
#define MG_MQTT_DEFAULT_PING_TIMEOUT_MS 10000u
#define MG_MQTT_DEFAULT_CONNECT_TIMEOUT_MS 30000u

typedef struct {
    MgMqttBytes client_id; // may be empty: the broker then assigns one (mg_mqtt_client_assigned_id)
    bool has_user;
    MgMqttBytes user;
    bool has_password;
    MgMqttBytes password;
    bool clean_start;
    uint16_t keep_alive_s;        // 0: no automatic PINGREQ (mg_mqtt_client_ping still works)
    uint32_t session_expiry_s;    // announced when not 0
    uint16_t receive_maximum;     // QoS 1/2 messages the broker may send unacknowledged; 0: 16
    uint32_t maximum_packet_size; // announced and enforced on receive; 0: 16384, at most 1 MiB
    uint16_t max_inflight;        // own QoS 1/2 publications awaiting their end; 0: 16
    uint32_t ping_timeout_ms;     // 0: 10 000
    uint32_t connect_timeout_ms;  // 0: 30 000
    const MgMqttUserProperty* user_props;
    uint8_t user_prop_count;
} MgMqttConnectOptions;

typedef struct {
    MgMqttBytes topic;
    MgMqttBytes payload;
    uint8_t qos;
    bool retain;
    const MgMqttProps* props; // may be null; only properties a PUBLISH may carry
} MgMqttPublishArgs;

MgMqttClient* mg_mqtt_client_alloc(const MgMqttCallbacks* callbacks);
// Not from inside one of the client's callbacks.
void mg_mqtt_client_free(MgMqttClient* client);

// Starts a connection over a transport that is up: sends CONNECT. Outbound QoS 1/2 state of an earlier
// connection is kept for the broker's session (resent with DUP when CONNACK says the session is present).
MgMqttStatus mg_mqtt_client_connect(MgMqttClient* client, const MgMqttTransport* transport,
                                    const MgMqttConnectOptions* options, uint64_t now_ms);

// Bytes from the broker, in any pieces.
void mg_mqtt_client_input(MgMqttClient* client, const uint8_t* data, size_t len, uint64_t now_ms);
// Keep-alive, ping and connect time-outs. Call at least every second while connected.
void mg_mqtt_client_poll(MgMqttClient* client, uint64_t now_ms);
// When mg_mqtt_client_poll next has something to do (a connect or ping time-out, a keep-alive ping), in the
// time of the calls; UINT64_MAX when nothing is due. Sending moves the keep-alive later, so polling at this time
// may find nothing to do yet.
uint64_t mg_mqtt_client_next_due(const MgMqttClient* client);
// The transport ended by itself (or after the client asked it to close).
void mg_mqtt_client_transport_closed(MgMqttClient* client);

// QoS 0 goes out at once; QoS 1 and 2 get a packet id (in *packet_id, may be null) and end in on_publish_done.
MgMqttStatus mg_mqtt_client_publish(MgMqttClient* client, const MgMqttPublishArgs* args, uint16_t* packet_id);
MgMqttStatus mg_mqtt_client_subscribe(MgMqttClient* client, const MgMqttTopicFilter* filters, size_t count,
                                      const MgMqttProps* props, uint16_t* packet_id);
MgMqttStatus mg_mqtt_client_unsubscribe(MgMqttClient* client, const MgMqttTopicFilter* filters, size_t count,
                                        uint16_t* packet_id);
// Sends PINGREQ now; without PINGRESP within the ping time-out the connection counts as lost.
MgMqttStatus mg_mqtt_client_ping(MgMqttClient* client, uint64_t now_ms);
// Sends DISCONNECT with the reason and closes the transport.
MgMqttStatus mg_mqtt_client_disconnect(MgMqttClient* client, uint8_t reason);

MgMqttState mg_mqtt_client_state(const MgMqttClient* client);
// The Assigned Client Identifier of the last CONNACK (empty when the broker gave none).
MgMqttBytes mg_mqtt_client_assigned_id(const MgMqttClient* client);
// The keep-alive in force: the broker's Server Keep Alive when it sent one, else the one asked for.
uint16_t mg_mqtt_client_keep_alive(const MgMqttClient* client);
// The broker's Maximum Packet Size (0: no limit given) and Receive Maximum.
uint32_t mg_mqtt_client_server_max_packet(const MgMqttClient* client);
uint16_t mg_mqtt_client_server_receive_maximum(const MgMqttClient* client);
// Whether a PINGREQ waits for its PINGRESP.
bool mg_mqtt_client_ping_pending(const MgMqttClient* client);
// Own QoS 1/2 publications not yet ended.
size_t mg_mqtt_client_inflight(const MgMqttClient* client);

#ifdef __cplusplus
}
#endif
