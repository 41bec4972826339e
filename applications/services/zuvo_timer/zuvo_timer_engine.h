// Session timer decisions, free of threads: requests in, events and calls to the neighbouring parts out.
//
// The engine is driven entirely through this interface: the owner hands it requests, calls
// zuvo_timer_engine_process_timers() whenever zuvo_timer_engine_get_wait_ms() has elapsed on the kernel
// tick, and receives events, log lines and calls to the neighbouring parts through the tables given at
// init. The service thread embeds one engine; tests drive it with a fake clock.
#pragma once

#include "zuvo_timer_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUVO_TIMER_LOG_TAG "ZuvoTimer"
#define ZUVO_TIMER_POLL_PERIOD_MS 33u
#define ZUVO_TIMER_DEBOUNCE_MS 250u
#define ZUVO_TIMER_ENGINE_WAIT_FOREVER 0xFFFFFFFFu

// Same numeric values as the system log levels.
typedef enum : uint8_t {
    ZuvoTimerLogLevelError = 2,
    ZuvoTimerLogLevelWarn = 3,
    ZuvoTimerLogLevelInfo = 4,
    ZuvoTimerLogLevelDebug = 5,
} ZuvoTimerLogLevel;

typedef enum : uint8_t {
    ZuvoTimerApiMessageTypeStart,
    ZuvoTimerApiMessageTypeStop,
    ZuvoTimerApiMessageTypeAddTime,
    ZuvoTimerApiMessageTypeToggle,
    ZuvoTimerApiMessageTypeSkip,
    ZuvoTimerApiMessageTypeFinalize,
    ZuvoTimerApiMessageTypeGetRunInfo,
    ZuvoTimerApiMessageTypeGetSnapshot,
    ZuvoTimerApiMessageTypeSetSnapshot,
    ZuvoTimerApiMessageTypeGetProfile,
    ZuvoTimerApiMessageTypeSetProfile,
    ZuvoTimerApiMessageTypeGetPreset,
    ZuvoTimerApiMessageTypeSetPreset,
    ZuvoTimerApiMessageTypeHandleMatter,
    ZuvoTimerApiMessageTypeMax,
} ZuvoTimerApiMessageType;

// Payload of one request; which member is used follows the request type.
typedef union {
    ZuvoTimerProfileId profile_id; // Start
    int32_t add_time_minutes;      // AddTime
    ZuvoTimerSnapshot snapshot;    // SetSnapshot
    ZuvoTimerRunInfo* run_info;    // GetRunInfo (output)
    ZuvoTimerSnapshot* snapshot_out; // GetSnapshot (output)
    struct {
        ZuvoTimerProfileId id;
        ZuvoTimerProfile* out;
    } get_profile;
    struct {
        ZuvoTimerProfileId id;
        ZuvoTimerProfile profile;
    } set_profile;
    struct {
        ZuvoTimerProfileId id;
        ZuvoTimerPreset* out;
    } get_preset;
    struct {
        ZuvoTimerProfileId id;
        ZuvoTimerPreset preset;
    } set_preset;
    ZuvoTimerSwitchState switch_state; // HandleMatter
} ZuvoTimerApiMessageData;

// Real-time clock (UTC milliseconds since the Unix epoch) and kernel tick (milliseconds, wrapping).
typedef struct {
    int64_t (*rtc_now_ms)(void* context);
    uint32_t (*tick_ms)(void* context);
    void* context;
} ZuvoTimerClock;

// Where the engine's own output goes. publish and log may be null; fatal must not return (a null
// fatal, or one that returns, aborts).
typedef struct {
    void (*publish)(const ZuvoTimerEvent* event, void* context);
    void (*log)(ZuvoTimerLogLevel level, const char* tag, const char* text, void* context);
    void (*fatal)(const char* message, void* context);
    void* context;
} ZuvoTimerOutput;

// Neighbouring parts. Every entry may be null: that part is not connected and the call does nothing.

// Stored profile slots. load fills what it can read; the engine then repairs a slot whose mode is not
// set or whose theme or id is empty.
typedef struct {
    void (*load)(ZuvoTimerProfileId id, ZuvoTimerSettings* settings, void* context);
    void (*save)(ZuvoTimerProfileId id, const ZuvoTimerSettings* settings, void* context);
    void* context;
} ZuvoTimerSettingsPort;

// The cloud link: fire-and-forget publication of the snapshot and the profiles (serialised by the link
// side), and the subscription to the timer topics made once at start-up.
typedef struct {
    void (*subscribe)(void* context);
    void (*publish_snapshot)(const ZuvoTimerSnapshot* snapshot, void* context);
    void (*publish_profile)(ZuvoTimerProfileId id, const ZuvoTimerProfile* profile, void* context);
    void* context;
} ZuvoTimerCloudPort;

// The timer application. open brings it to the front through the desktop, hands it the configuration
// and has it show the timer; request_exit asks a running timer application to leave. The engine
// thread must never wait on the application while the application waits on the engine.
typedef struct {
    void (*open)(const ZuvoAppConfig* app_config, void* context);
    void (*request_exit)(void* context);
    void* context;
} ZuvoTimerAppPort;

