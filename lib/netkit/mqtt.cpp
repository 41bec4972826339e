// The MQTT 5 client session: connection state, in-flight publications, inbound QoS 2 ids, time-outs.
#include "mqtt.h"

#include <string.h>

#include "netkit.h"

namespace {

// Upper bound on SUBSCRIBE and UNSUBSCRIBE requests awaiting their acknowledgement at one time;
// subscribe_common answers MgMqttBusy once all slots are taken.
constexpr size_t kPendingSubscriptions = 8;
// Size of the buffer for a client id the broker assigns in CONNACK; an id of exactly this many
// bytes fits, since no terminator is stored.
constexpr size_t kMaxAssignedId = 256;
// DUP bit of the PUBLISH fixed-header byte, set on the stored copy before a resumed session sends
// it again.
constexpr uint8_t kDup = 0x08;

// The acknowledgement an own publication waits for next: QoS 1 waits for PUBACK; QoS 2 waits for
// PUBREC, then, once PUBREL is sent, for PUBCOMP.
enum class Flight : uint8_t { WaitPuback, WaitPubrec, WaitPubcomp };

// An own QoS 1/2 publication, kept encoded so that it can be sent again as it was.
struct Inflight {
    // Nonzero id from take_packet_id, distinct from every other flight and pending request.
    uint16_t packet_id;
    Flight state;
    // Heap block of len bytes owned by this entry; freed and nulled when PUBREC moves the entry to
    // WaitPubcomp, otherwise freed by drop_flight or free_session.
    uint8_t* packet;
    size_t len;
};

// A SUBSCRIBE or UNSUBSCRIBE awaiting its SUBACK or UNSUBACK; the flag decides which
// acknowledgement matches it and which callback end_connection or on_suback calls.
struct Pending {
    uint16_t packet_id;
    bool unsubscribe;
};

} // namespace

// Allocated zeroed by mg_mqtt_client_alloc; the input, output, flight and held tables are sized at
// connect and kept across connections until mg_mqtt_client_free.
struct MgMqttClient {
    // Copied once at allocation; any null callback is simply skipped.
    MgMqttCallbacks cb;
    // Copied at each connect; send is required there, close may be null.
    MgMqttTransport transport;
    // Idle until connect sets Connecting, Connected after a successful CONNACK, and back to Idle
    // only through end_connection.
    MgMqttState state;
    // Bumped by every connect and every end, so that a loop over input notices a callback that ended the
    // connection or started a new one.
    uint32_t generation;

    // Input: at most one packet of the announced maximum size waits here for its end.
    uint8_t* in;
    // in_cap equals the maximum packet size announced in CONNECT; in_len counts buffered bytes not
    // yet consumed as whole packets.
    size_t in_cap;
    size_t in_len;

    // Output scratch for packets that are sent once.
    uint8_t* out;
    // Grows by doubling in encode_scratch and never shrinks.
    size_t out_cap;

    // Own QoS 1 and 2 publications in publish order, which is also the resend order; they survive
    // a lost connection and go only on a clean start or a CONNACK without a session.
    Inflight* flights;
    size_t flight_cap;
    size_t flight_count;

    // Inbound QoS 2 ids between PUBREC and PUBREL: a repeat of one of them is not delivered again.
    uint16_t* held;
    // held_cap equals the receive maximum announced in CONNECT, so more QoS 2 messages in flight
    // than that is a broker error.
    size_t held_cap;
    size_t held_count;

    // Unordered: a completed entry is replaced by the last one.
    Pending pending[kPendingSubscriptions];
    size_t pending_count;

    // Last id handed out; incremented before use.
    uint16_t next_id;
    // Taken from the connect options, replaced by a Server Keep Alive from CONNACK; zero turns off
    // pings from poll.
    uint16_t keep_alive_s;
    uint32_t ping_timeout_ms;
    uint32_t connect_timeout_ms;
    uint64_t now_ms; // the latest time any entry point was given
    // Moved only by a successful send, so keep-alive counts from the last bytes handed to the
    // transport.
    uint64_t last_send_ms;
    // Start of the connect time-out measured by poll and next_due.
    uint64_t connect_sent_ms;
    bool ping_outstanding;
    // Time of the first unanswered PINGREQ; further pings before a PINGRESP leave it unchanged.
    uint64_t ping_sent_ms;

    // Zero when CONNACK named no maximum, in which case outgoing sizes are not checked.
    uint32_t server_max_packet;
    // 65535 when absent; publish limits flights to the smaller of this and flight_cap.
    uint16_t server_receive_maximum;
    uint8_t server_maximum_qos;
    bool server_retain_available;
    // Not zero-terminated; assigned_id_len is zero when the broker assigned none.
    char assigned_id[kMaxAssignedId];
    size_t assigned_id_len;
};

