// Session timer records: modes, states, configurations, profiles, snapshots, events, and their validity rules.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUVO_TIMER_CARD_ID_LENGTH 36u
#define ZUVO_TIMER_THEME_NAME_MAX 64u
#define ZUVO_TIMER_TITLE_MAX 128u

// Longest valid simple session and longest valid interval phase.
#define ZUVO_TIMER_SIMPLE_TIME_MAX_MS 86400000u
#define ZUVO_TIMER_INTERVAL_PHASE_MIN_MS 300000u
#define ZUVO_TIMER_INTERVAL_PHASE_MAX_MS 28800000u
#define ZUVO_TIMER_INTERVAL_CYCLES_MIN 2u
#define ZUVO_TIMER_INTERVAL_CYCLES_MAX 35u
#define ZUVO_TIMER_INTERVAL_INDEX_MAX 68u

typedef enum : uint8_t {
    ZuvoTimerModeInfinite,
    ZuvoTimerModeSimple,
    ZuvoTimerModeInterval,
    ZuvoTimerModeMax, // also "not set" in stored settings
} ZuvoTimerMode;

typedef enum : uint8_t {
    ZuvoTimerStateIdle,
    ZuvoTimerStateWork,
    ZuvoTimerStateRest,
    ZuvoTimerStateMax,
} ZuvoTimerState;

typedef enum : uint8_t {
    ZuvoTimerProfileIdZuvo,
    ZuvoTimerProfileIdCustom,
    ZuvoTimerProfileIdMax,
} ZuvoTimerProfileId;

typedef enum : uint8_t {
    ZuvoTimerSnapshotTypeNotStarted,
    ZuvoTimerSnapshotTypeInfinite,
    ZuvoTimerSnapshotTypeSimple,
    ZuvoTimerSnapshotTypeInterval,
    ZuvoTimerSnapshotTypeMax,
} ZuvoTimerSnapshotType;

typedef enum : uint8_t {
    ZuvoTimerEventTypeTick,
    ZuvoTimerEventTypeModeChanged,
    ZuvoTimerEventTypeStateChanged,
    ZuvoTimerEventTypeIntervalEnded,
    ZuvoTimerEventTypePaused,
    ZuvoTimerEventTypeProfileChanged,
    ZuvoTimerEventTypeSnapshotCreated,
    ZuvoTimerEventTypeMax,
} ZuvoTimerEventType;

// State of the smart-home on/off switch as the engine knows it; same values as the switch service uses.
typedef enum : uint8_t {
    ZuvoTimerSwitchStateUnknown = 0,
    ZuvoTimerSwitchStateOff = 1,
    ZuvoTimerSwitchStateOn = 2,
} ZuvoTimerSwitchState;

typedef enum : uint8_t {
    ZuvoTimerSetProfileResultRejectedInvalid,
    ZuvoTimerSetProfileResultRejectedOutdated,
    ZuvoTimerSetProfileResultRejectedOwn,
    ZuvoTimerSetProfileResultAccepted,
} ZuvoTimerSetProfileResult;

typedef struct {
    uint32_t total_time_ms;
} ZuvoTimerSimpleConfig;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count; // number of work phases
    bool is_autostart_enabled;
} ZuvoTimerIntervalConfig;

typedef struct {
    ZuvoTimerMode mode;
    union {
        ZuvoTimerSimpleConfig simple;
        ZuvoTimerIntervalConfig interval;
    };
} ZuvoTimerConfig;

typedef struct {
    char theme_name[ZUVO_TIMER_THEME_NAME_MAX + 1];
    bool is_smart_home_enabled;
    bool is_show_work_only_enabled;
} ZuvoAppConfig;

typedef struct {
    int32_t sort_order;
    char title[ZUVO_TIMER_TITLE_MAX + 1];
    char card_id[ZUVO_TIMER_CARD_ID_LENGTH + 1];
} ZuvoTimerMetadata;

