// Session timer decisions: phases, countdown, requests, snapshots, profiles, publication debounce and hooks.
#include "zuvo_timer_engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The lowest remaining time add_time leaves, and the floor below which negative additions are
// ignored.
constexpr uint32_t add_time_min_s = 300;
// The upper limit of remaining time after add_time, equal to the longest simple countdown.
constexpr uint32_t add_time_max_s = ZUVO_TIMER_SIMPLE_TIME_MAX_MS / 1000;
constexpr uint32_t interval_phase_max_s = ZUVO_TIMER_INTERVAL_PHASE_MAX_MS / 1000;
// Seconds of countdown an endless session gets when time is first added to it.
constexpr uint32_t endless_to_countdown_s = 300;
// Longer log lines are cut by vsnprintf to 383 characters plus the terminator.
constexpr size_t log_line_max = 384;

using Engine = ZuvoTimerEngine;

// Gives the message to the fatal output if one is set, then aborts if it returns or is missing, so
// callers never continue.
[[noreturn]] void fatal(const Engine* e, const char* message) {
    if(e->env.output.fatal != nullptr) e->env.output.fatal(message, e->env.output.context);
    std::abort();
}

void check(const Engine* e, bool condition, const char* message) {
    if(!condition) fatal(e, message);
}

// The format attribute lets the compiler check the arguments. With no log output, nothing is
// formatted.
__attribute__((format(printf, 3, 4))) void log_line(const Engine* e, ZuvoTimerLogLevel level, const char* format, ...) {
    if(e->env.output.log == nullptr) return;
    char text[log_line_max];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    e->env.output.log(level, ZUVO_TIMER_LOG_TAG, text, e->env.output.context);
}

int64_t rtc_now(const Engine* e) {
    return e->env.clock.rtc_now_ms(e->env.clock.context);
}

uint32_t tick_now(const Engine* e) {
    return e->env.clock.tick_ms(e->env.clock.context);
}

// Used for %llu, so a negative timestamp prints as a large number.
unsigned long long as_unsigned(int64_t timestamp_ms) {
    return static_cast<unsigned long long>(timestamp_ms);
}

// Out-of-range values print as "?" instead of reading past the name table.
const char* mode_name(ZuvoTimerMode mode) {
    return mode < ZuvoTimerModeMax ? zuvo_timer_mode_names[mode] : "?";
}

const char* state_name(ZuvoTimerState state) {
    return state < ZuvoTimerStateMax ? zuvo_timer_state_names[state] : "?";
}