namespace {

// Through the kit's memory hook, like the rest of the kit (the firmware heap unless the system says otherwise).
void* kit_alloc(size_t size) {
    // One zero-filled block of size bytes from the kit's allocator.
    return mg_calloc(1, size);
}

void kit_free(void* pointer) {
    mg_free(pointer);
}

// Returns at once when already Idle, so nested failures report on_close only once. State and
// generation change before any callback runs, which lets callers' loops notice the end and lets a
// callback connect again. close_transport is false only when the transport reported its own
// closing.
void end_connection(MgMqttClient* c, MgMqttCloseCause cause, uint8_t reason, bool close_transport) {
    if(c->state == MgMqttStateIdle) return;
    c->state = MgMqttStateIdle;
    c->generation++;
    c->in_len = 0;
    c->ping_outstanding = false;
    if(close_transport && c->transport.close) c->transport.close(c->transport.context);
    // Subscriptions in progress have no answer coming: the broker forgets them with the connection.
    Pending pending[kPendingSubscriptions];
    // The table is copied and emptied before any callback runs, so the callbacks see no pending
    // request left and the loop walks a stable snapshot.
    const size_t count = c->pending_count;
    memcpy(pending, c->pending, sizeof(pending));
    c->pending_count = 0;
    for(size_t i = 0; i < count; i++) {
        auto fn = pending[i].unsubscribe ? c->cb.on_unsubscribe : c->cb.on_subscribe;
        // A null payload of length 0 tells the callback that no answer came.
        if(fn) fn(c, pending[i].packet_id, nullptr, 0, c->cb.context);
    }
    // Called last, with the client already Idle, so a new connect from here starts cleanly.
    if(c->cb.on_close) c->cb.on_close(c, cause, reason, c->cb.context);
}

// A missing send function or a false result ends the connection and closes the transport; callers
// learn of it from the false return or a changed generation.
bool send_raw(MgMqttClient* c, const uint8_t* data, size_t len, uint64_t now_ms) {
    if(!c->transport.send || !c->transport.send(c->transport.context, data, len)) {
        end_connection(c, MgMqttCloseTransport, 0, true);
        return false;
    }
    c->last_send_ms = now_ms;
    return true;
}

// Encodes into the scratch buffer, growing it as needed.
MgMqttStatus encode_scratch(MgMqttClient* c, const MgMqttPacket* p, size_t* len) {
    // First pass with no buffer only measures the encoded length.
    MgMqttStatus s = mg_mqtt_encode(p, nullptr, 0, len);
    if(s != MgMqttOk) return s;
    // Example: out_cap 0 and len 700 give 256, 512, then 1024. The old contents are not kept, as
    // the scratch holds nothing between sends.
    if(*len > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : 256;
        while(cap < *len) cap *= 2;
        kit_free(c->out);
        c->out = static_cast<uint8_t*>(kit_alloc(cap));
        c->out_cap = cap;
    }
    // Second pass encodes for real into the now large enough buffer.
    return mg_mqtt_encode(p, c->out, c->out_cap, len);
}

MgMqttStatus send_packet(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    size_t len = 0;
    const MgMqttStatus s = encode_scratch(c, p, &len);
    if(s != MgMqttOk) return s;
    // Too large for the broker: refused without sending, and the connection stays up.
    if(c->server_max_packet && len > c->server_max_packet) return MgMqttTooLarge;
    return send_raw(c, c->out, len, now_ms) ? MgMqttOk : MgMqttSendFailed;
}

// The status is dropped: a failed send has already ended the connection inside send_raw.
void send_ack(MgMqttClient* c, MgMqttCmd cmd, uint16_t packet_id, uint8_t reason, uint64_t now_ms) {
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, cmd);
    p.packet_id = packet_id;
    p.reason = reason;
    send_packet(c, &p, now_ms);
}

// Sends DISCONNECT with the reason, then ends with MgMqttCloseProtocolError. If the send failed,
// the connection already ended as a transport loss, and a callback may even have connected again;
// the generation check keeps that new connection from being ended.
void protocol_error(MgMqttClient* c, uint8_t reason, uint64_t now_ms) {
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdDisconnect);
    p.reason = reason;
    const uint32_t generation = c->generation;
    send_packet(c, &p, now_ms);
    if(generation == c->generation) end_connection(c, MgMqttCloseProtocolError, reason, true);
}

// Linear scan over flights and pending requests; both tables are small.
bool id_in_use(const MgMqttClient* c, uint16_t id) {
    for(size_t i = 0; i < c->flight_count; i++) {
        if(c->flights[i].packet_id == id) return true;
    }
    for(size_t i = 0; i < c->pending_count; i++) {
        if(c->pending[i].packet_id == id) return true;
    }
    return false;
}

