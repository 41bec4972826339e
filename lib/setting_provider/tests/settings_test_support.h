// Shared by the setting provider tests: the runtime started as at boot, a log
// capture, and a settings record shaped like a small service's.
#pragma once

#include <gtest/gtest.h>

#include <setting_provider/setting_provider.h>
#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>
#include <tavi/port/tavi_kernel_port.h>
#include <toolbox/json_hooks.h>

#include "test_support/core.h"
#include "test_support/log_capture.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

namespace settingtest {

// Starts the core with its init task and only then runs json_hooks_init, so a test that goes on to
// build or parse settings JSON has both in place.
inline void runtime_init() {
    zuvotest::start_core_with_init_task();
    json_hooks_init();
}

// Every log line written while it exists, at every level.
class LogCapture : public zuvotest::LogCapture {
public:
    // Trace is the lowest level, so even the TAVI_LOG_T lines written on reset, such as Loading
    // default for "boot_delay" int, are kept.
    LogCapture()
        : zuvotest::LogCapture(TaviLogLevelTrace) {
    }
    // Whether a line "[<level>][SettingProvider] <message>" was logged.
    bool has(char level, const std::string& message) {
        // level is the single letter of the log macro, for example 'W' for a TAVI_LOG_W warning,
        // and message is the formatted text, such as Failed to load "is_enabled" as bool.
        return zuvotest::LogCapture::has(level, "SettingProvider", message);
    }
};

// ---- a settings record with one setting of most types ----

enum TimeFormat : uint8_t {
    // The values index kTimeFormats, so 0 is saved as "24h" and 1 as "12h"; the uint8_t base makes
    // sizeof(TimeFormat) 1, the enum's type_size.
    TimeFormat24h = 0,
    TimeFormat12h = 1,
};

// Holds at most 23 characters plus the terminator; zone_deserialize refuses anything longer.
struct Zone {
    char name[24];
};

// The record that kTimeMembers describes; each descriptor's field_offset counts from the start of
// this struct.
struct TimeSettings {
    bool is_enabled;
    char server_address[64];
    Zone timezone;
    int32_t boot_delay;
    int32_t background_sync_interval;
    int32_t retry_sync_interval;
    TimeFormat time_format;
};

// Accepts exactly three names; any other text is invalid even when it fits in the buffer.
inline bool zone_is_valid(const SettingProviderSetting*, const void* value) {
    const char* name = static_cast<const Zone*>(value)->name;
    return std::strcmp(name, "Universal") == 0 || std::strcmp(name, "Europe/Berlin") == 0 ||
           std::strcmp(name, "America/New_York") == 0;
}
inline bool zone_serialize(const SettingProviderSetting*, const void* value, TaviString* out) {
    tavi_string_set_str(out, static_cast<const Zone*>(value)->name);
    return true;
}
// Only checks that the text fits: "America/New_York" (16 characters) is copied, a 24-character
// name fails because 24 >= sizeof(name). Whether the name is known is left to zone_is_valid.
inline bool zone_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    auto* zone = static_cast<Zone*>(value);
    if(std::strlen(text) >= sizeof(zone->name)) return false;
    std::strcpy(zone->name, text);
    return true;
}

inline const Zone kDefaultZone = {"Universal"};
// Each pair is the inclusive (minimum, maximum) that int_min_max_validate reads through the
// descriptor's context; the defaults 300, 10800 and 600 each lie inside their pair.
inline const int32_t kBootDelayLimits[2] = {60, 600};
inline const int32_t kBackgroundLimits[2] = {7200, 172800};
inline const int32_t kRetryLimits[2] = {300, 3600};
inline const char* const kTimeFormats[] = {"24h", "12h"};

inline const SettingProviderBoolInterface kEnabled = {true};
// No validity callback, so every server text is accepted; max_size 64 matches the server_address
// buffer.
inline const SettingProviderStringInterface kServer = {nullptr, "udp://time.example.net:123", 64, false};
// default_value_size is the whole Zone, so a reset copies all 24 bytes of kDefaultZone.
inline const SettingProviderCustomInterface kZone = {
    zone_is_valid, zone_serialize, zone_deserialize, &kDefaultZone, sizeof(Zone)};
inline const SettingProviderIntInterface kBootDelay = {int_min_max_validate, 300};
inline const SettingProviderIntInterface kBackground = {int_min_max_validate, 10800};
inline const SettingProviderIntInterface kRetry = {int_min_max_validate, 600};
// Two map entries and a one-byte value; the default 0 maps to "24h".
inline const SettingProviderEnumInterface kFormat = {kTimeFormats, 2, sizeof(TimeFormat), TimeFormat24h};

// Limits go only to the int members; the other types take no context.
inline const SettingProviderSetting kTimeMembers[] = {
    {"is_enabled", &kEnabled, nullptr, offsetof(TimeSettings, is_enabled), SettingProviderSettingTypeBool},
    {"server_address", &kServer, nullptr, offsetof(TimeSettings, server_address), SettingProviderSettingTypeString},
    {"timezone", &kZone, nullptr, offsetof(TimeSettings, timezone), SettingProviderSettingTypeCustom},
    {"boot_delay", &kBootDelay, kBootDelayLimits, offsetof(TimeSettings, boot_delay), SettingProviderSettingTypeInt},
    {"background_sync_interval", &kBackground, kBackgroundLimits, offsetof(TimeSettings, background_sync_interval),
        SettingProviderSettingTypeInt},
    {"retry_sync_interval", &kRetry, kRetryLimits, offsetof(TimeSettings, retry_sync_interval),
        SettingProviderSettingTypeInt},
    {"time_format", &kFormat, nullptr, offsetof(TimeSettings, time_format), SettingProviderSettingTypeEnum},
};
// No whole-record check, and the count of 7 matches the entries of kTimeMembers.
inline const SettingProviderStructInterface kTimeRootInterface = {nullptr, kTimeMembers, 7};
// Unnamed at offset 0, so its members are keys of the top-level JSON object itself rather than of
// a nested object.
inline const SettingProviderSetting kTimeRoot = {
    nullptr, &kTimeRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// Mirrors the defaults in the descriptors; zero-initialising first leaves every byte after each
// string's terminator at 0.
inline TimeSettings time_defaults() {
    TimeSettings s = {};
    s.is_enabled = true;
    std::strcpy(s.server_address, "udp://time.example.net:123");
    s.timezone = kDefaultZone;
    s.boot_delay = 300;
    s.background_sync_interval = 10800;
    s.retry_sync_interval = 600;
    s.time_format = TimeFormat24h;
    return s;
}

// Strings are compared with strcmp, so bytes after a terminator never make two records differ.
inline bool operator==(const TimeSettings& a, const TimeSettings& b) {
    return a.is_enabled == b.is_enabled && std::strcmp(a.server_address, b.server_address) == 0 &&
           std::strcmp(a.timezone.name, b.timezone.name) == 0 && a.boot_delay == b.boot_delay &&
           a.background_sync_interval == b.background_sync_interval &&
           a.retry_sync_interval == b.retry_sync_interval && a.time_format == b.time_format;
}

} // namespace settingtest