// The smart-home on/off switch; set returns whether the switch took the state.
typedef struct {
    bool (*set)(ZuvoTimerSwitchState state, void* context);
    void* context;
} ZuvoTimerSwitchPort;

// The status lights: show the light preset that belongs to a session state.
typedef struct {
    void (*run_preset)(ZuvoTimerState state, void* context);
    void* context;
} ZuvoTimerLightsPort;

typedef struct {
    ZuvoTimerClock clock;
    ZuvoTimerOutput output;
    ZuvoTimerSettingsPort settings;
    ZuvoTimerCloudPort cloud;
    ZuvoTimerAppPort app;
    ZuvoTimerSwitchPort smart_home;
    ZuvoTimerLightsPort lights;
} ZuvoTimerEngineEnv;

// Kernel-tick deadline of one of the engine's timers.
typedef struct {
    bool active;
    bool periodic;
    uint32_t interval;
    uint32_t start_time;
} ZuvoTimerEngineTimer;

// All fields belong to the owner; the struct is public only so that the owner can embed it.
typedef struct {
    ZuvoTimerEngineEnv env;
    ZuvoTimerEngineTimer poll_timer;
    ZuvoTimerEngineTimer snapshot_timer;
    ZuvoTimerEngineTimer profile_timer;
    ZuvoTimerSwitchState matter_switch_state;
    ZuvoTimerSnapshot last_known_snapshot;
    ZuvoTimerSettings settings[ZuvoTimerProfileIdMax];
    ZuvoTimerState state;
    ZuvoAppConfig app_config;
    ZuvoTimerConfig timer_config;
    int64_t prev_tick_timestamp_ms;
    uint32_t current_interval_index;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    char card_id[ZUVO_TIMER_CARD_ID_LENGTH + 1];
    uint32_t snapshot_update_count;
    uint32_t profile_update_count[ZuvoTimerProfileIdMax];
    bool is_timer_running;
    bool is_demo_mode_enabled;
} ZuvoTimerEngine;

// Resets the engine (Idle, Infinite, paused, empty snapshot with timestamp 0), loads both profile slots
// ("zuvo" first; a missing or damaged slot gets its factory settings and is saved) and subscribes the
// cloud topics. env is copied.
void zuvo_timer_engine_init(ZuvoTimerEngine* engine, const ZuvoTimerEngineEnv* env);

// Runs one request. A type beyond the table or a profile id out of range is fatal.
void zuvo_timer_engine_handle_request(ZuvoTimerEngine* engine, ZuvoTimerApiMessageType type,
                                      const ZuvoTimerApiMessageData* data);

// Fires every engine timer that is due on the kernel tick (countdown poll, publication debounces).
void zuvo_timer_engine_process_timers(ZuvoTimerEngine* engine);
// Milliseconds until the next timer is due, 0 when one is due now, ZUVO_TIMER_ENGINE_WAIT_FOREVER when none runs.
uint32_t zuvo_timer_engine_get_wait_ms(const ZuvoTimerEngine* engine);

// The requests one by one (zuvo_timer_engine_handle_request dispatches to these).
void zuvo_timer_engine_start(ZuvoTimerEngine* engine, ZuvoTimerProfileId id);
void zuvo_timer_engine_stop(ZuvoTimerEngine* engine);
void zuvo_timer_engine_add_time(ZuvoTimerEngine* engine, int32_t minutes);
void zuvo_timer_engine_toggle(ZuvoTimerEngine* engine);
void zuvo_timer_engine_skip(ZuvoTimerEngine* engine);
void zuvo_timer_engine_finalize(ZuvoTimerEngine* engine);
void zuvo_timer_engine_get_run_info(const ZuvoTimerEngine* engine, ZuvoTimerRunInfo* run_info);
void zuvo_timer_engine_get_snapshot(const ZuvoTimerEngine* engine, ZuvoTimerSnapshot* snapshot);
void zuvo_timer_engine_set_snapshot(ZuvoTimerEngine* engine, const ZuvoTimerSnapshot* snapshot);
void zuvo_timer_engine_get_profile(const ZuvoTimerEngine* engine, ZuvoTimerProfileId id, ZuvoTimerProfile* profile);
ZuvoTimerSetProfileResult zuvo_timer_engine_set_profile(ZuvoTimerEngine* engine, ZuvoTimerProfileId id,
                                                        const ZuvoTimerProfile* profile);
void zuvo_timer_engine_get_preset(const ZuvoTimerEngine* engine, ZuvoTimerProfileId id, ZuvoTimerPreset* preset);
void zuvo_timer_engine_set_preset(ZuvoTimerEngine* engine, ZuvoTimerProfileId id, const ZuvoTimerPreset* preset);
void zuvo_timer_engine_handle_matter(ZuvoTimerEngine* engine, ZuvoTimerSwitchState state);

#ifdef __cplusplus
}
#endif
