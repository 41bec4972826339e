// Name tables, factory settings, validity rules and saturating conversions of the timer records.
#include "zuvo_timer_types.h"

#include <cmath>
#include <cstring>

// Each name table is indexed by its enum value and sized by that enum's Max entry, so an extra
// initializer fails to compile and a missing one is left null.
const char* const zuvo_timer_mode_names[ZuvoTimerModeMax] = {"Off", "Simple", "Interval"};
const char* const zuvo_timer_state_names[ZuvoTimerStateMax] = {"Idle", "Work", "Rest"};
const char* const zuvo_timer_profile_id_names[ZuvoTimerProfileIdMax] = {"zuvo", "custom"};

namespace {

// Builds the factory settings of one slot. s{} zeroes every byte first, and that zeroing is what
// terminates the three strings, because the copy loops write no '\0' of their own. Each source
// string must be shorter than its destination array. Every default slot gets sort_order -1 and
// timestamp 0.
constexpr ZuvoTimerSettings make_defaults(const char* theme, bool show_work_only, ZuvoTimerConfig timer_config,
                                          const char* title, const char* card_id) {
    ZuvoTimerSettings s{};
    for(size_t i = 0; theme[i] != '\0'; ++i) s.profile.app_config.theme_name[i] = theme[i];
    s.profile.app_config.is_smart_home_enabled = true;
    s.profile.app_config.is_show_work_only_enabled = show_work_only;
    s.profile.timer_config = timer_config;
    s.profile.metadata.sort_order = -1;
    for(size_t i = 0; title[i] != '\0'; ++i) s.profile.metadata.title[i] = title[i];
    for(size_t i = 0; card_id[i] != '\0'; ++i) s.profile.metadata.card_id[i] = card_id[i];
    s.profile.timestamp_ms = 0;
    s.is_demo_mode_enabled = false;
    return s;
}

// Fields go in the order work, rest, cycle count, autostart. The zeroed union is filled through
// its interval member only.
constexpr ZuvoTimerConfig interval_config(uint32_t work_ms, uint32_t rest_ms, uint32_t cycles, bool autostart) {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeInterval;
    c.interval = {work_ms, rest_ms, cycles, autostart};
    return c;
}

// Infinite mode carries no parameters, so the zeroed union is left as it is.
constexpr ZuvoTimerConfig infinite_config() {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeInfinite;
    return c;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The range is inclusive at both ends.
bool in_range(uint32_t value, uint32_t min, uint32_t max) {
    return value >= min && value <= max;
}

} // namespace

// Slot order follows ZuvoTimerProfileId. Both card ids match the 8-4-4-4-12 pattern that
// zuvo_timer_card_id_is_valid checks. Slot 0 uses 1200000 ms work and 300000 ms rest phases, which
// fall inside 300000..28800000, and 3 cycles, which fall inside 2..35. So each default passes
// zuvo_timer_profile_is_valid.
const ZuvoTimerSettings zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdMax] = {
    make_defaults("zuvo", false, interval_config(1200000, 300000, 3, false), "ZUVO",
                  "00000000-0000-0000-0000-000000000000"),
    make_defaults("keep_out", true, infinite_config(), "ZEN", "00000000-0000-0000-0000-000000000001"),
};

// Fields are set in declaration order: theme name, smart home enabled, show-work-only disabled.
const ZuvoAppConfig zuvo_timer_default_app_config = {"zuvo", true, false};

// Only the first 36 characters are checked. Dashes must sit at indexes 8, 13, 18 and 23 and hex
// digits of either case everywhere else, which gives groups of 8, 4, 4, 4 and 12. An earlier '\0'
// fails, and characters after index 35 are never read.
bool zuvo_timer_card_id_is_valid(const char* card_id) {
    if(card_id == nullptr) return false;
    for(size_t i = 0; i < ZUVO_TIMER_CARD_ID_LENGTH; ++i) {
        const char c = card_id[i];
        if(c == '\0') return false;
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if(dash_position ? c != '-' : !is_hex_digit(c)) return false;
    }
    return true;
}

