// The session timer service: one thread with an event loop around the engine, a request queue and an event hub.
#include "zuvo_timer.h"

#include "zuvo_timer_engine.h"

#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>

namespace {

// The queue holds 4 requests. send blocks callers while it is full, and on_api_queue drains it.
constexpr uint32_t api_queue_size = 4;

// A request as it travels through the queue; lock is set only by callers that wait.
struct ZuvoTimerApiMessage {
    // Selects which member of data the engine reads.
    ZuvoTimerApiMessageType type;
    ZuvoTimerApiMessageData data;
    // on_api_queue unlocks it after the engine has handled the request, and the waiting caller
    // frees it.
    TaviApiLock lock;
};
// The queue stores whole copies, so a caller's record may go out of scope once send returns.
static_assert(sizeof(ZuvoTimerApiMessage) <= 512, "requests are copied by value into the queue");

} // namespace

// Allocated zeroed by zuvo_timer_alloc. Its engine is touched only by the loop callbacks on the
// owning thread; other threads reach it through api_queue.
struct ZuvoTimer {
    TaviEventLoop* event_loop;
    // Wakes the loop at the engine's next deadline (countdown poll, publication debounce).
    TaviEventLoopTimer* engine_timer;
    TaviMessageQueue* api_queue;
    TaviPubSub* event_pubsub;
    // The thread that called zuvo_timer_alloc and runs the loop. send_and_wait refuses to block on
    // it.
    TaviThreadId thread_id;
    ZuvoTimerEngine engine;
};

namespace {

// Called after every engine entry, because any request or firing can start or stop an engine
// timer. A wait of 0 means a timer is already due.
void schedule_engine(ZuvoTimer* timer) {
    const uint32_t wait = zuvo_timer_engine_get_wait_ms(&timer->engine);
    if(wait == ZUVO_TIMER_ENGINE_WAIT_FOREVER) {
        tavi_event_loop_timer_stop(timer->engine_timer);
    } else {
        tavi_event_loop_timer_start(timer->engine_timer, wait);
    }
}

void on_engine_timer(void* context) {
    auto* timer = static_cast<ZuvoTimer*>(context);
    // Fires all due engine timers, then arms the loop timer for the next one.
    zuvo_timer_engine_process_timers(&timer->engine);
    schedule_engine(timer);
}

void on_api_queue(void* object, void* context) {
    auto* timer = static_cast<ZuvoTimer*>(context);
    auto* queue = static_cast<TaviMessageQueue*>(object);
    ZuvoTimerApiMessage message;
    // With a zero timeout, this drains every queued request in one wakeup and stops as soon as the
    // queue is empty.
    while(tavi_message_queue_get(queue, &message, 0) == TaviStatusOk) {
        zuvo_timer_engine_handle_request(&timer->engine, message.type, &message.data);
        // Unlocking after the engine returns means a waiting caller finds its output record
        // already written.
        if(message.lock != nullptr) api_lock_unlock(message.lock);
    }
    // Rearmed once after the drain rather than once per request.
    schedule_engine(timer);
}

// Wall clock for snapshots, profile timestamps and the countdown. The context is unused.
int64_t rtc_now_ms(void*) {
    return tavi_hal_rtc_get_timestamp_ms();
}

// Kernel tick that drives the engine's own timers.
uint32_t tick_ms(void*) {
    return tavi_get_tick();
}

void publish_event(const ZuvoTimerEvent* event, void* context) {
    auto* timer = static_cast<ZuvoTimer*>(context);
    // Subscribers run inside this call, on the service thread. The pubsub takes a non-const
    // pointer.
    tavi_pubsub_publish(timer->event_pubsub, const_cast<ZuvoTimerEvent*>(event));
}

void log_text(ZuvoTimerLogLevel level, const char* tag, const char* text, void*) {
    // Passing the text through "%s" keeps any percent signs in it from being read as format
    // directives.
    tavi_log_print_format(static_cast<TaviLogLevel>(level), tag, "%s", text);
}

void crash(const char* message, void*) {
    tavi_crash(message);
}

void send(ZuvoTimer* timer, ZuvoTimerApiMessage* message) {
    // Waits forever for room, so a full queue stalls the caller instead of dropping a request.
    tavi_check(tavi_message_queue_put(timer->api_queue, message, TaviWaitForever) == TaviStatusOk);
}

void send_and_wait(ZuvoTimer* timer, ZuvoTimerApiMessage* message) {
    // The engine thread waiting on itself would never wake.
    tavi_check(tavi_thread_get_current_id() != timer->thread_id);
    // Allocated before the message is queued, so the copy in the queue carries the lock to
    // on_api_queue.
    message->lock = api_lock_alloc_locked();
    send(timer, message);
    api_lock_wait_unlock_and_free(message->lock);
}

// A request to the engine thread; `fill` writes its data. With `wait`, the caller sleeps until the
// engine has handled it, and so has written any answer.
template <typename Fill>
void request(ZuvoTimer* timer, ZuvoTimerApiMessageType type, bool wait, Fill fill) {
    tavi_check(timer);
    // Zero-initialized, so data members the fill does not set are zero and lock is null for posted
    // requests.
    ZuvoTimerApiMessage message{};
    message.type = type;
    // fill captures the caller's arguments by reference. It runs here, before the message is
    // copied into the queue.
    fill(message.data);
    if(wait) {
        send_and_wait(timer, &message);
    } else {
        send(timer, &message);
    }
}

template <typename Fill>
void post(ZuvoTimer* timer, ZuvoTimerApiMessageType type, Fill fill) {
    request(timer, type, false, fill);
}

void post(ZuvoTimer* timer, ZuvoTimerApiMessageType type) {
    request(timer, type, false, [](ZuvoTimerApiMessageData&) {});
}

template <typename Fill>
void ask(ZuvoTimer* timer, ZuvoTimerApiMessageType type, Fill fill) {
    request(timer, type, true, fill);
}

// Checked on the caller's thread, so a bad id stops there before it reaches the engine.
void check_profile_id(ZuvoTimerProfileId profile_id) {
    tavi_check(profile_id < ZuvoTimerProfileIdMax);
}

} // namespace

