// The MQTT session on a manager connection: bytes between the connection and the session, its time-outs on one
// manager timer, and the hand-over from other threads.
#include "mqtt_conn.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include <tavi/core/check.h>

namespace {

// timer_due holds this while no timer is armed, and arm_timer arms nothing when next_due yields
// it.
constexpr uint64_t kNoTimer = UINT64_MAX;

// What another thread asked for, with its own copies of every text and byte it points to.
struct Post {
    // Given back unchanged to on_posted once the post has been handed to the session.
    uintptr_t tag;
    // sizeof(Post) plus the copied bytes that follow the struct; free_post returns exactly this to
    // the ring's budget.
    size_t bytes; // counted against MG_MQTT_POST_BYTES
    // Picks which of publish or filter drain_posts passes to the session.
    bool subscribe;
    // Tells drain_posts whether to point publish.props at this post's own props.
    bool has_props;
    MgMqttPublishArgs publish;
    MgMqttProps props;
    MgMqttTopicFilter filter;
};

// Bounded hand-over of posts: many producers, the manager's thread consumes. Each cell carries a sequence
// number, so a producer never waits for another.
struct PostRing {
    // A cell is free for the producer at position pos when sequence equals pos, and holds a post
    // for the consumer at pos when sequence equals pos + 1.
    struct Cell {
        std::atomic<uint32_t> sequence;
        Post* post;
    };
    Cell cells[MG_MQTT_POST_QUEUE];
    // The next position producers claim, by compare-exchange.
    std::atomic<uint32_t> enqueue;
    // Written only by the consuming thread, so pop loads and stores it without a compare-exchange.
    std::atomic<uint32_t> dequeue;
    // Total bytes reserved by posts not yet freed, bounded by MG_MQTT_POST_BYTES.
    std::atomic<size_t> bytes;

    void init() {
        // Cell i starts with sequence i, so the first lap finds every cell free for its own
        // position.
        for(uint32_t i = 0; i < MG_MQTT_POST_QUEUE; i++) cells[i].sequence.store(i, std::memory_order_relaxed);
        enqueue.store(0, std::memory_order_relaxed);
        dequeue.store(0, std::memory_order_relaxed);
        bytes.store(0, std::memory_order_relaxed);
    }