// Example: next_id 65535 wraps to 0 and is moved on to 1; with next_id 4 and id 5 in flight, 6 is
// returned.
uint16_t take_packet_id(MgMqttClient* c) {
    // At most flight_cap + kPendingSubscriptions ids are in use, far fewer than 65 535.
    for(;;) {
        c->next_id = static_cast<uint16_t>(c->next_id + 1);
        if(c->next_id == 0) c->next_id = 1;
        if(!id_in_use(c, c->next_id)) return c->next_id;
    }
}

// The pointer is into flights and stops being valid after drop_flight.
Inflight* find_flight(MgMqttClient* c, uint16_t id) {
    for(size_t i = 0; i < c->flight_count; i++) {
        if(c->flights[i].packet_id == id) return &c->flights[i];
    }
    return nullptr;
}

// Order-preserving removal: with three entries, dropping the first moves the other two down, so
// resends keep publish order.
void drop_flight(MgMqttClient* c, Inflight* f) {
    kit_free(f->packet);
    const size_t index = static_cast<size_t>(f - c->flights);
    memmove(&c->flights[index], &c->flights[index + 1], (c->flight_count - index - 1) * sizeof(Inflight));
    c->flight_count--;
}

// The id is saved first because drop_flight's memmove overwrites *f. The callback runs with the
// entry gone, so a publish from inside it finds the slot free.
void finish_flight(MgMqttClient* c, Inflight* f, uint8_t reason) {
    const uint16_t id = f->packet_id;
    drop_flight(c, f);
    if(c->cb.on_publish_done) c->cb.on_publish_done(c, id, reason, c->cb.context);
}

bool held_has(const MgMqttClient* c, uint16_t id) {
    for(size_t i = 0; i < c->held_count; i++) {
        if(c->held[i] == id) return true;
    }
    return false;
}

// Swap with the last entry; the order of held ids does not matter.
void held_remove(MgMqttClient* c, uint16_t id) {
    for(size_t i = 0; i < c->held_count; i++) {
        if(c->held[i] == id) {
            c->held[i] = c->held[--c->held_count];
            return;
        }
    }
}

// A CONNACK outside Connecting is a protocol error. A reason of 0x80 or above is a refusal:
// on_connect sees the packet first, then the connection ends as refused unless the callback
// already ended or restarted it.
void on_connack(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    if(c->state != MgMqttStateConnecting) {
        protocol_error(c, MgMqttReasonProtocolError, now_ms);
        return;
    }
    if(p->reason >= 0x80) {
        const uint32_t generation = c->generation;
        if(c->cb.on_connect) c->cb.on_connect(c, p, c->cb.context);
        if(generation == c->generation) end_connection(c, MgMqttCloseRefused, p->reason, true);
        return;
    }
    const MgMqttProps& props = p->props;
    c->state = MgMqttStateConnected;
    // Absent properties mean the defaults: no size limit (0), receive maximum 65535, QoS 2 and
    // retain available. Keep alive changes only when the broker sends its own.
    c->server_max_packet = mg_mqtt_prop_has(&props, MgMqttPropMaximumPacketSize) ? props.maximum_packet_size : 0;
    c->server_receive_maximum = mg_mqtt_prop_has(&props, MgMqttPropReceiveMaximum) ? props.receive_maximum : 65535;
    c->server_maximum_qos = mg_mqtt_prop_has(&props, MgMqttPropMaximumQos) ? props.maximum_qos : 2;
    c->server_retain_available = !mg_mqtt_prop_has(&props, MgMqttPropRetainAvailable) || props.retain_available;
    if(mg_mqtt_prop_has(&props, MgMqttPropServerKeepAlive)) c->keep_alive_s = props.server_keep_alive;
    c->assigned_id_len = 0;
    if(mg_mqtt_prop_has(&props, MgMqttPropAssignedClientId)) {
        if(props.assigned_client_id.len > sizeof(c->assigned_id)) {
            protocol_error(c, MgMqttReasonImplementationSpecific, now_ms);
            return;
        }
        memcpy(c->assigned_id, props.assigned_client_id.buf, props.assigned_client_id.len);
        c->assigned_id_len = props.assigned_client_id.len;
    }
    // Captured here because finish_flight, a failing send and the callbacks can end or restart the
    // connection; each loop below stops once it changes.
    const uint32_t generation = c->generation;
    if(!p->session_present) {
        // The broker starts afresh: what it held for us is gone, and so is our side of it.
        c->held_count = 0;
        // Each round removes the first entry and reports MgMqttReasonUnspecifiedError to
        // on_publish_done, so the loop ends when the table is empty or a callback ended the
        // connection.
        while(c->flight_count > 0 && generation == c->generation) {
            finish_flight(c, &c->flights[0], MgMqttReasonUnspecifiedError);
        }
    } else {
        // Resent in their order: a publication not yet acknowledged with DUP, an acknowledged QoS 2 one as PUBREL.
        for(size_t i = 0; i < c->flight_count && generation == c->generation; i++) {
            Inflight& f = c->flights[i];
            if(f.state == Flight::WaitPubcomp) {
                send_ack(c, MgMqttCmdPubrel, f.packet_id, 0, now_ms);
            } else {
                // DUP stays set on the stored copy for any later resend.
                f.packet[0] |= kDup;
                // Result not checked: a failure ends the connection and the loop's generation test
                // stops it.
                send_raw(c, f.packet, f.len, now_ms);
            }
        }
    }
    // on_connect comes after the resends, and only if this connection still stands.
    if(generation == c->generation && c->cb.on_connect) c->cb.on_connect(c, p, c->cb.context);
}