// Seconds to milliseconds in a 32-bit field, saturated instead of wrapped.
uint32_t seconds_to_ms(uint64_t seconds) {
    // The product is taken in 64 bits: 4294968 s gives 4294968000 ms, which is above UINT32_MAX,
    // so the field holds UINT32_MAX.
    const uint64_t ms = seconds * 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

template <size_t N>
void copy_text(char (&to)[N], const char* from) {
    // Reads at most N-1 characters of from and always terminates. A 40-character source copied
    // into char[37] keeps the first 36.
    size_t length = 0;
    while(length < N - 1 && from[length] != '\0') length++;
    memcpy(to, from, length);
    to[length] = '\0';
}

// Outside records may arrive without terminators; make every text field end inside its buffer.
void terminate_texts(ZuvoAppConfig* config) {
    config->theme_name[ZUVO_TIMER_THEME_NAME_MAX] = '\0';
}

void terminate_texts(ZuvoTimerProfile* profile) {
    terminate_texts(&profile->app_config);
    profile->metadata.title[ZUVO_TIMER_TITLE_MAX] = '\0';
    profile->metadata.card_id[ZUVO_TIMER_CARD_ID_LENGTH] = '\0';
}

// ---- Timers on the kernel tick, with the event loop's rules: a periodic timer keeps its phase and
// skips missed periods; starting a running timer starts its period again.

void timer_start(const Engine* e, ZuvoTimerEngineTimer* timer, uint32_t interval, bool periodic) {
    // Starting a timer that is already active restarts its period from the current tick.
    timer->active = true;
    timer->periodic = periodic;
    timer->interval = interval;
    timer->start_time = tick_now(e);
}

void timer_stop(ZuvoTimerEngineTimer* timer) {
    timer->active = false;
}

uint32_t timer_remaining(const ZuvoTimerEngineTimer* timer, uint32_t now) {
    // Unsigned subtraction survives tick wraparound: start 0xFFFFFF00 and now 0x100 give elapsed
    // 0x200, which is 512 ms. The result is 0 once elapsed reaches interval.
    const uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

// ---- Hooks that follow the session's events.

void lights_hook(const Engine* e, const ZuvoTimerEvent* event) {
    // A state change shows that state's preset. A pause or an ended interval shows the idle
    // preset, and resuming shows the current state's preset.
    const ZuvoTimerLightsPort& lights = e->env.lights;
    if(lights.run_preset == nullptr) return;
    switch(event->type) {
    case ZuvoTimerEventTypeStateChanged:
        lights.run_preset(event->state, lights.context);
        break;
    case ZuvoTimerEventTypeIntervalEnded:
        lights.run_preset(ZuvoTimerStateIdle, lights.context);
        break;
    case ZuvoTimerEventTypePaused:
        lights.run_preset(event->paused.is_paused ? ZuvoTimerStateIdle : e->state, lights.context);
        break;
    default:
        break;
    }
}

// A failure leaves matter_switch_state unchanged, so smart_home_hook tries again on the next
// event.
bool set_switch(Engine* e, ZuvoTimerSwitchState wanted) {
    const ZuvoTimerSwitchPort& port = e->env.smart_home;
    if(port.set(wanted, port.context)) return true;
    log_line(e, ZuvoTimerLogLevelError, "Failed to set matter switch state");
    return false;
}

void smart_home_hook(Engine* e, const ZuvoTimerEvent* event) {
    // Nothing is sent without a port, or when the session's app_config has the switch disabled.
    if(e->env.smart_home.set == nullptr || !e->app_config.is_smart_home_enabled) return;
    ZuvoTimerSwitchState wanted;
    switch(event->type) {
    case ZuvoTimerEventTypeStateChanged:
        wanted = event->state == ZuvoTimerStateWork ? ZuvoTimerSwitchStateOn : ZuvoTimerSwitchStateOff;
        break;
    case ZuvoTimerEventTypeIntervalEnded:
        wanted = ZuvoTimerSwitchStateOff;
        break;
    case ZuvoTimerEventTypePaused:
        // The switch follows the work phase: resuming a rest phase leaves it off.
        wanted = !event->paused.is_paused && e->state == ZuvoTimerStateWork ? ZuvoTimerSwitchStateOn :
                                                                              ZuvoTimerSwitchStateOff;
        break;
    default:
        return;
    }
    // Only changes are sent, and the tracked state moves only when the port reports success.
    if(wanted == e->matter_switch_state) return;
    if(set_switch(e, wanted)) e->matter_switch_state = wanted;
}

// ---- Events.

void emit(Engine* e, const ZuvoTimerEvent& event) {
    // Logs the event, publishes it, then runs the two hooks. Snapshot and profile events carry
    // pointers into the engine, which change at the next capture or profile update.
    switch(event.type) {
    case ZuvoTimerEventTypeModeChanged:
        log_line(e, ZuvoTimerLogLevelDebug, "New mode: %s", mode_name(event.mode));
        break;
    case ZuvoTimerEventTypeStateChanged:
        log_line(e, ZuvoTimerLogLevelDebug, "New state: %s", state_name(event.state));
        break;
    case ZuvoTimerEventTypeIntervalEnded:
        log_line(e, ZuvoTimerLogLevelDebug, "Interval ended: %s", state_name(e->state));
        break;
    case ZuvoTimerEventTypePaused:
        log_line(e, ZuvoTimerLogLevelDebug, "Paused: %s", state_name(e->state));
        break;
    case ZuvoTimerEventTypeProfileChanged: {
        const ZuvoTimerProfile* p = event.profile_changed.profile;
        log_line(e, ZuvoTimerLogLevelDebug,
                 "Profile changed: \"%s\"\r\n\ttitle:     %s\r\n\tcard id:   %s\r\n\ttimestamp: %llu",
                 zuvo_timer_profile_id_names[event.profile_changed.profile_id], p->metadata.title,
                 p->metadata.card_id, as_unsigned(p->timestamp_ms));
        break;
    }
    case ZuvoTimerEventTypeSnapshotCreated:
        log_line(e, ZuvoTimerLogLevelDebug, "Snapshot created with timestamp: %llu",
                 as_unsigned(event.snapshot->timestamp_ms));
        break;
    default:
        break;
    }
    if(e->env.output.publish != nullptr) e->env.output.publish(&event, e->env.output.context);
    // The hooks subscribed first, so they hear each event after every later subscriber.
    lights_hook(e, &event);
    smart_home_hook(e, &event);
}

void publish_tick(Engine* e) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeTick;
    event.tick.time_elapsed_s = e->time_elapsed_s;
    event.tick.time_remaining_s = e->time_remaining_s;
    emit(e, event);
}

void publish_mode(Engine* e) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeModeChanged;
    event.mode = e->timer_config.mode;
    emit(e, event);
}

void publish_state(Engine* e) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeStateChanged;
    event.state = e->state;
    emit(e, event);
}

void publish_interval_ended(Engine* e, bool is_forced) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeIntervalEnded;
    event.interval_ended.is_forced = is_forced;
    emit(e, event);
}

void publish_paused(Engine* e) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypePaused;
    // Derived from is_timer_running, so it tells subscribers whether the countdown is halted.
    event.paused.is_paused = !e->is_timer_running;
    emit(e, event);
}

// Subscribers see mode, state, tick values and the paused flag in that order. Used when a session
// is resumed, extended from endless, or taken over.
void announce_whole_state(Engine* e) {
    publish_mode(e);
    publish_state(e);
    publish_tick(e);
    publish_paused(e);
}

// ---- Publication with debounce: the first request goes out at once, a burst ends with one trailing
// publication when the debounce timer expires.

void publish_snapshot(Engine* e) {
    // The event and the cloud port both receive last_known_snapshot itself, as captured at this
    // moment.
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeSnapshotCreated;
    event.snapshot = &e->last_known_snapshot;
    emit(e, event);
    const ZuvoTimerCloudPort& cloud = e->env.cloud;
    if(cloud.publish_snapshot != nullptr) cloud.publish_snapshot(&e->last_known_snapshot, cloud.context);
}

void request_snapshot_publication(Engine* e) {
    // Only the first request of a burst publishes at once. The count saturates at UINT32_MAX.
    if(e->snapshot_update_count == 0) publish_snapshot(e);
    if(e->snapshot_update_count < UINT32_MAX) e->snapshot_update_count++;
    // Restarted by every request, so the trailing publication comes ZUVO_TIMER_DEBOUNCE_MS after
    // the last one. For example, four requests publish once at once and once more on expiry, while
    // a single request publishes only once.
    timer_start(e, &e->snapshot_timer, ZUVO_TIMER_DEBOUNCE_MS, false);
}