    bool push(Post* post) {
        uint32_t pos = enqueue.load(std::memory_order_relaxed);
        for(;;) {
            Cell& cell = cells[pos % MG_MQTT_POST_QUEUE];
            const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
            // The signed difference reads the cell's state: 0 free for this position, negative
            // still full from the lap before, positive already claimed by another producer.
            const int32_t diff = static_cast<int32_t>(sequence - pos);
            if(diff == 0) {
                // On failure compare_exchange_weak reloads pos, and the loop retries with the new
                // position.
                if(enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.post = post;
                    // The release store publishes cell.post before the consumer can see the cell
                    // as filled.
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if(diff < 0) {
                // The ring is full: with 4 cells and position 4, cell 0 still at sequence 1 gives
                // a difference of -3.
                return false;
            } else {
                pos = enqueue.load(std::memory_order_relaxed);
            }
        }
    }

    Post* pop() {
        const uint32_t pos = dequeue.load(std::memory_order_relaxed);
        Cell& cell = cells[pos % MG_MQTT_POST_QUEUE];
        // A sequence below pos + 1 means the producer has not published this cell yet, so the ring
        // is empty for now.
        if(static_cast<int32_t>(cell.sequence.load(std::memory_order_acquire) - (pos + 1)) < 0) return nullptr;
        Post* post = cell.post;
        dequeue.store(pos + 1, std::memory_order_relaxed);
        // Sequence pos + MG_MQTT_POST_QUEUE frees the cell for the producer one lap later; with 4
        // cells, position 0 frees it for position 4.
        cell.sequence.store(pos + MG_MQTT_POST_QUEUE, std::memory_order_release);
        return post;
    }

    // Takes room for a post of `size` bytes; false when that would pass the limit.
    bool reserve(size_t size) {
        size_t used = bytes.load(std::memory_order_relaxed);
        do {
            // The limit is checked as used > limit - size so that used + size cannot overflow;
            // size is tested first so the subtraction cannot wrap. A failed compare-exchange
            // reloads used.
            if(size > MG_MQTT_POST_BYTES || used > MG_MQTT_POST_BYTES - size) return false;
        } while(!bytes.compare_exchange_weak(used, used + size, std::memory_order_relaxed));
        return true;
    }

    void release(size_t size) {
        // Undoes reserve; called only through free_post with the post's own byte count.
        bytes.fetch_sub(size, std::memory_order_relaxed);
    }
};

// Properties a PUBLISH may carry; the hand-over copies exactly these.
constexpr uint64_t kPublishProps = (1ull << MgMqttPropPayloadFormat) | (1ull << MgMqttPropMessageExpiry) |
                                   (1ull << MgMqttPropContentType) | (1ull << MgMqttPropResponseTopic) |
                                   (1ull << MgMqttPropCorrelationData);

} // namespace

// Owns one MQTT session and at most one manager connection at a time; slot 0 of that connection
// points back here.
struct MgMqttConn {
    mg_mgr* mgr;
    MgMqttConnCallbacks cb;
    MgMqttClient* client;
    // Null between connections; on_conn_event ignores events from any connection other than this
    // one.
    mg_connection* c;
    // The connection id other threads wake (0: none); written on the manager's thread only.
    std::atomic<uint64_t> wake_id;
    // Set from the URL's scheme at open; a TLS connection starts the session only after the
    // handshake.
    bool tls;
    mg_tls_opts tls_opts;
    bool session_started; // CONNECT was sent on this connection
    bool closed_by_user; // mg_mqtt_conn_close before the session started
    // open_ms plus connect_timeout_ms is the deadline for TCP and TLS set-up until CONNECT is
    // sent.
    uint64_t open_ms;
    uint32_t connect_timeout_ms;
    // A copy whose texts and user properties point into connect_copy, so the caller's options need
    // not outlive open.
    MgMqttConnectOptions connect;
    uint8_t* connect_copy; // the texts of `connect`
    mg_timer* timer;
    // The deadline the current timer was armed for; arm_timer compares against it to avoid
    // re-arming.
    uint64_t timer_due;
    Post* held; // a publication the session could not take yet (in flight full)
    PostRing ring;
    // The last error text, cleared by a successful argument check in mg_mqtt_conn_open.
    char error[128];
};

namespace {

MgMqttConn* owner(mg_connection* c) {
    // Slot 0 is set in open and cleared on close and free, so a zero slot makes on_conn_event
    // return at once.
    return reinterpret_cast<MgMqttConn*>(mg_conn_slots(c)[0]);
}

void timer_fired(void* arg);

// The one time-out in force: the session's while it runs, the whole set-up's (TCP and TLS) before.
uint64_t next_due(const MgMqttConn* m) {
    // Before the session starts the set-up deadline rules, e.g. 1000 + 5000 gives 6000;
    // afterwards, or with no connection, the session's next deadline does.
    if(m->c && !m->session_started) return m->open_ms + m->connect_timeout_ms;
    return mg_mqtt_client_next_due(m->client);
}

void arm_timer(MgMqttConn* m) {
    const uint64_t due = next_due(m);
    if(due == m->timer_due) return;
    // A changed deadline replaces any armed timer, so at most one is ever pending.
    if(m->timer) mg_timer_free(m->mgr, m->timer);
    m->timer = nullptr;
    m->timer_due = due;
    if(due == kNoTimer) return;
    const uint64_t now = mg_millis();
    // A deadline already passed fires with delay 0; e.g. due 6000 at now 5200 waits 800 ms.
    m->timer = mg_timer_add(m->mgr, due > now ? due - now : 0, MG_TIMER_ONCE, timer_fired, m);
}

void timer_fired(void* arg) {
    auto* m = static_cast<MgMqttConn*>(arg);
    m->timer = nullptr; // a one-shot timer frees itself
    // Cleared so the arm_timer at the end cannot find the deadline unchanged and skip arming a new
    // timer.
    m->timer_due = kNoTimer;
    const uint64_t now = mg_millis();
    if(m->c && !m->session_started) {
        // A timer that fires early falls through and re-arms for the same deadline.
        if(now >= m->open_ms + m->connect_timeout_ms) {
            snprintf(m->error, sizeof(m->error), "connect timed out");
            mg_conn_close(m->c);
            // No re-arm here: the close event clears c and re-arms for the session's deadline.
            return;
        }
    } else {
        // Lets the session act on whatever deadline has come due.
        mg_mqtt_client_poll(m->client, now);
    }
    arm_timer(m);
}

void free_post(MgMqttConn* m, Post* post) {
    // Every Post from new_post must end here exactly once, or its bytes stay counted against the
    // budget.
    m->ring.release(post->bytes);
    mg_free(post);
}

// Hands posts to the session while it is connected and takes them.
void drain_posts(MgMqttConn* m) {
    // Stops as soon as the session is not connected; the remaining posts stay in the ring until a
    // later drain.
    while(mg_mqtt_client_state(m->client) == MgMqttStateConnected) {
        // A held post goes before any queued one, so posts reach the session in the order they
        // were made.
        Post* post = m->held ? m->held : m->ring.pop();
        if(!post) return;
        // Cleared before the call: the post is either held again below or freed.
        m->held = nullptr;
        uint16_t packet_id = 0;
        MgMqttStatus status;
        if(post->subscribe) {
            status = mg_mqtt_client_subscribe(m->client, &post->filter, 1, nullptr, &packet_id);
        } else {
            // The pointer is set here, to props stored inside this same post.
            post->publish.props = post->has_props ? &post->props : nullptr;
            status = mg_mqtt_client_publish(m->client, &post->publish, &packet_id);
        }
        if(status == MgMqttBusy) {
            // Room comes back with the broker's acknowledgements.
            m->held = post;
            return;
        }
        // The tag is read before free_post releases the post; the callback runs after it, so it
        // may post again.
        const uintptr_t tag = post->tag;
        free_post(m, post);
        if(m->cb.on_posted) m->cb.on_posted(m, tag, status, status == MgMqttOk ? packet_id : 0, m->cb.mqtt.context);
    }
}

bool transport_send(void* context, const uint8_t* data, size_t len) {
    auto* m = static_cast<MgMqttConn*>(context);
    // Reports failure once the connection is gone.
    return m->c && mg_send(m->c, data, len);
}

void transport_close(void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->c) mg_conn_drain(m->c);
}

void start_session(MgMqttConn* m) {
    MgMqttTransport transport = {transport_send, transport_close, m};
    // Set before connecting, so a close during the connect attempt is reported through the
    // session.
    m->session_started = true;
    const MgMqttStatus s = mg_mqtt_client_connect(m->client, &transport, &m->connect, mg_millis());
    // Only when the session stayed idle; otherwise the session has already ended the connection
    // itself.
    if(s != MgMqttOk && mg_mqtt_client_state(m->client) == MgMqttStateIdle && m->c) {
        // CONNECT could not even be encoded: nothing else will end the connection.
        snprintf(m->error, sizeof(m->error), "MQTT connect failed: %s", mg_mqtt_status_text(s));
        // Cleared so the close event reports a transport close through on_close instead of the
        // session.
        m->session_started = false;
        mg_conn_close(m->c);
    }
    // Replaces the set-up deadline with the session's.
    arm_timer(m);
}

void on_conn_event(mg_connection* c, int ev, void* ev_data) {
    MgMqttConn* m = owner(c);
    // A connection this session has moved on from (reopened from a callback) has nothing more to say.
    if(!m || m->c != c) return;
    switch(ev) {
    case MG_EV_CONNECT:
        // With TLS the session waits for MG_EV_TLS_HS.
        if(m->tls) {
            // A null server name means the URL's host, which the connection keeps.
            if(!mg_tls_init(c, &m->tls_opts)) snprintf(m->error, sizeof(m->error), "TLS set-up failed");
        } else {
            start_session(m);
        }
        break;
    case MG_EV_TLS_HS:
        start_session(m);
        break;
    case MG_EV_READ: {
        // The session copies what it needs, so the whole buffer goes (a callback that reopens leaves this
        // connection to close at the end of the poll, its buffer intact meanwhile).
        const mg_str data = mg_conn_recv(c);
        // Bytes that arrive before the session starts are consumed and dropped.
        if(m->session_started) {
            mg_mqtt_client_input(m->client, reinterpret_cast<const uint8_t*>(data.buf), data.len, mg_millis());
        }
        mg_conn_consume(c, data.len);
        // A callback may have reopened the session onto a new connection; draining and re-arming
        // belong to that one.
        if(m->c == c) {
            drain_posts(m);
            arm_timer(m);
        }
        break;
    }
    // post() wakes the connection after a push; polls also drain, which covers posts made before
    // wake_id was set.
    case MG_EV_WAKEUP:
    case MG_EV_POLL:
        drain_posts(m);
        if(m->c == c) arm_timer(m);
        break;
    case MG_EV_ERROR:
        // The error text is kept only when the session has no end of its own to report.
        if(!m->session_started || mg_mqtt_client_state(m->client) == MgMqttStateIdle) {
            snprintf(m->error, sizeof(m->error), "%s", static_cast<const char*>(ev_data));
        }
        break;
    case MG_EV_CLOSE: {
        // Cleared first, so later posts wake nothing and late events for c are ignored.
        m->c = nullptr;
        m->wake_id.store(0);
        mg_conn_slots(c)[0] = 0;
        // Captured before the flag is reset, because callbacks below may reopen and set it again.
        const bool started = m->session_started;
        m->session_started = false;
        if(started) {
            // The session reports its end itself (only once: it ignores this when it ended the connection).
            mg_mqtt_client_transport_closed(m->client);
        } else if(m->cb.mqtt.on_close) {
            m->cb.mqtt.on_close(m->client, m->closed_by_user ? MgMqttCloseByClient : MgMqttCloseTransport, 0,
                                m->cb.mqtt.context);
        }
        // A callback that reopened has already armed for the new connection; otherwise re-arm for
        // the session's deadline.
        if(!m->c) arm_timer(m);
        break;
    }
    default:
        break;
    }
}

// A copy of `b` at *at, advancing it.
MgMqttBytes copy_bytes(uint8_t** at, MgMqttBytes b) {
    // The caller must have reserved b.len bytes at *at; an empty b copies nothing and yields
    // length 0.
    MgMqttBytes out = {*at, b.len};
    if(b.len) memcpy(*at, b.buf, b.len);
    *at += b.len;
    return out;
}

size_t props_bytes(const MgMqttProps* p) {
    // Counts the texts post_publish copies, capped at MG_MQTT_MAX_USER_PROPERTIES user properties.
    size_t n = p->content_type.len + p->response_topic.len + p->correlation_data.len;
    for(uint8_t i = 0; i < p->user_count && i < MG_MQTT_MAX_USER_PROPERTIES; i++) {
        n += p->user[i].name.len + p->user[i].value.len;
    }
    return n;
}

bool post(MgMqttConn* m, Post* p) {
    if(!m->ring.push(p)) {
        // On a full ring the post is freed here, so the caller must not touch it after a false
        // return.
        free_post(m, p);
        return false;
    }
    // The id is read after the push: either this wake reaches the connection that drains it, or the
    // connection came later and its CONNACK or its next poll drains it.
    const uint64_t id = m->wake_id.load();
    // An id of 0 means no connection yet; the post waits for the CONNACK or a poll to drain it.
    if(id) mg_wakeup(m->mgr, id, nullptr, 0);
    return true;
}

Post* new_post(MgMqttConn* m, size_t extra, uintptr_t tag) {
    const size_t bytes = sizeof(Post) + extra;
    // The budget is reserved before allocating, so memory in use stays within MG_MQTT_POST_BYTES.
    if(!m->ring.reserve(bytes)) return nullptr;
    // Zeroed memory leaves subscribe and has_props false and props empty; the extra bytes follow
    // the struct.
    auto* p = static_cast<Post*>(mg_calloc(1, bytes));
    p->tag = tag;
    p->bytes = bytes;
    return p;
}

void copy_connect(MgMqttConn* m, const MgMqttConnectOptions* o) {
    // A reopen replaces the copy of an earlier open.
    mg_free(m->connect_copy);
    m->connect = *o;
    // One block holds the user property array and then the texts; e.g. client id of 5 and two
    // properties with 3, 4, 1 and 2 bytes gives 15 + 2 * sizeof(MgMqttUserProperty).
    size_t n = o->client_id.len + (o->has_user ? o->user.len : 0) + (o->has_password ? o->password.len : 0);
    for(uint8_t i = 0; i < o->user_prop_count; i++) n += o->user_props[i].name.len + o->user_props[i].value.len;
    n += o->user_prop_count * sizeof(MgMqttUserProperty);
    m->connect_copy = static_cast<uint8_t*>(mg_calloc(1, n + 1));
    uint8_t* at = m->connect_copy;
    // The array sits at the start of the block, so it keeps the allocation's alignment.
    auto* props = reinterpret_cast<MgMqttUserProperty*>(at);
    at += o->user_prop_count * sizeof(MgMqttUserProperty);
    for(uint8_t i = 0; i < o->user_prop_count; i++) {
        props[i].name = copy_bytes(&at, o->user_props[i].name);
        props[i].value = copy_bytes(&at, o->user_props[i].value);
    }
    // Null when there are no user properties.
    m->connect.user_props = o->user_prop_count ? props : nullptr;
    m->connect.client_id = copy_bytes(&at, o->client_id);
    if(o->has_user) m->connect.user = copy_bytes(&at, o->user);
    if(o->has_password) m->connect.password = copy_bytes(&at, o->password);
}

// Every session callback goes to the user's, with the user's context.
void relay_connect(MgMqttClient* client, const MgMqttPacket* connack, void* context) {
    // Each relay gets this connection as context, set when the session was allocated.
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_connect) m->cb.mqtt.on_connect(client, connack, m->cb.mqtt.context);
    // Posts that waited for the connection go now.
    drain_posts(m);
}

void relay_message(MgMqttClient* client, const MgMqttMessage* message, void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_message) m->cb.mqtt.on_message(client, message, m->cb.mqtt.context);
}