void on_publish(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    if(c->state != MgMqttStateConnected) {
        protocol_error(c, MgMqttReasonProtocolError, now_ms);
        return;
    }
    MgMqttMessage m;
    m.topic = p->topic;
    m.payload = p->payload;
    m.qos = p->qos;
    m.retain = p->retain;
    m.dup = p->dup;
    m.packet_id = p->packet_id;
    m.props = &p->props;
    const uint32_t generation = c->generation;
    // The QoS 2 id is recorded before delivery, so a repeat of it is not delivered again, even
    // across a resumed session, until PUBREL releases it.
    if(p->qos == 2) {
        if(held_has(c, p->packet_id)) {
            // Already delivered; the broker missed our PUBREC.
            send_ack(c, MgMqttCmdPubrec, p->packet_id, 0, now_ms);
            return;
        }
        if(c->held_count >= c->held_cap) {
            // More unreleased QoS 2 messages than the receive maximum announced in CONNECT.
            protocol_error(c, MgMqttReasonReceiveMaximumExceeded, now_ms);
            return;
        }
        c->held[c->held_count++] = p->packet_id;
    }
    if(c->cb.on_message) c->cb.on_message(c, &m, c->cb.context);
    // When the callback ended or restarted the connection, no acknowledgement goes out; a QoS 2 id
    // stays held, so a resend on a resumed session only gets PUBREC.
    if(generation != c->generation) return;
    if(p->qos == 1) send_ack(c, MgMqttCmdPuback, p->packet_id, 0, now_ms);
    if(p->qos == 2) send_ack(c, MgMqttCmdPubrec, p->packet_id, 0, now_ms);
}

// PUBACK and PUBCOMP for an unknown id or one in another state are ignored.
void on_ack(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    if(c->state != MgMqttStateConnected) {
        protocol_error(c, MgMqttReasonProtocolError, now_ms);
        return;
    }
    Inflight* f = find_flight(c, p->packet_id);
    switch(p->cmd) {
    case MgMqttCmdPuback:
        if(f && f->state == Flight::WaitPuback) finish_flight(c, f, p->reason);
        break;
    case MgMqttCmdPubrec:
        // PUBREC for an unknown id or a QoS 1 flight is answered with PUBREL carrying Packet
        // Identifier not found; any flight is left as it is.
        if(!f || f->state == Flight::WaitPuback) {
            send_ack(c, MgMqttCmdPubrel, p->packet_id, MgMqttReasonPacketIdNotFound, now_ms);
        } else if(p->reason >= 0x80) {
            // An error PUBREC ends the QoS 2 exchange and goes to on_publish_done with the
            // broker's reason.
            finish_flight(c, f, p->reason);
        } else {
            f->state = Flight::WaitPubcomp;
            // The PUBLISH is not sent again from here on; only PUBREL is.
            kit_free(f->packet);
            f->packet = nullptr;
            f->len = 0;
            send_ack(c, MgMqttCmdPubrel, p->packet_id, 0, now_ms);
        }
        break;
    case MgMqttCmdPubcomp:
        if(f && f->state == Flight::WaitPubcomp) finish_flight(c, f, p->reason);
        break;
    case MgMqttCmdPubrel:
        // Releasing the id lets a later PUBLISH with the same id be delivered as new. An unknown
        // id still gets PUBCOMP, with Packet Identifier not found.
        if(held_has(c, p->packet_id)) {
            held_remove(c, p->packet_id);
            send_ack(c, MgMqttCmdPubcomp, p->packet_id, 0, now_ms);
        } else {
            send_ack(c, MgMqttCmdPubcomp, p->packet_id, MgMqttReasonPacketIdNotFound, now_ms);
        }
        break;
    default:
        break;
    }
}

// A match needs both the id and the kind (SUBACK or UNSUBACK). The entry is removed before the
// callback, which gets the acknowledgement's payload bytes and may send a new request into the
// freed slot.
void on_suback(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    if(c->state != MgMqttStateConnected) {
        protocol_error(c, MgMqttReasonProtocolError, now_ms);
        return;
    }
    const bool unsubscribe = p->cmd == MgMqttCmdUnsuback;
    for(size_t i = 0; i < c->pending_count; i++) {
        if(c->pending[i].packet_id == p->packet_id && c->pending[i].unsubscribe == unsubscribe) {
            c->pending[i] = c->pending[--c->pending_count];
            auto fn = unsubscribe ? c->cb.on_unsubscribe : c->cb.on_subscribe;
            if(fn) fn(c, p->packet_id, p->payload.buf, p->payload.len, c->cb.context);
            return;
        }
    }
    // An answer to nothing we asked: MQTT calls that a protocol error.
    protocol_error(c, MgMqttReasonProtocolError, now_ms);
}

