// Setting descriptors: the nine setting types, their parameter records and
// their actions (validate, save, load, reset) on a cJSON tree and a record.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeCustom = 4,
    SettingProviderSettingTypeEnum = 5,
    SettingProviderSettingTypeUnion = 6,
    SettingProviderSettingTypeStruct = 7,
    SettingProviderSettingTypeRaw = 8,
    SettingProviderSettingTypesCount = 9,
} SettingProviderSettingType;

typedef struct SettingProviderSetting {
    // JSON key; null only for a struct or union whose members sit in the parent object.
    const char* name;
    // The type's parameter record (SettingProvider<Type>Interface).
    const void* interface;
    // Opaque data for the validity callback, such as a pair of inclusive limits.
    const void* context;
    // Byte offset of the value inside the parent record.
    size_t field_offset;
    SettingProviderSettingType type;
} SettingProviderSetting;

typedef enum {
    SettingLoadResultOk = 0, // taken from the file
    SettingLoadResultFallback = 1, // taken, but something below it was defaulted
    SettingLoadResultFailure = 2, // unusable; reset to its default
} SettingLoadResult;

// ---- Parameter records. A null validity callback accepts every value. ----

typedef struct {
    bool default_value;
} SettingProviderBoolInterface;

typedef bool (*SettingProviderIntIsValid)(const SettingProviderSetting* setting, int32_t value);
typedef struct {
    SettingProviderIntIsValid is_valid_callback;
    int32_t default_value;
} SettingProviderIntInterface;

typedef bool (*SettingProviderFloatIsValid)(const SettingProviderSetting* setting, float value);
typedef struct {
    SettingProviderFloatIsValid is_valid_callback;
    float default_value;
} SettingProviderFloatInterface;

typedef bool (*SettingProviderStringIsValid)(const SettingProviderSetting* setting, const char* value);
typedef struct {
    SettingProviderStringIsValid is_valid_callback;
    const char* default_value;
    // Buffer size in the record, terminator included: the text is shorter.
    size_t max_size;
    // Passphrases, tokens: the value never appears in a log line ("***" instead).
    bool is_secret;
} SettingProviderStringInterface;

// value points at default_value_size bytes in the record.
typedef bool (*SettingProviderValueIsValid)(const SettingProviderSetting* setting, const void* value);
typedef bool (*SettingProviderCustomSerialize)(const SettingProviderSetting* setting, const void* value, TaviString* out);
typedef bool (*SettingProviderCustomDeserialize)(const SettingProviderSetting* setting, const char* text, void* value);
typedef struct {
    SettingProviderValueIsValid is_valid_callback;
    SettingProviderCustomSerialize serialize_callback;
    SettingProviderCustomDeserialize deserialize_callback;
    const void* default_value;
    size_t default_value_size;
} SettingProviderCustomInterface;

typedef struct {
    // Text of each value 0 .. string_map_length − 1; a null entry is a broken descriptor.
    const char* const* string_map;
    size_t string_map_length;
    // Bytes of the unsigned value in the record: 1 to 4.
    uint8_t type_size;
    uint32_t default_value;
} SettingProviderEnumInterface;

typedef struct {
    // An enum descriptor; its offset, like the variants', is inside the union's record.
    const SettingProviderSetting* tag_setting;
    // One descriptor per tag value (the tag's string_map_length of them).
    const SettingProviderSetting* inner_settings;
} SettingProviderUnionInterface;

// record points at the struct's own record.
typedef bool (*SettingProviderStructIsValid)(const SettingProviderSetting* setting, const void* record);
typedef struct {
    SettingProviderStructIsValid is_valid_callback;
    const SettingProviderSetting* inner_settings;
    size_t inner_settings_count;
} SettingProviderStructInterface;

// The returned item is new (it is added to the tree); null on failure.
typedef cJSON* (*SettingProviderRawSerialize)(const SettingProviderSetting* setting, const void* value);
typedef bool (*SettingProviderRawDeserialize)(const SettingProviderSetting* setting, const cJSON* item, void* value);
typedef struct {
    SettingProviderValueIsValid is_valid_callback;
    SettingProviderRawSerialize serialize_callback;
    SettingProviderRawDeserialize deserialize_callback;
    const void* default_value;
    size_t default_value_size;
} SettingProviderRawInterface;

// The common integer check: context is a pair (minimum, maximum) of int32_t,
// both inclusive.
bool int_min_max_validate(const SettingProviderSetting* setting, int32_t value);

// ---- Actions. parent is the JSON object that holds the setting's key (or its
// members, when unnamed); record is the parent record that field_offset
// counts from. ----

typedef struct {
    // value points at the setting's own bytes.
    bool (*validate)(const SettingProviderSetting* setting, const void* value);
    // Replaces the node under the key; false (with a warning) for an invalid value.
    bool (*save)(const SettingProviderSetting* setting, cJSON* parent, const void* record);
    // Takes the value from the tree into the record; does not reset on failure.
    SettingLoadResult (*load)(const SettingProviderSetting* setting, cJSON* parent, void* record);
    // Writes the default into the tree and, when record is not null, into the record.
    void (*reset)(const SettingProviderSetting* setting, cJSON* parent, void* record);
} SettingTypeActions;

extern const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount];

// Loads one setting; on Failure resets it, in the tree and the record.
SettingLoadResult setting_provider_setting_load(const SettingProviderSetting* setting, cJSON* parent, void* record);
bool setting_provider_setting_save(const SettingProviderSetting* setting, cJSON* parent, const void* record);
void setting_provider_setting_reset(const SettingProviderSetting* setting, cJSON* parent, void* record);
// Whether the setting's value in record is valid (members and whole-record checks included).
bool setting_provider_setting_validate(const SettingProviderSetting* setting, const void* record);

#ifdef __cplusplus
}
#endif