void on_snapshot_timer(Engine* e) {
    // A count of 1 means the immediate publication already carried the latest snapshot.
    if(e->snapshot_update_count > 1) publish_snapshot(e);
    e->snapshot_update_count = 0;
}

void publish_profile(Engine* e, ZuvoTimerProfileId id) {
    ZuvoTimerEvent event{};
    event.type = ZuvoTimerEventTypeProfileChanged;
    event.profile_changed.profile_id = id;
    event.profile_changed.profile = &e->settings[id].profile;
    emit(e, event);
    const ZuvoTimerCloudPort& cloud = e->env.cloud;
    if(cloud.publish_profile != nullptr) cloud.publish_profile(id, &e->settings[id].profile, cloud.context);
}

void request_profile_publication(Engine* e, ZuvoTimerProfileId id) {
    // Counts are kept per slot, but both slots share one debounce timer.
    if(e->profile_update_count[id] == 0) publish_profile(e, id);
    if(e->profile_update_count[id] < UINT32_MAX) e->profile_update_count[id]++;
    timer_start(e, &e->profile_timer, ZUVO_TIMER_DEBOUNCE_MS, false);
}

// Only slots changed twice or more get a trailing publication. Every count is then cleared, which
// ends the burst for both slots.
void on_profile_timer(Engine* e) {
    for(uint8_t i = 0; i < ZuvoTimerProfileIdMax; ++i) {
        const auto id = static_cast<ZuvoTimerProfileId>(i);
        if(e->profile_update_count[id] >= 2) publish_profile(e, id);
    }
    for(uint32_t& count : e->profile_update_count) count = 0;
}

// ---- Session.

void capture_snapshot(Engine* e) {
    // Idle gives a NotStarted record holding only the timestamp and app_config. Otherwise the type
    // follows the session's mode.
    ZuvoTimerSnapshot s{};
    s.timestamp_ms = rtc_now(e);
    if(e->state == ZuvoTimerStateIdle) {
        s.type = ZuvoTimerSnapshotTypeNotStarted;
    } else {
        switch(e->timer_config.mode) {
        case ZuvoTimerModeInfinite:
            s.type = ZuvoTimerSnapshotTypeInfinite;
            break;
        case ZuvoTimerModeSimple:
            s.type = ZuvoTimerSnapshotTypeSimple;
            s.simple.time_left_ms = seconds_to_ms(e->time_remaining_s);
            break;
        case ZuvoTimerModeInterval:
            s.type = ZuvoTimerSnapshotTypeInterval;
            s.interval.state.index = e->current_interval_index;
            s.interval.state.time_left_ms = seconds_to_ms(e->time_remaining_s);
            // The phase total is remaining plus elapsed, summed in 64 bits before the saturating
            // conversion.
            s.interval.state.time_total_ms =
                seconds_to_ms(static_cast<uint64_t>(e->time_remaining_s) + e->time_elapsed_s);
            s.interval.config = e->timer_config.interval;
            break;
        default:
            fatal(e, "Invalid ZuvoTimerMode value");
        }
        copy_text(s.common.card_id, e->card_id);
        s.common.is_paused = !e->is_timer_running;
    }
    s.app_config = e->app_config;
    // Later offers are compared against this timestamp in zuvo_timer_engine_set_snapshot.
    e->last_known_snapshot = s;
}

void capture_and_publish(Engine* e) {
    capture_snapshot(e);
    request_snapshot_publication(e);
}

// Infinite sessions count nothing, so no poll timer is armed for them. Resetting
// prev_tick_timestamp_ms keeps paused time from being counted.
void run(Engine* e) {
    if(e->timer_config.mode != ZuvoTimerModeInfinite) {
        timer_start(e, &e->poll_timer, ZUVO_TIMER_POLL_PERIOD_MS, true);
    }
    e->prev_tick_timestamp_ms = rtc_now(e);
    e->is_timer_running = true;
}

// Stops counting. Elapsed and remaining times stay as they are for a later resume.
void halt(Engine* e) {
    timer_stop(&e->poll_timer);
    e->is_timer_running = false;
}

// Returns the whole seconds of the current phase's length, with milliseconds truncated, so 1500 ms
// gives 1 s. Simple sessions have only a Work phase, and Infinite phases have no length.
uint32_t phase_time_s(const Engine* e) {
    const ZuvoTimerConfig& c = e->timer_config;
    switch(c.mode) {
    case ZuvoTimerModeInfinite:
        return 0;
    case ZuvoTimerModeSimple:
        check(e, e->state == ZuvoTimerStateWork, "Invalid timer state in simple mode");
        return c.simple.total_time_ms / 1000;
    case ZuvoTimerModeInterval:
        if(e->state == ZuvoTimerStateWork) return c.interval.work_time_ms / 1000;
        check(e, e->state == ZuvoTimerStateRest, "Invalid timer state in interval mode");
        return c.interval.rest_time_ms / 1000;
    default:
        fatal(e, "Invalid ZuvoTimerMode value");
    }
}

bool is_interval_autostart(const Engine* e) {
    return e->timer_config.mode == ZuvoTimerModeInterval && e->timer_config.interval.is_autostart_enabled;
}