typedef struct {
    ZuvoAppConfig app_config;
    ZuvoTimerConfig timer_config;
    ZuvoTimerMetadata metadata;
    int64_t timestamp_ms; // milliseconds since the Unix epoch
} ZuvoTimerProfile;

typedef struct {
    ZuvoAppConfig app_config;
    ZuvoTimerConfig timer_config;
    bool is_demo_mode_enabled;
} ZuvoTimerPreset;

// One stored profile slot; the demo flag stays on the device.
typedef struct {
    ZuvoTimerProfile profile;
    bool is_demo_mode_enabled;
} ZuvoTimerSettings;

typedef struct {
    ZuvoTimerState state;
    ZuvoTimerConfig config;
    uint32_t current_interval_idx;
} ZuvoTimerRunInfo;

typedef struct {
    char card_id[ZUVO_TIMER_CARD_ID_LENGTH + 1];
    bool is_paused;
} ZuvoTimerSnapshotCommon;

// One phase of an interval session: even indexes are work phases, odd ones rest phases.
typedef struct {
    uint32_t index;
    uint32_t time_total_ms;
    uint32_t time_left_ms;
} ZuvoTimerIntervalState;

typedef struct {
    ZuvoTimerSnapshotType type;
    // Every started session's variant begins with the common part, so `common` reads it for all of them.
    union {
        ZuvoTimerSnapshotCommon common;
        struct {
            ZuvoTimerSnapshotCommon common;
        } infinite;
        struct {
            ZuvoTimerSnapshotCommon common;
            uint32_t time_left_ms;
        } simple;
        struct {
            ZuvoTimerSnapshotCommon common;
            ZuvoTimerIntervalState state;
            ZuvoTimerIntervalConfig config;
        } interval;
    };
    ZuvoAppConfig app_config;
    int64_t timestamp_ms; // when the snapshot was taken, milliseconds since the Unix epoch
} ZuvoTimerSnapshot;

// Published synchronously; pointed-to payloads are valid only during the callback.
typedef struct {
    ZuvoTimerEventType type;
    union {
        struct {
            uint32_t time_elapsed_s;
            uint32_t time_remaining_s;
        } tick;
        ZuvoTimerMode mode;
        ZuvoTimerState state;
        struct {
            bool is_forced;
        } interval_ended;
        struct {
            bool is_paused;
        } paused;
        struct {
            ZuvoTimerProfileId profile_id;
            const ZuvoTimerProfile* profile;
        } profile_changed;
        const ZuvoTimerSnapshot* snapshot;
    };
} ZuvoTimerEvent;

// Display names ("Off", "Simple", "Interval"), state names and profile slot names.
extern const char* const zuvo_timer_mode_names[ZuvoTimerModeMax];
extern const char* const zuvo_timer_state_names[ZuvoTimerStateMax];
extern const char* const zuvo_timer_profile_id_names[ZuvoTimerProfileIdMax];

// Factory settings of each slot, used when a slot is new or damaged.
extern const ZuvoTimerSettings zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdMax];
// Application configuration of a snapshot that carries none.
extern const ZuvoAppConfig zuvo_timer_default_app_config;

bool zuvo_timer_card_id_is_valid(const char* card_id);
bool zuvo_timer_simple_config_is_valid(const ZuvoTimerSimpleConfig* config);
bool zuvo_timer_interval_config_is_valid(const ZuvoTimerIntervalConfig* config);
// A profile is valid when its id is a card identifier and its timer configuration is one of the three modes in range.
bool zuvo_timer_profile_is_valid(const ZuvoTimerProfile* profile);
bool zuvo_timer_snapshot_is_valid(const ZuvoTimerSnapshot* snapshot);

// Integer part of a number read from outside, saturated to the target range (NaN gives 0).
uint32_t zuvo_timer_double_to_u32(double value);
int32_t zuvo_timer_double_to_i32(double value);
int64_t zuvo_timer_double_to_i64(double value);

#ifdef __cplusplus
}
#endif