// Called once per decoded packet, in arrival order, by drain_input.
void dispatch(MgMqttClient* c, const MgMqttPacket* p, uint64_t now_ms) {
    switch(p->cmd) {
    case MgMqttCmdConnack:
        on_connack(c, p, now_ms);
        break;
    case MgMqttCmdPublish:
        on_publish(c, p, now_ms);
        break;
    case MgMqttCmdPuback:
    case MgMqttCmdPubrec:
    case MgMqttCmdPubrel:
    case MgMqttCmdPubcomp:
        on_ack(c, p, now_ms);
        break;
    case MgMqttCmdSuback:
    case MgMqttCmdUnsuback:
        on_suback(c, p, now_ms);
        break;
    case MgMqttCmdPingresp:
        // Any PINGRESP clears the wait; poll then goes back to measuring keep-alive.
        c->ping_outstanding = false;
        break;
    // A broker's PINGREQ is answered with PINGRESP; a failed send ends the connection in send_raw.
    case MgMqttCmdPingreq: {
        MgMqttPacket resp;
        mg_mqtt_packet_init(&resp, MgMqttCmdPingresp);
        send_packet(c, &resp, now_ms);
        break;
    }
    case MgMqttCmdDisconnect:
        // The broker's reason code reaches on_close; the transport is closed here.
        end_connection(c, MgMqttCloseByServer, p->reason, true);
        break;
    default:
        // CONNECT, SUBSCRIBE, UNSUBSCRIBE are the client's to send; AUTH needs a method this client never asks for.
        protocol_error(c, MgMqttReasonProtocolError, now_ms);
        break;
    }
}

// Decodes and handles every whole packet at the front of the input; keeps the rest.
void drain_input(MgMqttClient* c, uint64_t now_ms) {
    // start is the offset of the first unconsumed byte. mg_mqtt_frame_length gets in_cap as the
    // largest allowed packet. Example: 10 bytes buffered, a first packet of 4 and a second whose
    // header announces 20 total: the first is dispatched, the loop stops at the second, and 6
    // bytes move to the front.
    const uint32_t generation = c->generation;
    size_t start = 0;
    while(generation == c->generation && start < c->in_len) {
        size_t total = 0;
        MgMqttStatus s = mg_mqtt_frame_length(c->in + start, c->in_len - start, c->in_cap, &total);
        if(s == MgMqttIncomplete) break;
        if(s == MgMqttOk && c->in_len - start < total) break;
        MgMqttPacket packet;
        size_t used = 0;
        if(s == MgMqttOk) s = mg_mqtt_decode(c->in + start, c->in_len - start, c->in_cap, 0, &packet, &used);
        if(s != MgMqttOk) {
            // A frame or decode error other than Incomplete ends the connection with the reason
            // mg_mqtt_status_reason maps it to.
            protocol_error(c, mg_mqtt_status_reason(s), now_ms);
            return;
        }
        start += used;
        dispatch(c, &packet, now_ms);
    }
    // A dispatch that ended or restarted the connection already reset in_len, so the buffer is
    // left as is.
    if(generation != c->generation) return;
    memmove(c->in, c->in + start, c->in_len - start);
    c->in_len -= start;
}

// Frees the stored copies and forgets held ids; the tables themselves stay allocated.
void free_session(MgMqttClient* c) {
    for(size_t i = 0; i < c->flight_count; i++) kit_free(c->flights[i].packet);
    c->flight_count = 0;
    c->held_count = 0;
}

} // namespace