void next_phase(Engine* e, bool is_forced) {
    const ZuvoTimerState old_state = e->state;
    const bool is_interval = e->timer_config.mode == ZuvoTimerModeInterval;
    // From Idle the index restarts at 0. In interval mode it grows by one per phase, so even
    // indices are work and odd ones rest; outside interval mode it stays 0.
    const uint32_t index = old_state != ZuvoTimerStateIdle && is_interval ? e->current_interval_index + 1 : 0;
    ZuvoTimerState next;
    switch(old_state) {
    case ZuvoTimerStateIdle:
        next = ZuvoTimerStateWork;
        break;
    case ZuvoTimerStateWork: {
        // 64-bit so that a cycle count of 0 or beyond 2^31 cannot wrap the last index.
        const int64_t phase_count = 2 * static_cast<int64_t>(e->timer_config.interval.cycles_count) - 1;
        // With 3 cycles, phase_count is 5. Work at index 2 goes to rest at 3, while work at index
        // 4 computes index 5 and ends in Idle. Simple sessions go from Work straight to Idle.
        next = is_interval && static_cast<int64_t>(index) < phase_count ? ZuvoTimerStateRest : ZuvoTimerStateIdle;
        break;
    }
    case ZuvoTimerStateRest:
        check(e, is_interval, "Invalid timer mode in rest state");
        next = ZuvoTimerStateWork;
        break;
    default:
        fatal(e, "Invalid ZuvoTimerState value");
    }
    e->current_interval_index = index;
    e->state = next;
    log_line(e, ZuvoTimerLogLevelInfo, "State change: %s -> %s", state_name(old_state), state_name(next));

    // A new phase either runs at once, publishing state and tick, or waits halted with only
    // IntervalEnded published; it runs at once under autostart or a forced change. Reaching Idle
    // publishes both the state and IntervalEnded.
    if(next != ZuvoTimerStateIdle) {
        e->time_elapsed_s = 0;
        e->time_remaining_s = phase_time_s(e);
        if(is_interval_autostart(e) || is_forced) {
            run(e);
            publish_state(e);
            publish_tick(e);
        } else {
            halt(e);
            publish_interval_ended(e, is_forced);
        }
    } else {
        halt(e);
        publish_state(e);
        publish_interval_ended(e, is_forced);
    }
}

// Demo mode takes coarse steps: 100 s left takes 60, 40 takes 30, 20 takes 15, 10 takes 5, and 5
// or less takes 1. Each step uses one real second.
uint32_t demo_step(uint32_t remaining_s) {
    if(remaining_s > 60) return 60;
    if(remaining_s > 30) return 30;
    if(remaining_s > 15) return 15;
    if(remaining_s > 5) return 5;
    return 1;
}

// Runs on each poll period. It counts the whole seconds since prev_tick_timestamp_ms and ends
// phases as they reach zero.
void poll(Engine* e) {
    if(!e->is_timer_running) return;
    const int64_t now = rtc_now(e);
    if(now < e->prev_tick_timestamp_ms) {
        // A clock set backwards costs no session time.
        e->prev_tick_timestamp_ms = now;
        publish_tick(e);
        return;
    }
    // The whole gap in 64 bits: a long sleep or a clock step is never truncated.
    const uint64_t dt = static_cast<uint64_t>(now) - static_cast<uint64_t>(e->prev_tick_timestamp_ms);
    // Under a second, nothing is counted and prev_tick_timestamp_ms stays put, so the fraction is
    // counted later.
    if(dt < 1000) return;
    const uint64_t n = dt / 1000;
    uint64_t counted = 0;
    while(counted < n) {
        const uint32_t step = e->is_demo_mode_enabled ? demo_step(e->time_remaining_s) : 1;
        // With step 1 this happens only at remaining 0. A phase change uses up one counted second.
        if(e->time_remaining_s < step) {
            next_phase(e, false);
            counted++;
            // Idle, or an interval phase waiting for a manual start, is halted, so the rest of the
            // gap is dropped.
            if(e->state == ZuvoTimerStateIdle) break;
            if(e->timer_config.mode == ZuvoTimerModeInterval && !e->timer_config.interval.is_autostart_enabled) break;
            continue;
        }
        // Outside demo mode every second counts one: take the seconds of this phase in one go.
        uint64_t seconds = 1;
        uint32_t amount = step;
        if(!e->is_demo_mode_enabled) {
            // With remaining 600 and a 601 s gap, this pass takes 600 and the next pass ends the
            // phase with the 601st second.
            seconds = n - counted < e->time_remaining_s ? n - counted : e->time_remaining_s;
            amount = static_cast<uint32_t>(seconds);
        }
        e->time_remaining_s -= amount;
        e->time_elapsed_s += amount;
        counted += seconds;
        // One tick is published per poll, after the last counted second.
        if(counted == n) publish_tick(e);
    }
    // Keeps the sub-second remainder for the next poll: a 2500 ms gap counts 2 s and sets prev to
    // 500 ms before now.
    e->prev_tick_timestamp_ms = now - static_cast<int64_t>(dt % 1000);
}

// Copies a slot into the running session. Callers do this only while idle, so a running session
// keeps its own config.
void load_session(Engine* e, ZuvoTimerProfileId id) {
    const ZuvoTimerSettings& slot = e->settings[id];
    e->app_config = slot.profile.app_config;
    e->timer_config = slot.profile.timer_config;
    copy_text(e->card_id, slot.profile.metadata.card_id);
    e->is_demo_mode_enabled = slot.is_demo_mode_enabled;
}

void check_profile_id(const Engine* e, ZuvoTimerProfileId id) {
    check(e, id < ZuvoTimerProfileIdMax, "Invalid ZuvoTimerProfileId value");
}

void save_slot(const Engine* e, ZuvoTimerProfileId id) {
    const ZuvoTimerSettingsPort& port = e->env.settings;
    if(port.save != nullptr) port.save(id, &e->settings[id], port.context);
}

