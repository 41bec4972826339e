// An MQTT 5 session carried by a connection of the manager: TCP or TLS, its time-outs on manager timers, and a
// bounded hand-over through which other threads publish and subscribe without touching the connection.
#pragma once

#include "mqtt.h"
#include "netkit.h"
#include "tls.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MgMqttConn MgMqttConn;

typedef struct {
    // The session's events, as for a bare client (their context is mqtt.context). on_close comes once for every
    // mg_mqtt_conn_open that returned true, also when the connection or its TLS handshake failed before CONNECT
    // (cause MgMqttCloseTransport; mg_mqtt_conn_error tells why).
    MgMqttCallbacks mqtt;
    // A request another thread posted has been handed to the session (on the manager's thread): the status of
    // the publish or subscribe, and its packet id (0 for QoS 0).
    void (*on_posted)(MgMqttConn* conn, uintptr_t tag, MgMqttStatus status, uint16_t packet_id, void* context);
} MgMqttConnCallbacks;

typedef struct {
    const char* url; // "mqtt://host[:1883]" or "mqtts://host[:8883]" (also "tcp://" and "tls://" with a port)
    // TLS for mqtts:// and tls:// (required there). The structure is copied; what it points to must stay until
    // on_connect or on_close. The server name defaults to the URL's host.
    const struct mg_tls_opts* tls;
    // CONNECT; copied with the texts it points to.
    MgMqttConnectOptions connect;
} MgMqttConnOptions;

// Most requests and bytes (topics, payloads and properties together) that other threads may have waiting.
#define MG_MQTT_POST_QUEUE 16u
#define MG_MQTT_POST_BYTES (64u * 1024u)

// On the manager's thread, which must have called mg_wakeup_init for posts from other threads to wake it.
MgMqttConn* mg_mqtt_conn_alloc(struct mg_mgr* mgr, const MgMqttConnCallbacks* callbacks);
// Closes the connection at once (on_close is not called) and drops what was posted. Other threads must have
// stopped posting; not from inside one of the connection's callbacks.
void mg_mqtt_conn_free(MgMqttConn* conn);

// Makes the connection: TCP, then TLS where asked, then CONNECT. False when a connection is already open or
// cannot be started (bad URL or options, no socket); no callback follows then.
bool mg_mqtt_conn_open(MgMqttConn* conn, const MgMqttConnOptions* options);
// Ends the connection: DISCONNECT (normal) once connected, then close after what is queued; before that, at
// once. on_close follows.
void mg_mqtt_conn_close(MgMqttConn* conn);

// The session, for mg_mqtt_client_publish, _subscribe and the rest on the manager's thread.
MgMqttClient* mg_mqtt_conn_client(MgMqttConn* conn);
// The connection carrying the session (null when none), and the bytes it has queued for the broker.
struct mg_connection* mg_mqtt_conn_connection(MgMqttConn* conn);
size_t mg_mqtt_conn_send_pending(MgMqttConn* conn);
// Why the last connection failed before the session could tell ("connection refused", "TLS: …"); empty if not.
const char* mg_mqtt_conn_error(const MgMqttConn* conn);

// From any thread, never waiting: copies the publication (topic, payload and the properties a PUBLISH carries)
// and wakes the manager, which hands it to the session once it is connected and the broker takes more in
// flight; then on_posted with `tag`. False when the hand-over is full (MG_MQTT_POST_QUEUE requests or
// MG_MQTT_POST_BYTES bytes) or the arguments are bad.
bool mg_mqtt_conn_post_publish(MgMqttConn* conn, const MgMqttPublishArgs* args, uintptr_t tag);
// The same for a subscription to one filter with its options.
bool mg_mqtt_conn_post_subscribe(MgMqttConn* conn, MgMqttTopicFilter filter, uintptr_t tag);

#ifdef __cplusplus
}
#endif