extern "C" {

// Text for the cause on_close receives; any other value gets "unknown".
const char* mg_mqtt_close_cause_text(MgMqttCloseCause cause) {
    switch(cause) {
    case MgMqttCloseByClient: return "closed by client";
    case MgMqttCloseByServer: return "disconnected by broker";
    case MgMqttCloseRefused: return "connection refused";
    case MgMqttCloseProtocolError: return "protocol error";
    case MgMqttCloseTransport: return "connection lost";
    case MgMqttClosePingTimeout: return "no ping response";
    case MgMqttCloseConnectTimeout: return "no connect acknowledgement";
    }
    return "unknown";
}

// A null callbacks pointer leaves every callback null; buffers are allocated later, by the first
// connect.
MgMqttClient* mg_mqtt_client_alloc(const MgMqttCallbacks* callbacks) {
    MgMqttClient* c = static_cast<MgMqttClient*>(kit_alloc(sizeof(MgMqttClient)));
    memset(c, 0, sizeof(*c));
    if(callbacks) c->cb = *callbacks;
    c->state = MgMqttStateIdle;
    return c;
}

// Null is accepted; neither transport close nor on_close is called.
void mg_mqtt_client_free(MgMqttClient* c) {
    if(!c) return;
    free_session(c);
    kit_free(c->flights);
    kit_free(c->held);
    kit_free(c->in);
    kit_free(c->out);
    kit_free(c);
}

// Everything is checked, and the CONNECT measured, before any state changes, so a refused call
// leaves the client as it was. Zero option values choose the defaults; only an Idle client may
// connect.
MgMqttStatus mg_mqtt_client_connect(MgMqttClient* c, const MgMqttTransport* transport,
                                    const MgMqttConnectOptions* o, uint64_t now_ms) {
    if(!transport || !transport->send || !o) return MgMqttBadArgument;
    if(c->state != MgMqttStateIdle) return MgMqttBadArgument;
    const uint32_t max_packet = o->maximum_packet_size ? o->maximum_packet_size : MG_MQTT_DEFAULT_MAX_PACKET;
    // Room for at least a CONNACK with its properties.
    if(max_packet > MG_MQTT_LIMIT_MAX_PACKET || max_packet < 64) return MgMqttBadArgument;
    if(o->user_prop_count > MG_MQTT_MAX_USER_PROPERTIES) return MgMqttBadArgument;
    const uint16_t receive_maximum = o->receive_maximum ? o->receive_maximum : MG_MQTT_DEFAULT_RECEIVE_MAXIMUM;
    const uint16_t max_inflight = o->max_inflight ? o->max_inflight : MG_MQTT_DEFAULT_INFLIGHT;

    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdConnect);
    p.connect.clean_start = o->clean_start;
    p.connect.keep_alive = o->keep_alive_s;
    p.connect.client_id = o->client_id;
    p.connect.has_user = o->has_user;
    p.connect.user = o->user;
    p.connect.has_password = o->has_password;
    p.connect.password = o->password;
    if(o->session_expiry_s) {
        mg_mqtt_prop_set(&p.props, MgMqttPropSessionExpiry);
        p.props.session_expiry = o->session_expiry_s;
    }
    mg_mqtt_prop_set(&p.props, MgMqttPropReceiveMaximum);
    p.props.receive_maximum = receive_maximum;
    mg_mqtt_prop_set(&p.props, MgMqttPropMaximumPacketSize);
    p.props.maximum_packet_size = max_packet;
    for(uint8_t i = 0; i < o->user_prop_count; i++) p.props.user[i] = o->user_props[i];
    p.props.user_count = o->user_prop_count;
    size_t len = 0;
    MgMqttStatus s = mg_mqtt_encode(&p, nullptr, 0, &len);
    if(s != MgMqttOk) return s;

    // Reallocated only when the size changes; buffered bytes are dropped anyway, as in_len is
    // reset below.
    if(c->in_cap != max_packet) {
        kit_free(c->in);
        c->in = static_cast<uint8_t*>(kit_alloc(max_packet));
        c->in_cap = max_packet;
    }
    if(c->held_cap != receive_maximum) {
        // Ids held from an earlier session stay valid only if they still fit; a smaller table starts afresh.
        uint16_t* held = static_cast<uint16_t*>(kit_alloc(receive_maximum * sizeof(uint16_t)));
        // Example: 5 held ids and a new receive maximum of 20 keep all 5; the same 5 with a
        // maximum of 4 start afresh.
        const size_t keep = c->held_count < receive_maximum ? c->held_count : 0;
        if(keep) memcpy(held, c->held, keep * sizeof(uint16_t));
        kit_free(c->held);
        c->held = held;
        c->held_cap = receive_maximum;
        c->held_count = keep;
    }
    // The flight table only grows; existing entries are copied in order, so a resumed session
    // resends them as before.
    if(c->flight_cap < max_inflight) {
        Inflight* flights = static_cast<Inflight*>(kit_alloc(max_inflight * sizeof(Inflight)));
        if(c->flight_count) memcpy(flights, c->flights, c->flight_count * sizeof(Inflight));
        kit_free(c->flights);
        c->flights = flights;
        c->flight_cap = max_inflight;
    }
    // Runs after the tables are sized, so a clean start drops flights and held ids but keeps the
    // memory.
    if(o->clean_start) free_session(c);

    c->transport = *transport;
    // Ends any input loop still running from an earlier connection.
    c->generation++;
    c->in_len = 0;
    c->keep_alive_s = o->keep_alive_s;
    c->ping_timeout_ms = o->ping_timeout_ms ? o->ping_timeout_ms : MG_MQTT_DEFAULT_PING_TIMEOUT_MS;
    c->connect_timeout_ms = o->connect_timeout_ms ? o->connect_timeout_ms : MG_MQTT_DEFAULT_CONNECT_TIMEOUT_MS;
    c->ping_outstanding = false;
    // Broker limits go back to their defaults until the CONNACK arrives.
    c->server_max_packet = 0;
    c->server_receive_maximum = 65535;
    c->server_maximum_qos = 2;
    c->server_retain_available = true;
    c->assigned_id_len = 0;
    c->state = MgMqttStateConnecting;
    c->now_ms = now_ms;
    c->connect_sent_ms = now_ms;
    // A send failure ends the connection at once, leaving the client Idle, and returns
    // MgMqttSendFailed.
    s = send_packet(c, &p, now_ms);
    return s;
}