// The slot is prefilled with mode Max, so one the load leaves unset fails the check below. The
// same applies when there is no load port. Such a slot is replaced by factory settings, which are
// then saved.
void load_slot(Engine* e, ZuvoTimerProfileId id) {
    ZuvoTimerSettings& slot = e->settings[id];
    slot = ZuvoTimerSettings{};
    slot.profile.timer_config.mode = ZuvoTimerModeMax;
    const ZuvoTimerSettingsPort& port = e->env.settings;
    if(port.load != nullptr) port.load(id, &slot, port.context);
    // Texts are terminated before the empty checks read them.
    terminate_texts(&slot.profile);
    if(slot.profile.timer_config.mode >= ZuvoTimerModeMax || slot.profile.app_config.theme_name[0] == '\0' ||
       slot.profile.metadata.card_id[0] == '\0') {
        slot = zuvo_timer_settings_v1_defaults[id];
        save_slot(e, id);
    }
}

void open_app(const Engine* e, const ZuvoAppConfig* config) {
    if(e->env.app.open != nullptr) e->env.app.open(config, e->env.app.context);
}

void close_app(const Engine* e) {
    if(e->env.app.request_exit != nullptr) e->env.app.request_exit(e->env.app.context);
}

// Marks the Zuvo slot as switch-driven, in memory only, then opens the app with it and starts. A
// non-idle session keeps its own config and is resumed.
void smart_home_start(Engine* e) {
    if(e->state == ZuvoTimerStateIdle) load_session(e, ZuvoTimerProfileIdZuvo);
    ZuvoAppConfig& slot_config = e->settings[ZuvoTimerProfileIdZuvo].profile.app_config;
    slot_config.is_smart_home_enabled = true;
    open_app(e, &slot_config);
    zuvo_timer_engine_start(e, ZuvoTimerProfileIdZuvo);
}

} // namespace

void zuvo_timer_engine_init(ZuvoTimerEngine* engine, const ZuvoTimerEngineEnv* env) {
    // No env exists yet, so a failure here aborts directly instead of going through fatal.
    if(engine == nullptr || env == nullptr || env->clock.rtc_now_ms == nullptr || env->clock.tick_ms == nullptr) {
        std::abort();
    }
    // Zeroing stops every engine timer and clears the debounce counts.
    memset(static_cast<void*>(engine), 0, sizeof(*engine));
    engine->env = *env;
    engine->state = ZuvoTimerStateIdle;
    engine->timer_config.mode = ZuvoTimerModeInfinite;
    engine->last_known_snapshot.type = ZuvoTimerSnapshotTypeNotStarted;
    engine->matter_switch_state = ZuvoTimerSwitchStateUnknown;
    // Both slots are loaded before the cloud subscription, so incoming profiles meet stored ones.
    load_slot(engine, ZuvoTimerProfileIdZuvo);
    load_slot(engine, ZuvoTimerProfileIdCustom);
    if(env->cloud.subscribe != nullptr) env->cloud.subscribe(env->cloud.context);
}

void zuvo_timer_engine_handle_request(ZuvoTimerEngine* e, ZuvoTimerApiMessageType type,
                                      const ZuvoTimerApiMessageData* data) {
    check(e, data != nullptr, "Missing request data");
    // Each request type reads only its own data member, and an unknown type is fatal.
    switch(type) {
    case ZuvoTimerApiMessageTypeStart:
        zuvo_timer_engine_start(e, data->profile_id);
        break;
    case ZuvoTimerApiMessageTypeStop:
        zuvo_timer_engine_stop(e);
        break;
    case ZuvoTimerApiMessageTypeAddTime:
        zuvo_timer_engine_add_time(e, data->add_time_minutes);
        break;
    case ZuvoTimerApiMessageTypeToggle:
        zuvo_timer_engine_toggle(e);
        break;
    case ZuvoTimerApiMessageTypeSkip:
        zuvo_timer_engine_skip(e);
        break;
    case ZuvoTimerApiMessageTypeFinalize:
        zuvo_timer_engine_finalize(e);
        break;
    case ZuvoTimerApiMessageTypeGetRunInfo:
        zuvo_timer_engine_get_run_info(e, data->run_info);
        break;
    case ZuvoTimerApiMessageTypeGetSnapshot:
        zuvo_timer_engine_get_snapshot(e, data->snapshot_out);
        break;
    case ZuvoTimerApiMessageTypeSetSnapshot:
        zuvo_timer_engine_set_snapshot(e, &data->snapshot);
        break;
    case ZuvoTimerApiMessageTypeGetProfile:
        zuvo_timer_engine_get_profile(e, data->get_profile.id, data->get_profile.out);
        break;
    case ZuvoTimerApiMessageTypeSetProfile:
        // The set-profile result is not passed back to the caller.
        zuvo_timer_engine_set_profile(e, data->set_profile.id, &data->set_profile.profile);
        break;
    case ZuvoTimerApiMessageTypeGetPreset:
        zuvo_timer_engine_get_preset(e, data->get_preset.id, data->get_preset.out);
        break;
    case ZuvoTimerApiMessageTypeSetPreset:
        zuvo_timer_engine_set_preset(e, data->set_preset.id, &data->set_preset.preset);
        break;
    case ZuvoTimerApiMessageTypeHandleMatter:
        zuvo_timer_engine_handle_matter(e, data->switch_state);
        break;
    default:
        fatal(e, "Invalid ZuvoTimerApiMessageType value");
    }
}