// Zero passes, since only the upper bound is enforced.
bool zuvo_timer_simple_config_is_valid(const ZuvoTimerSimpleConfig* config) {
    return config->total_time_ms <= ZUVO_TIMER_SIMPLE_TIME_MAX_MS;
}

bool zuvo_timer_interval_config_is_valid(const ZuvoTimerIntervalConfig* config) {
    return in_range(config->cycles_count, ZUVO_TIMER_INTERVAL_CYCLES_MIN, ZUVO_TIMER_INTERVAL_CYCLES_MAX) &&
           in_range(config->work_time_ms, ZUVO_TIMER_INTERVAL_PHASE_MIN_MS, ZUVO_TIMER_INTERVAL_PHASE_MAX_MS) &&
           in_range(config->rest_time_ms, ZUVO_TIMER_INTERVAL_PHASE_MIN_MS, ZUVO_TIMER_INTERVAL_PHASE_MAX_MS);
}

// ZuvoTimerModeMax, the "not set" marker, and any other out-of-range mode fall to default and
// fail.
bool zuvo_timer_profile_is_valid(const ZuvoTimerProfile* profile) {
    if(!zuvo_timer_card_id_is_valid(profile->metadata.card_id)) return false;
    switch(profile->timer_config.mode) {
    case ZuvoTimerModeInfinite:
        return true;
    case ZuvoTimerModeSimple:
        return zuvo_timer_simple_config_is_valid(&profile->timer_config.simple);
    case ZuvoTimerModeInterval:
        return zuvo_timer_interval_config_is_valid(&profile->timer_config.interval);
    default:
        return false;
    }
}

// A not-started snapshot passes without its card id or union contents being looked at. Every other
// known type needs a valid card id, read through `common`. For intervals, time_left_ms may exceed
// neither the phase total nor the longest phase, and index is capped at 68.
bool zuvo_timer_snapshot_is_valid(const ZuvoTimerSnapshot* snapshot) {
    switch(snapshot->type) {
    case ZuvoTimerSnapshotTypeNotStarted:
        return true;
    case ZuvoTimerSnapshotTypeInfinite:
        return zuvo_timer_card_id_is_valid(snapshot->common.card_id);
    case ZuvoTimerSnapshotTypeSimple:
        return zuvo_timer_card_id_is_valid(snapshot->common.card_id) &&
               snapshot->simple.time_left_ms <= ZUVO_TIMER_SIMPLE_TIME_MAX_MS;
    case ZuvoTimerSnapshotTypeInterval: {
        const ZuvoTimerIntervalState& s = snapshot->interval.state;
        return zuvo_timer_card_id_is_valid(snapshot->common.card_id) &&
               zuvo_timer_interval_config_is_valid(&snapshot->interval.config) &&
               s.index <= ZUVO_TIMER_INTERVAL_INDEX_MAX && s.time_left_ms <= s.time_total_ms &&
               s.time_left_ms <= ZUVO_TIMER_INTERVAL_PHASE_MAX_MS;
    }
    default:
        return false;
    }
}

// Fractions truncate toward zero, so 3.9 gives 3. Negative values, zero and NaN give 0, and
// anything from 4294967295.0 upward gives UINT32_MAX. NaN is tested first because it fails both
// comparisons.
uint32_t zuvo_timer_double_to_u32(double value) {
    if(std::isnan(value) || value <= 0.0) return 0;
    if(value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// The signed version saturates the same way, and -2.7 gives -2. Both bounds are exact in a double,
// so the cast below only sees values inside the range.
int32_t zuvo_timer_double_to_i32(double value) {
    if(std::isnan(value)) return 0;
    if(value >= 2147483647.0) return INT32_MAX;
    if(value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// As with the narrower conversions, NaN gives 0.
int64_t zuvo_timer_double_to_i64(double value) {
    if(std::isnan(value)) return 0;
    // 2^63 is exact in a double; every double below it converts without overflow.
    if(value >= 9223372036854775808.0) return INT64_MAX;
    if(value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}