// Copies as much as fits and drains, round after round, so input longer than the free room is
// taken in pieces. Example: in_cap 1024, in_len 1000 and 100 new bytes: 24 are taken, drained,
// then the other 76.
void mg_mqtt_client_input(MgMqttClient* c, const uint8_t* data, size_t len, uint64_t now_ms) {
    c->now_ms = now_ms;
    const uint32_t generation = c->generation;
    while(len > 0 && c->state != MgMqttStateIdle && generation == c->generation) {
        size_t room = c->in_cap - c->in_len;
        if(room == 0) {
            // A full buffer without a whole packet cannot happen: frame_length refuses anything longer.
            protocol_error(c, MgMqttReasonPacketTooLarge, now_ms);
            return;
        }
        const size_t take = len < room ? len : room;
        memcpy(c->in + c->in_len, data, take);
        c->in_len += take;
        data += take;
        len -= take;
        drain_input(c, now_ms);
    }
}

// Checks one timer per state: the connect time-out while Connecting; while Connected, the ping
// time-out when a ping waits, otherwise the keep-alive.
void mg_mqtt_client_poll(MgMqttClient* c, uint64_t now_ms) {
    c->now_ms = now_ms;
    if(c->state == MgMqttStateConnecting) {
        if(now_ms - c->connect_sent_ms >= c->connect_timeout_ms) end_connection(c, MgMqttCloseConnectTimeout, 0, true);
        return;
    }
    if(c->state != MgMqttStateConnected) return;
    if(c->ping_outstanding) {
        if(now_ms - c->ping_sent_ms >= c->ping_timeout_ms) end_connection(c, MgMqttClosePingTimeout, 0, true);
        return;
    }
    // Example: keep alive 60 s and the last send at 10 000 ms give a PINGREQ once now_ms reaches
    // 70 000; any other send pushes that back.
    if(c->keep_alive_s && now_ms - c->last_send_ms >= static_cast<uint64_t>(c->keep_alive_s) * 1000u) {
        mg_mqtt_client_ping(c, now_ms);
    }
}

// The earliest time poll has something to do, or UINT64_MAX when nothing is due, so a caller can
// sleep until then.
uint64_t mg_mqtt_client_next_due(const MgMqttClient* c) {
    if(c->state == MgMqttStateConnecting) return c->connect_sent_ms + c->connect_timeout_ms;
    if(c->state != MgMqttStateConnected) return UINT64_MAX;
    if(c->ping_outstanding) return c->ping_sent_ms + c->ping_timeout_ms;
    if(c->keep_alive_s) return c->last_send_ms + static_cast<uint64_t>(c->keep_alive_s) * 1000u;
    return UINT64_MAX;
}

// The transport is already gone, so it is not closed again; nothing happens when Idle.
void mg_mqtt_client_transport_closed(MgMqttClient* c) {
    end_connection(c, MgMqttCloseTransport, 0, false);
}

// Refused when above the broker's maximum QoS or asking for retain it does not offer. QoS 0 goes
// once through the scratch buffer and is not stored.
MgMqttStatus mg_mqtt_client_publish(MgMqttClient* c, const MgMqttPublishArgs* a, uint16_t* packet_id) {
    if(c->state != MgMqttStateConnected) return MgMqttNotConnected;
    if(!a || a->qos > 2) return MgMqttBadArgument;
    if(a->qos > c->server_maximum_qos || (a->retain && !c->server_retain_available)) return MgMqttBadArgument;
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdPublish);
    p.qos = a->qos;
    p.retain = a->retain;
    p.topic = a->topic;
    p.payload = a->payload;
    if(a->props) p.props = *a->props;
    if(a->qos == 0) {
        return send_packet(c, &p, c->now_ms);
    }
    // Example: a broker receive maximum of 10 and flight_cap 20 allow 10 publications awaiting
    // acknowledgement.
    const size_t limit = c->server_receive_maximum < c->flight_cap ? c->server_receive_maximum : c->flight_cap;
    if(c->flight_count >= limit) return MgMqttBusy;
    p.packet_id = 1; // measured with a placeholder; the real id is taken once the packet is known to be good
    size_t len = 0;
    MgMqttStatus s = mg_mqtt_encode(&p, nullptr, 0, &len);
    if(s != MgMqttOk) return s;
    if(c->server_max_packet && len > c->server_max_packet) return MgMqttTooLarge;
    // Taken only after the size checks pass, so a refused publish uses up no id.
    p.packet_id = take_packet_id(c);
    Inflight& f = c->flights[c->flight_count];
    f.packet_id = p.packet_id;
    f.state = a->qos == 1 ? Flight::WaitPuback : Flight::WaitPubrec;
    f.packet = static_cast<uint8_t*>(kit_alloc(len));
    f.len = len;
    // Encoded again with the real id into a block of exactly the measured length.
    mg_mqtt_encode(&p, f.packet, len, &len);
    c->flight_count++;
    if(packet_id) *packet_id = p.packet_id;
    // Kept even when the send fails: a resumed session sends it again.
    return send_raw(c, f.packet, f.len, c->now_ms) ? MgMqttOk : MgMqttSendFailed;
}