void zuvo_timer_engine_process_timers(ZuvoTimerEngine* e) {
    ZuvoTimerEngineTimer* const timers[] = {&e->poll_timer, &e->snapshot_timer, &e->profile_timer};
    // Each firing leaves its timer idle or in a later period, so this ends; the bound is a safeguard.
    for(int round = 0; round < 16; ++round) {
        // Read afresh each round, so timers that came due while a handler ran are seen.
        const uint32_t now = tick_now(e);
        ZuvoTimerEngineTimer* due = nullptr;
        uint32_t due_overdue = 0;
        for(ZuvoTimerEngineTimer* t : timers) {
            if(!t->active || timer_remaining(t, now) > 0) continue;
            const uint32_t overdue = now - t->start_time - t->interval;
            // The most overdue timer fires first. Ties go to the earlier timer in the list: poll,
            // then snapshot, then profile.
            if(due == nullptr || overdue > due_overdue) {
                due = t;
                due_overdue = overdue;
            }
        }
        if(due == nullptr) return;
        if(due->periodic) {
            // Advances by whole periods: interval 1000, start 0 and now 3500 give start 3000. The
            // next firing is at 4000, and the missed periods are skipped.
            due->start_time += due->interval * ((now - due->start_time) / due->interval);
        } else {
            // Deactivated before the handler runs, so a handler that restarts it is not undone.
            due->active = false;
        }
        if(due == &e->poll_timer) {
            poll(e);
        } else if(due == &e->snapshot_timer) {
            on_snapshot_timer(e);
        } else {
            on_profile_timer(e);
        }
    }
}

uint32_t zuvo_timer_engine_get_wait_ms(const ZuvoTimerEngine* e) {
    // Returns the smallest remaining time among active timers, 0 if one is overdue, or
    // WAIT_FOREVER if none is active.
    const uint32_t now = tick_now(e);
    uint32_t wait = ZUVO_TIMER_ENGINE_WAIT_FOREVER;
    const ZuvoTimerEngineTimer* const timers[] = {&e->poll_timer, &e->snapshot_timer, &e->profile_timer};
    for(const ZuvoTimerEngineTimer* t : timers) {
        if(!t->active) continue;
        const uint32_t remaining = timer_remaining(t, now);
        if(remaining < wait) wait = remaining;
    }
    return wait;
}

void zuvo_timer_engine_start(ZuvoTimerEngine* e, ZuvoTimerProfileId id) {
    check_profile_id(e, id);
    // A non-idle session ignores id and keeps its current profile.
    if(e->state == ZuvoTimerStateIdle) load_session(e, id);
    if(e->state != ZuvoTimerStateIdle) {
        // Resume: run again and announce the whole state to subscribers.
        run(e);
        announce_whole_state(e);
        log_line(e, ZuvoTimerLogLevelInfo, "Resumed");
    } else {
        // From Idle, a forced next phase goes to Work at index 0 and runs at once.
        next_phase(e, true);
        publish_mode(e);
        log_line(e, ZuvoTimerLogLevelInfo, "Started");
    }
    // Both paths end by capturing and publishing a snapshot.
    capture_and_publish(e);
}

void zuvo_timer_engine_stop(ZuvoTimerEngine* e) {
    // Stopping sets Idle directly, so no IntervalEnded is published and the interval index is kept
    // until the next start.
    if(e->state == ZuvoTimerStateIdle) return;
    e->state = ZuvoTimerStateIdle;
    halt(e);
    publish_state(e);
    log_line(e, ZuvoTimerLogLevelInfo, "Stopped");
    capture_and_publish(e);
}

void zuvo_timer_engine_toggle(ZuvoTimerEngine* e) {
    // Only a session in Work or Rest can be paused or resumed; running an idle session would count
    // down a phase that does not exist.
    if(e->state == ZuvoTimerStateIdle) return;
    if(e->is_timer_running) {
        halt(e);
        log_line(e, ZuvoTimerLogLevelInfo, "Paused");
    } else {
        run(e);
        log_line(e, ZuvoTimerLogLevelInfo, "Resumed");
    }
    publish_paused(e);
    capture_and_publish(e);
}

void zuvo_timer_engine_skip(ZuvoTimerEngine* e) {
    // A paused or idle session cannot be skipped. A forced change starts the next phase running,
    // and skipping the last work phase ends the session.
    if(!e->is_timer_running) return;
    next_phase(e, true);
    capture_and_publish(e);
    log_line(e, ZuvoTimerLogLevelInfo, "Skipped");
}

void zuvo_timer_engine_finalize(ZuvoTimerEngine* e) {
    // Only an idle session republishes its NotStarted snapshot, with a new timestamp.
    if(e->state != ZuvoTimerStateIdle) return;
    capture_and_publish(e);
    log_line(e, ZuvoTimerLogLevelInfo, "Finalized");
}

void zuvo_timer_engine_add_time(ZuvoTimerEngine* e, int32_t minutes) {
    // A paused session ignores added time.
    if(!e->is_timer_running) return;
    // In an endless session, any positive amount switches it to a 300 s countdown whatever the
    // minutes, and negative amounts are ignored.
    if(e->timer_config.mode == ZuvoTimerModeInfinite) {
        if(minutes <= 0) return;
        e->timer_config.mode = ZuvoTimerModeSimple;
        e->timer_config.simple.total_time_ms = endless_to_countdown_s * 1000;
        e->time_remaining_s = endless_to_countdown_s;
        e->time_elapsed_s = 0;
        run(e);
        announce_whole_state(e);
        return;
    }
    // Zero minutes changes nothing (and would divide by zero below).
    if(minutes == 0) return;
    // Computed in 64 bits, so 60 * INT32_MIN cannot overflow.
    const int64_t inc = 60 * static_cast<int64_t>(minutes);
    const int64_t r = e->time_remaining_s;
    // Shortening is ignored while less than 300 s is left.
    if(inc < 0 && r < add_time_min_s) return;
    // Remaining time moves to the next multiple of the step in its direction. r 430 with +5
    // minutes gives 600, r 430 with -5 minutes gives 300, and r 600 with -5 minutes gives 300.
    const int64_t rem = r % (inc < 0 ? -inc : inc);
    int64_t next;
    if(rem == 0) {
        next = r + inc;
    } else if(inc > 0) {
        next = r + (inc - rem);
    } else {
        next = r - rem;
    }
    // The result is clamped to 300 s .. one day. For example, r 300 with -10 minutes (step 600,
    // rem 300) gives 0, which is raised to 300.
    if(next < add_time_min_s) next = add_time_min_s;
    if(next > add_time_max_s) next = add_time_max_s;
    if(e->timer_config.mode == ZuvoTimerModeInterval && next > interval_phase_max_s) {
        // A longer phase would make every snapshot of this session invalid for other clients and for us.
        next = interval_phase_max_s;
        log_line(e, ZuvoTimerLogLevelWarn, "Added time limited to the longest phase: %lu s",
                 static_cast<unsigned long>(next));
    }
    // Only remaining time changes; elapsed and the config total stay as they were. The snapshot's
    // phase total therefore grows with the added time.
    e->time_remaining_s = static_cast<uint32_t>(next);
    run(e);
    publish_tick(e);
    capture_and_publish(e);
    log_line(e, ZuvoTimerLogLevelInfo, "Interval override");
}