void relay_publish_done(MgMqttClient* client, uint16_t packet_id, uint8_t reason, void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_publish_done) m->cb.mqtt.on_publish_done(client, packet_id, reason, m->cb.mqtt.context);
}

void relay_subscribe(MgMqttClient* client, uint16_t packet_id, const uint8_t* reasons, size_t count, void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_subscribe) m->cb.mqtt.on_subscribe(client, packet_id, reasons, count, m->cb.mqtt.context);
}

void relay_unsubscribe(MgMqttClient* client, uint16_t packet_id, const uint8_t* reasons, size_t count,
                       void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_unsubscribe) m->cb.mqtt.on_unsubscribe(client, packet_id, reasons, count, m->cb.mqtt.context);
}

void relay_close(MgMqttClient* client, MgMqttCloseCause cause, uint8_t reason, void* context) {
    auto* m = static_cast<MgMqttConn*>(context);
    if(m->cb.mqtt.on_close) m->cb.mqtt.on_close(client, cause, reason, m->cb.mqtt.context);
}

} // namespace

extern "C" {

MgMqttConn* mg_mqtt_conn_alloc(mg_mgr* mgr, const MgMqttConnCallbacks* callbacks) {
    tavi_check(mgr != nullptr);
    void* memory = mg_calloc(1, sizeof(MgMqttConn));
    // Placement new constructs the atomics in the zeroed memory; null callbacks leave every
    // callback null.
    auto* m = new(memory) MgMqttConn;
    m->mgr = mgr;
    if(callbacks) m->cb = *callbacks;
    m->wake_id.store(0);
    m->timer_due = kNoTimer;
    m->ring.init();
    // The relays carry m as their context, so each one finds this connection.
    const MgMqttCallbacks relay = {relay_connect, relay_message, relay_publish_done, relay_subscribe,
                                   relay_unsubscribe, relay_close, m};
    m->client = mg_mqtt_client_alloc(&relay);
    return m;
}

void mg_mqtt_conn_free(MgMqttConn* m) {
    if(!m) return;
    if(m->c) {
        // The slot is cleared and the handler detached first, so the close event never reaches
        // freed memory.
        mg_conn_slots(m->c)[0] = 0;
        mg_conn_set_handler(m->c, nullptr, nullptr);
        mg_conn_close(m->c);
        m->c = nullptr;
    }
    if(m->timer) mg_timer_free(m->mgr, m->timer);
    mg_mqtt_client_free(m->client);
    // Posts not yet handed over are freed without calling on_posted.
    if(m->held) free_post(m, m->held);
    while(Post* p = m->ring.pop()) free_post(m, p);
    mg_free(m->connect_copy);
    // Matches the placement new in mg_mqtt_conn_alloc.
    m->~MgMqttConn();
    mg_free(m);
}

bool mg_mqtt_conn_open(MgMqttConn* m, const MgMqttConnOptions* o) {
    // Refused while a connection exists or the session has not gone back to idle.
    if(!o || !o->url || m->c || mg_mqtt_client_state(m->client) != MgMqttStateIdle) return false;
    mg_url url;
    if(!mg_url_parse(o->url, &url) || url.port == 0) return false;
    const bool known = mg_str_eq(url.scheme, mg_str_of("mqtt")) || mg_str_eq(url.scheme, mg_str_of("mqtts")) ||
                       mg_str_eq(url.scheme, mg_str_of("tcp")) || mg_str_eq(url.scheme, mg_str_of("tls"));
    // A TLS scheme needs TLS options from the caller.
    if(!known || (url.is_tls && !o->tls)) return false;
    if(o->connect.user_prop_count > MG_MQTT_MAX_USER_PROPERTIES) return false;
    m->error[0] = '\0';
    m->tls = url.is_tls;
    if(m->tls) m->tls_opts = *o->tls;
    // The caller's connect options may be freed once open returns.
    copy_connect(m, &o->connect);
    // The socket layer dials a TCP address whatever the MQTT scheme says.
    char dial[300];
    const int n = snprintf(dial, sizeof(dial), "tcp://%.*s:%u", static_cast<int>(url.host.len), url.host.buf,
                           static_cast<unsigned>(url.port));
    if(n < 0 || static_cast<size_t>(n) >= sizeof(dial)) return false;
    // An IPv6 literal keeps its brackets.
    if(url.host.len && memchr(url.host.buf, ':', url.host.len)) {
        snprintf(dial, sizeof(dial), "tcp://[%.*s]:%u", static_cast<int>(url.host.len), url.host.buf,
                 static_cast<unsigned>(url.port));
    }
    m->session_started = false;
    m->closed_by_user = false;
    m->open_ms = mg_millis();
    // Zero selects MG_MQTT_DEFAULT_CONNECT_TIMEOUT_MS.
    m->connect_timeout_ms = o->connect.connect_timeout_ms ? o->connect.connect_timeout_ms
                                                           : MG_MQTT_DEFAULT_CONNECT_TIMEOUT_MS;
    mg_connection* c = mg_connect(m->mgr, dial, on_conn_event, nullptr);
    if(!c) {
        snprintf(m->error, sizeof(m->error), "cannot connect to %.*s", static_cast<int>(url.host.len), url.host.buf);
        return false;
    }
    mg_conn_slots(c)[0] = reinterpret_cast<uintptr_t>(m);
    m->c = c;
    // Published for producers on other threads; post() reads it after each push.
    m->wake_id.store(mg_conn_id(c));
    // Arms the set-up deadline.
    arm_timer(m);
    return true;
}

void mg_mqtt_conn_close(MgMqttConn* m) {
    if(!m->c) return;
    // A connected session sends DISCONNECT and ends the connection itself.
    if(m->session_started && mg_mqtt_client_state(m->client) == MgMqttStateConnected) {
        mg_mqtt_client_disconnect(m->client, MgMqttReasonSuccess);
    } else {
        // Only a close before the session started counts as the user's, so the close event reports
        // MgMqttCloseByClient.
        m->closed_by_user = !m->session_started;
        mg_conn_close(m->c);
    }
}

MgMqttClient* mg_mqtt_conn_client(MgMqttConn* m) {
    return m->client;
}

mg_connection* mg_mqtt_conn_connection(MgMqttConn* m) {
    return m->c;
}

size_t mg_mqtt_conn_send_pending(MgMqttConn* m) {
    // Zero when there is no connection.
    return m->c ? mg_conn_send_pending(m->c) : 0;
}

const char* mg_mqtt_conn_error(const MgMqttConn* m) {
    return m->error;
}

bool mg_mqtt_conn_post_publish(MgMqttConn* m, const MgMqttPublishArgs* a, uintptr_t tag) {
    if(!m || !a || a->qos > 2 || !a->topic.buf || a->topic.len == 0) return false;
    // Only the five PUBLISH property kinds in kPublishProps are accepted, with no subscription
    // identifiers.
    if(a->props && ((a->props->present & ~kPublishProps) || a->props->user_count > MG_MQTT_MAX_USER_PROPERTIES ||
                    a->props->subscription_id_count)) {
        return false;
    }
    // E.g. topic 5, payload 100 and content type 10 give 115 extra bytes, so the post takes
    // sizeof(Post) + 115.
    const size_t extra = a->topic.len + a->payload.len + (a->props ? props_bytes(a->props) : 0);
    if(extra > MG_MQTT_POST_BYTES) return false;
    Post* p = new_post(m, extra, tag);
    if(!p) return false;
    // The copies live right after the Post struct, in the same allocation.
    uint8_t* at = reinterpret_cast<uint8_t*>(p + 1);
    p->publish.topic = copy_bytes(&at, a->topic);
    p->publish.payload = copy_bytes(&at, a->payload);
    p->publish.qos = a->qos;
    p->publish.retain = a->retain;
    if(a->props) {
        const MgMqttProps& in = *a->props;
        p->has_props = true;
        p->props.present = in.present;
        p->props.payload_format = in.payload_format;
        p->props.message_expiry = in.message_expiry;
        p->props.content_type = copy_bytes(&at, in.content_type);
        p->props.response_topic = copy_bytes(&at, in.response_topic);
        p->props.correlation_data = copy_bytes(&at, in.correlation_data);
        p->props.user_count = in.user_count;
        // Bounded by MG_MQTT_MAX_USER_PROPERTIES through the check above.
        for(uint8_t i = 0; i < in.user_count; i++) {
            p->props.user[i].name = copy_bytes(&at, in.user[i].name);
            p->props.user[i].value = copy_bytes(&at, in.user[i].value);
        }
    }
    return post(m, p);
}

bool mg_mqtt_conn_post_subscribe(MgMqttConn* m, MgMqttTopicFilter filter, uintptr_t tag) {
    // Only the filter text is copied; the options travel by value.
    if(!m || !filter.filter.buf || filter.filter.len == 0 || filter.filter.len > MG_MQTT_POST_BYTES) return false;
    Post* p = new_post(m, filter.filter.len, tag);
    if(!p) return false;
    uint8_t* at = reinterpret_cast<uint8_t*>(p + 1);
    p->subscribe = true;
    p->filter.filter = copy_bytes(&at, filter.filter);
    p->filter.options = filter.options;
    return post(m, p);
}

} // extern "C"