// The request is recorded as pending only after a successful send; the id comes from the same pool
// as publications.
static MgMqttStatus subscribe_common(MgMqttClient* c, MgMqttCmd cmd, const MgMqttTopicFilter* filters, size_t count,
                                     const MgMqttProps* props, uint16_t* packet_id) {
    if(c->state != MgMqttStateConnected) return MgMqttNotConnected;
    if(c->pending_count >= kPendingSubscriptions) return MgMqttBusy;
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, cmd);
    p.filters = filters;
    p.filter_count = count;
    if(props) p.props = *props;
    p.packet_id = take_packet_id(c);
    const MgMqttStatus s = send_packet(c, &p, c->now_ms);
    if(s != MgMqttOk) return s;
    c->pending[c->pending_count].packet_id = p.packet_id;
    c->pending[c->pending_count].unsubscribe = cmd == MgMqttCmdUnsubscribe;
    c->pending_count++;
    if(packet_id) *packet_id = p.packet_id;
    return MgMqttOk;
}

MgMqttStatus mg_mqtt_client_subscribe(MgMqttClient* c, const MgMqttTopicFilter* filters, size_t count,
                                      const MgMqttProps* props, uint16_t* packet_id) {
    return subscribe_common(c, MgMqttCmdSubscribe, filters, count, props, packet_id);
}

// UNSUBSCRIBE is sent without properties.
MgMqttStatus mg_mqtt_client_unsubscribe(MgMqttClient* c, const MgMqttTopicFilter* filters, size_t count,
                                        uint16_t* packet_id) {
    return subscribe_common(c, MgMqttCmdUnsubscribe, filters, count, nullptr, packet_id);
}

// ping_sent_ms is set only when no ping already waits, so the time-out counts from the first
// unanswered PINGREQ.
MgMqttStatus mg_mqtt_client_ping(MgMqttClient* c, uint64_t now_ms) {
    c->now_ms = now_ms;
    if(c->state != MgMqttStateConnected) return MgMqttNotConnected;
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdPingreq);
    const MgMqttStatus s = send_packet(c, &p, now_ms);
    if(s != MgMqttOk) return s;
    if(!c->ping_outstanding) {
        c->ping_outstanding = true;
        c->ping_sent_ms = now_ms;
    }
    return MgMqttOk;
}

// Also allowed while Connecting. The connection ends whatever the send returns, unless a failed
// send already ended it as a transport loss.
MgMqttStatus mg_mqtt_client_disconnect(MgMqttClient* c, uint8_t reason) {
    if(c->state == MgMqttStateIdle) return MgMqttNotConnected;
    MgMqttPacket p;
    mg_mqtt_packet_init(&p, MgMqttCmdDisconnect);
    p.reason = reason;
    const uint32_t generation = c->generation;
    const MgMqttStatus s = send_packet(c, &p, c->now_ms);
    if(generation == c->generation) end_connection(c, MgMqttCloseByClient, reason, true);
    return s;
}

MgMqttState mg_mqtt_client_state(const MgMqttClient* c) {
    return c->state;
}

// Points into the client; the next CONNACK overwrites it.
MgMqttBytes mg_mqtt_client_assigned_id(const MgMqttClient* c) {
    return mg_mqtt_bytes(c->assigned_id, c->assigned_id_len);
}

// After CONNACK this is the broker's Server Keep Alive when it sent one.
uint16_t mg_mqtt_client_keep_alive(const MgMqttClient* c) {
    return c->keep_alive_s;
}

uint32_t mg_mqtt_client_server_max_packet(const MgMqttClient* c) {
    return c->server_max_packet;
}

uint16_t mg_mqtt_client_server_receive_maximum(const MgMqttClient* c) {
    return c->server_receive_maximum;
}

bool mg_mqtt_client_ping_pending(const MgMqttClient* c) {
    return c->ping_outstanding;
}

// Counts stored publications, including any kept from an earlier connection.
size_t mg_mqtt_client_inflight(const MgMqttClient* c) {
    return c->flight_count;
}

} // extern "C"