void zuvo_timer_engine_get_run_info(const ZuvoTimerEngine* e, ZuvoTimerRunInfo* run_info) {
    check(e, run_info != nullptr, "Missing run info record");
    run_info->state = e->state;
    // This is the session's config, which add_time may have turned from Infinite into Simple.
    run_info->config = e->timer_config;
    run_info->current_interval_idx = e->current_interval_index;
}

// Returns the snapshot as last captured, not recomputed, so between events its time left is the
// value at capture.
void zuvo_timer_engine_get_snapshot(const ZuvoTimerEngine* e, ZuvoTimerSnapshot* snapshot) {
    check(e, snapshot != nullptr, "Missing snapshot record");
    *snapshot = e->last_known_snapshot;
}

void zuvo_timer_engine_set_snapshot(ZuvoTimerEngine* e, const ZuvoTimerSnapshot* offered) {
    check(e, offered != nullptr, "Missing snapshot record");
    // Equal timestamps are how our own snapshot comes back from the cloud.
    if(e->last_known_snapshot.timestamp_ms >= offered->timestamp_ms) {
        log_line(e, ZuvoTimerLogLevelDebug, "Ignoring stale/own snapshot with timestamp %llu",
                 as_unsigned(offered->timestamp_ms));
        return;
    }
    // Staleness is checked first, so a stale and invalid offer is logged as stale.
    if(!zuvo_timer_snapshot_is_valid(offered)) {
        log_line(e, ZuvoTimerLogLevelWarn, "Ignoring invalid snapshot with timestamp %llu",
                 as_unsigned(offered->timestamp_ms));
        return;
    }
    // The offer's texts are terminated on this copy.
    ZuvoTimerSnapshot s = *offered;
    terminate_texts(&s.app_config);
    if(s.type != ZuvoTimerSnapshotTypeNotStarted) s.common.card_id[ZUVO_TIMER_CARD_ID_LENGTH] = '\0';

    // Halted before any state changes; only an unpaused offer runs again below.
    halt(e);
    switch(s.type) {
    case ZuvoTimerSnapshotTypeNotStarted:
        // NotStarted returns before the offer is stored or anything is published, so the local
        // snapshot keeps its timestamp.
        e->state = ZuvoTimerStateIdle;
        close_app(e);
        return;
    case ZuvoTimerSnapshotTypeInfinite:
        e->timer_config = ZuvoTimerConfig{};
        e->timer_config.mode = ZuvoTimerModeInfinite;
        e->time_elapsed_s = 0;
        e->time_remaining_s = 0;
        e->state = ZuvoTimerStateWork;
        break;
    case ZuvoTimerSnapshotTypeSimple:
        e->time_elapsed_s = 0;
        // The phase restarts from what was left: 90500 ms left gives 90 s remaining and a total of
        // 90500 ms.
        e->time_remaining_s = s.simple.time_left_ms / 1000;
        e->timer_config = ZuvoTimerConfig{};
        e->timer_config.mode = ZuvoTimerModeSimple;
        e->timer_config.simple.total_time_ms = s.simple.time_left_ms;
        e->state = ZuvoTimerStateWork;
        break;
    case ZuvoTimerSnapshotTypeInterval: {
        const ZuvoTimerIntervalState& phase = s.interval.state;
        e->current_interval_index = phase.index;
        // Total 1200000 ms with 900000 ms left gives 300 s elapsed and 900 s remaining. Odd
        // indices are rest phases.
        e->time_elapsed_s = (phase.time_total_ms - phase.time_left_ms) / 1000;
        e->time_remaining_s = phase.time_left_ms / 1000;
        e->timer_config.mode = ZuvoTimerModeInterval;
        e->timer_config.interval = s.interval.config;
        e->state = phase.index % 2 != 0 ? ZuvoTimerStateRest : ZuvoTimerStateWork;
        break;
    }
    default:
        fatal(e, "Invalid ZuvoTimerSnapshotType value");
    }
    // Stored with the offer's own timestamp, so the echo from the cloud is ignored as equal.
    e->last_known_snapshot = s;
    copy_text(e->card_id, s.common.card_id);
    e->app_config = s.app_config;
    // Demo counting is a local test aid; a session taken over from elsewhere always counts real time.
    e->is_demo_mode_enabled = false;
    if(!s.common.is_paused) run(e);
    // Count the time that passed since the snapshot was taken at the next poll.
    e->prev_tick_timestamp_ms = s.timestamp_ms;
    // Opens the app with the adopted config, then announces the state and publishes at once.
    open_app(e, &e->app_config);
    announce_whole_state(e);
    request_snapshot_publication(e);
}

