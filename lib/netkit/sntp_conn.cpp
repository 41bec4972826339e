// An SNTP exchange on a UDP connection of the manager, its time-out on a manager timer.
#include "sntp_conn.h"

#include <string.h>

namespace {

// Per-request state, allocated in mg_sntp_request and stored in the connection's first slot; only
// the close event frees it. done makes finish run once, so on_done is called at most once whatever
// order the read, timer, cancel and close paths take.
struct SntpState {
    MgSntpExchange exchange;
    MgSntpRequestOptions options;
    mg_connection* c;
    mg_timer* timer;
    bool done;
};

// on_event treats a null slot as no exchange.
SntpState* state_of(mg_connection* c) {
    return reinterpret_cast<SntpState*>(mg_conn_slots(c)[0]);
}

// Uses the caller's clock when options.unix_ms is set, else mg_millis, so the offset is measured
// against the manager's clock.
uint64_t unix_now(const SntpState* s) {
    return s->options.unix_ms ? s->options.unix_ms(s->options.arg) : mg_millis();
}

// The timer is freed and the connection closed before on_done runs. The state stays valid until
// the close event, and a callback without a result gets an all-zero one.
void finish(SntpState* s, MgSntpStatus status, const MgSntpResult* result) {
    if(s->done) return;
    s->done = true;
    if(s->timer) mg_timer_free(mg_conn_mgr(s->c), s->timer);
    s->timer = nullptr;
    mg_conn_close(s->c);
    MgSntpResult empty;
    memset(&empty, 0, sizeof(empty));
    if(s->options.on_done) s->options.on_done(status, result ? result : &empty, s->options.arg);
}

// The one-shot timer's callback decides between re-arming, reporting a time-out and doing nothing.
void timed_out(void* arg) {
    auto* s = static_cast<SntpState*>(arg);
    s->timer = nullptr; // a one-shot timer frees itself
    // The exchange's own clock decides, so that a timer that ran early changes nothing.
    const MgSntpStatus status = mg_sntp_poll(&s->exchange, mg_millis());
    if(status == MgSntpWaiting) {
        const uint64_t due = s->exchange.started_ms + s->exchange.timeout_ms;
        const uint64_t now = mg_millis();
        // Re-arms for the time still left, at least 1 ms: started 1000, time-out 3000, now 3990
        // gives due 4000 and a 10 ms timer.
        s->timer = mg_timer_add(mg_conn_mgr(s->c), due > now ? due - now : 1, MG_TIMER_ONCE, timed_out, s);
        return;
    }
    // NotStarted means the exchange already ended; finish then does nothing if done is set.
    finish(s, status == MgSntpNotStarted ? MgSntpTimeout : status, nullptr);
}

void on_event(mg_connection* c, int ev, void*) {
    SntpState* s = state_of(c);
    if(!s) return;
    if(ev == MG_EV_READ && !s->done) {
        const mg_str data = mg_conn_recv(c);
        MgSntpResult result;
        const MgSntpStatus status = mg_sntp_receive(&s->exchange, reinterpret_cast<const uint8_t*>(data.buf),
                                                    data.len, unix_now(s), &result);
        // The whole datagram is consumed, accepted or not, so the next read sees only the next
        // datagram.
        mg_conn_consume(c, data.len);
        // Short, foreign or stale datagrams leave the exchange waiting for the real answer.
        if(!s->exchange.waiting) finish(s, status, &result);
    } else if(ev == MG_EV_CLOSE) {
        // Reports MgSntpClosed only if nothing ended the exchange first, then clears the slot so
        // that later events find no state.
        finish(s, MgSntpClosed, nullptr);
        mg_conn_slots(c)[0] = 0;
        mg_free(s);
    }
}

} // namespace

extern "C" {

mg_connection* mg_sntp_request(mg_mgr* mgr, const char* url, const MgSntpRequestOptions* o) {
    if(!mgr || !url || !o) return nullptr;
    mg_url u;
    if(!mg_url_parse(url, &u) ||
       !(mg_str_eq(u.scheme, mg_str_of("udp")) || mg_str_eq(u.scheme, mg_str_of("sntp")))) {
        MG_LOG(MG_LL_ERROR, "not an SNTP URL: %s", url);
        return nullptr;
    }
    mg_connection* c = mg_connect(mgr, url, on_event, nullptr);
    if(!c) return nullptr;
    auto* s = static_cast<SntpState*>(mg_calloc(1, sizeof(SntpState)));
    s->options = *o;
    s->c = c;
    mg_conn_slots(c)[0] = reinterpret_cast<uintptr_t>(s);
    uint8_t request[MG_SNTP_PACKET_SIZE];
    uint32_t random = 0;
    mg_random(&random, sizeof(random));
    const uint64_t now = mg_millis();
    mg_sntp_start(&s->exchange, request, now, unix_now(s), random, o->timeout_ms);
    if(!mg_send(c, request, sizeof(request))) {
        // Nobody has been told yet: the caller learns it from the null.
        s->done = true;
        mg_conn_close(c);
        return nullptr;
    }
    // The timer is armed only once the request has been queued, with the default applied by
    // mg_sntp_start.
    s->timer = mg_timer_add(mgr, s->exchange.timeout_ms, MG_TIMER_ONCE, timed_out, s);
    return c;
}

void mg_sntp_cancel(mg_connection* c) {
    SntpState* s = c ? state_of(c) : nullptr;
    if(s) finish(s, MgSntpClosed, nullptr);
}

} // extern "C"