extern "C" {

ZuvoTimer* zuvo_timer_alloc(void) {
    // The zeroed memory also leaves every engine port that env below does not set empty.
    auto* timer = static_cast<ZuvoTimer*>(tavi_calloc(1, sizeof(ZuvoTimer)));
    // The owner is recorded here, so this must run on the thread that will run the loop.
    timer->thread_id = tavi_thread_get_current_id();
    timer->event_loop = tavi_event_loop_alloc();
    // A one-shot timer that schedule_engine restarts with each next wait.
    timer->engine_timer =
        tavi_event_loop_timer_alloc(timer->event_loop, on_engine_timer, TaviEventLoopTimerTypeOnce, timer);
    timer->api_queue = tavi_message_queue_alloc(api_queue_size, sizeof(ZuvoTimerApiMessage));
    timer->event_pubsub = tavi_pubsub_alloc();

    // The cloud link, the timer application, the smart-home switch and the status lights stay
    // unconnected until their services exist; the profile slots start from their factory settings.
    ZuvoTimerEngineEnv env{};
    // The context is null because neither clock needs state.
    env.clock = {rtc_now_ms, tick_ms, nullptr};
    // The instance is the context of every output callback.
    env.output = {publish_event, log_text, crash, timer};
    // The engine loads both profile slots here. With no settings port, both take factory settings.
    zuvo_timer_engine_init(&timer->engine, &env);

    // Queue arrivals wake the loop and run on_api_queue with the instance.
    tavi_event_loop_subscribe_message_queue(
        timer->event_loop, timer->api_queue, TaviEventLoopEventIn, on_api_queue, timer);
    return timer;
}

void zuvo_timer_free(ZuvoTimer* timer) {
    tavi_check(timer);
    // The queue is unsubscribed before it is freed, and the loop timer is freed before the loop
    // itself.
    tavi_event_loop_unsubscribe(timer->event_loop, timer->api_queue);
    tavi_event_loop_timer_free(timer->engine_timer);
    tavi_event_loop_free(timer->event_loop);
    tavi_message_queue_free(timer->api_queue);
    tavi_pubsub_free(timer->event_pubsub);
    tavi_free(timer);
}

int32_t zuvo_timer_srv(void* context) {
    (void)context;
    ZuvoTimer* timer = zuvo_timer_alloc();
    // The record is created only after the instance is fully built, so openers never see a partly
    // set up instance.
    tavi_record_create(RECORD_ZUVO_TIMER, timer);
    // Blocks here serving requests and timers until the exit signal arrives.
    tavi_event_loop_run(timer->event_loop);
    // Only reached when the thread is told to exit; every opener must have closed the record.
    tavi_check(tavi_record_destroy(RECORD_ZUVO_TIMER));
    zuvo_timer_free(timer);
    return 0;
}

void zuvo_timer_start(ZuvoTimer* timer, ZuvoTimerProfileId profile_id) {
    check_profile_id(profile_id);
    // Posted, so it returns once queued. The id is copied into the message.
    post(timer, ZuvoTimerApiMessageTypeStart, [&](ZuvoTimerApiMessageData& data) { data.profile_id = profile_id; });
}

void zuvo_timer_stop(ZuvoTimer* timer) {
    post(timer, ZuvoTimerApiMessageTypeStop);
}

void zuvo_timer_add_time(ZuvoTimer* timer, int32_t minutes) {
    // Negative minutes shorten the countdown. The engine decides the rounding and the limits.
    post(timer, ZuvoTimerApiMessageTypeAddTime, [&](ZuvoTimerApiMessageData& data) { data.add_time_minutes = minutes; });
}

void zuvo_timer_toggle(ZuvoTimer* timer) {
    post(timer, ZuvoTimerApiMessageTypeToggle);
}

void zuvo_timer_skip(ZuvoTimer* timer) {
    post(timer, ZuvoTimerApiMessageTypeSkip);
}

void zuvo_timer_finalize(ZuvoTimer* timer) {
    post(timer, ZuvoTimerApiMessageTypeFinalize);
}

void zuvo_timer_get_run_info(ZuvoTimer* timer, ZuvoTimerRunInfo* run_info) {
    tavi_check(run_info);
    // The engine writes through run_info while the caller waits, so the pointer stays valid
    // throughout.
    ask(timer, ZuvoTimerApiMessageTypeGetRunInfo, [&](ZuvoTimerApiMessageData& data) { data.run_info = run_info; });
}

void zuvo_timer_get_snapshot(ZuvoTimer* timer, ZuvoTimerSnapshot* snapshot) {
    tavi_check(snapshot);
    ask(timer, ZuvoTimerApiMessageTypeGetSnapshot, [&](ZuvoTimerApiMessageData& data) { data.snapshot_out = snapshot; });
}

void zuvo_timer_set_snapshot(ZuvoTimer* timer, const ZuvoTimerSnapshot* snapshot) {
    tavi_check(snapshot);
    // The whole snapshot is copied into the message, so the caller's record is free once this
    // returns.
    post(timer, ZuvoTimerApiMessageTypeSetSnapshot, [&](ZuvoTimerApiMessageData& data) { data.snapshot = *snapshot; });
}

void zuvo_timer_get_profile(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, ZuvoTimerProfile* profile) {
    check_profile_id(profile_id);
    tavi_check(profile);
    ask(timer, ZuvoTimerApiMessageTypeGetProfile, [&](ZuvoTimerApiMessageData& data) {
        data.get_profile.id = profile_id;
        data.get_profile.out = profile;
    });
}

void zuvo_timer_set_profile(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, const ZuvoTimerProfile* profile) {
    check_profile_id(profile_id);
    tavi_check(profile);
    post(timer, ZuvoTimerApiMessageTypeSetProfile, [&](ZuvoTimerApiMessageData& data) {
        data.set_profile.id = profile_id;
        data.set_profile.profile = *profile;
    });
}

void zuvo_timer_get_preset(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, ZuvoTimerPreset* preset) {
    check_profile_id(profile_id);
    tavi_check(preset);
    ask(timer, ZuvoTimerApiMessageTypeGetPreset, [&](ZuvoTimerApiMessageData& data) {
        data.get_preset.id = profile_id;
        data.get_preset.out = preset;
    });
}

void zuvo_timer_set_preset(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, const ZuvoTimerPreset* preset) {
    check_profile_id(profile_id);
    tavi_check(preset);
    post(timer, ZuvoTimerApiMessageTypeSetPreset, [&](ZuvoTimerApiMessageData& data) {
        data.set_preset.id = profile_id;
        data.set_preset.preset = *preset;
    });
}

void zuvo_timer_handle_matter(ZuvoTimer* timer, ZuvoTimerSwitchState switch_state) {
    post(timer, ZuvoTimerApiMessageTypeHandleMatter,
        [&](ZuvoTimerApiMessageData& data) { data.switch_state = switch_state; });
}

TaviPubSub* zuvo_timer_get_pubsub(ZuvoTimer* timer) {
    tavi_check(timer);
    // Read without the queue, because the pointer is fixed for the instance's lifetime.
    return timer->event_pubsub;
}

const char* const* zuvo_timer_get_mode_names(ZuvoTimer* timer) {
    tavi_check(timer);
    // Returns a static table. The instance is only checked, not read.
    return zuvo_timer_mode_names;
}

} // extern "C"