void zuvo_timer_engine_get_profile(const ZuvoTimerEngine* e, ZuvoTimerProfileId id, ZuvoTimerProfile* profile) {
    check_profile_id(e, id);
    check(e, profile != nullptr, "Missing profile record");
    *profile = e->settings[id].profile;
}

// Validity is checked before the timestamps. A stale offer gets our newer profile republished so
// the sender can catch up, and an equal one is taken as our own echo.
ZuvoTimerSetProfileResult zuvo_timer_engine_set_profile(ZuvoTimerEngine* e, ZuvoTimerProfileId id,
                                                        const ZuvoTimerProfile* offered) {
    check_profile_id(e, id);
    check(e, offered != nullptr, "Missing profile record");
    // Terminated on a copy, so the caller's record is left untouched.
    ZuvoTimerProfile p = *offered;
    terminate_texts(&p);
    const int64_t t = p.timestamp_ms;
    const int64_t stored = e->settings[id].profile.timestamp_ms;
    if(!zuvo_timer_profile_is_valid(&p)) {
        log_line(e, ZuvoTimerLogLevelError, "Ignoring invalid profile with timestamp %llu", as_unsigned(t));
        return ZuvoTimerSetProfileResultRejectedInvalid;
    }
    if(t < stored) {
        log_line(e, ZuvoTimerLogLevelDebug, "Ignoring stale profile with timestamp %llu", as_unsigned(t));
        request_profile_publication(e, id);
        return ZuvoTimerSetProfileResultRejectedOutdated;
    }
    if(t == stored) {
        log_line(e, ZuvoTimerLogLevelDebug, "Ignoring own profile with timestamp %llu", as_unsigned(t));
        return ZuvoTimerSetProfileResultRejectedOwn;
    }
    const int64_t now = rtc_now(e);
    // An offer stamped one hour ahead is stored with the current time instead.
    if(t > now) {
        // Stored with our clock so that it cannot block later updates.
        log_line(e, ZuvoTimerLogLevelWarn, "Profile from the future with timestamp %llu", as_unsigned(t));
        p.timestamp_ms = now;
    }
    e->settings[id].profile = p;
    save_slot(e, id);
    request_profile_publication(e, id);
    return ZuvoTimerSetProfileResultAccepted;
}

// A preset is the part of a slot without metadata or timestamp.
void zuvo_timer_engine_get_preset(const ZuvoTimerEngine* e, ZuvoTimerProfileId id, ZuvoTimerPreset* preset) {
    check_profile_id(e, id);
    check(e, preset != nullptr, "Missing preset record");
    preset->app_config = e->settings[id].profile.app_config;
    preset->timer_config = e->settings[id].profile.timer_config;
    preset->is_demo_mode_enabled = e->settings[id].is_demo_mode_enabled;
}

void zuvo_timer_engine_set_preset(ZuvoTimerEngine* e, ZuvoTimerProfileId id, const ZuvoTimerPreset* preset) {
    check_profile_id(e, id);
    check(e, preset != nullptr, "Missing preset record");
    ZuvoTimerSettings& slot = e->settings[id];
    slot.profile.app_config = preset->app_config;
    terminate_texts(&slot.profile.app_config);
    slot.profile.timer_config = preset->timer_config;
    slot.is_demo_mode_enabled = preset->is_demo_mode_enabled;
    // Stamped with the local clock, then saved and published the same way as an accepted profile.
    slot.profile.timestamp_ms = rtc_now(e);
    save_slot(e, id);
    request_profile_publication(e, id);
}

// Requests equal to the tracked switch state are ignored.
void zuvo_timer_engine_handle_matter(ZuvoTimerEngine* e, ZuvoTimerSwitchState switch_state) {
    if(switch_state == e->matter_switch_state) return;
    bool has_outcome = false;
    if(switch_state == ZuvoTimerSwitchStateOn) {
        switch(e->state) {
        case ZuvoTimerStateIdle:
            smart_home_start(e);
            break;
        case ZuvoTimerStateWork:
            // A running work phase needs nothing.
            if(e->is_timer_running) break;
            // A paused phase that has counted time is resumed. One still at zero goes through
            // smart_home_start, which resumes a non-idle session.
            if(e->time_elapsed_s > 0) {
                zuvo_timer_engine_toggle(e);
            } else {
                smart_home_start(e);
            }
            break;
        case ZuvoTimerStateRest:
            // In rest, switching on jumps to the next work phase. A paused rest is resumed first,
            // because skip works only while running.
            if(e->is_timer_running) {
                zuvo_timer_engine_skip(e);
            } else if(e->time_elapsed_s > 0) {
                zuvo_timer_engine_toggle(e);
                zuvo_timer_engine_skip(e);
            } else {
                smart_home_start(e);
                has_outcome = true;
            }
            break;
        default:
            break;
        }
    } else if(switch_state == ZuvoTimerSwitchStateOff) {
        // Off stops any session and closes the app.
        if(e->state != ZuvoTimerStateIdle) {
            zuvo_timer_engine_stop(e);
            close_app(e);
        }
        has_outcome = true;
    }
    // Only Off and a paused rest phase at zero elapsed reach the code below.
    if(!has_outcome) return;
    // Either way the switch ends up off.
    e->matter_switch_state = ZuvoTimerSwitchStateOff;
    // For an On request the device switch is turned off again; for Off only the tracked state
    // changes.
    if(switch_state != ZuvoTimerSwitchStateOff && e->env.smart_home.set != nullptr) {
        set_switch(e, ZuvoTimerSwitchStateOff);
    }
}
