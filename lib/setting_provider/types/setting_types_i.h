// Helpers shared by the setting types.
#pragma once

#include "setting_provider_types.h"

#include <tavi/core/check.h>
#include <tavi/core/log.h>

#define SETTING_PROVIDER_TAG "SettingProvider"

namespace setting_types {

template <typename Interface>
const Interface* interface_of(const SettingProviderSetting* setting, SettingProviderSettingType type) {
    tavi_check(setting && setting->type == type && setting->interface);
    return static_cast<const Interface*>(setting->interface);
}

inline const char* name_of(const SettingProviderSetting* setting) {
    return setting->name ? setting->name : "<anonymous>";
}

inline void* field_of(const SettingProviderSetting* setting, void* record) {
    return record ? static_cast<uint8_t*>(record) + setting->field_offset : nullptr;
}

inline const void* field_of(const SettingProviderSetting* setting, const void* record) {
    return static_cast<const uint8_t*>(record) + setting->field_offset;
}

// The node under the setting's key, or null.
inline cJSON* node_of(const SettingProviderSetting* setting, cJSON* parent) {
    tavi_check(setting->name);
    return cJSON_GetObjectItemCaseSensitive(parent, setting->name);
}

// Puts item under the setting's key, replacing what was there.
inline void set_node(const SettingProviderSetting* setting, cJSON* parent, cJSON* item) {
    tavi_check(setting->name && item);
    if(cJSON_GetObjectItemCaseSensitive(parent, setting->name)) {
        cJSON_ReplaceItemInObjectCaseSensitive(parent, setting->name, item);
    } else {
        cJSON_AddItemToObject(parent, setting->name, item);
    }
}

} // namespace setting_types

extern "C" {
extern const SettingTypeActions setting_type_bool_actions;
extern const SettingTypeActions setting_type_int_actions;
extern const SettingTypeActions setting_type_float_actions;
extern const SettingTypeActions setting_type_string_actions;
extern const SettingTypeActions setting_type_custom_actions;
extern const SettingTypeActions setting_type_enum_actions;
extern const SettingTypeActions setting_type_union_actions;
extern const SettingTypeActions setting_type_struct_actions;
extern const SettingTypeActions setting_type_raw_actions;

// The enum value in its type_size bytes; for the union's tag.
uint32_t setting_type_enum_get(const SettingProviderSetting* setting, const void* value);
void setting_type_enum_set(const SettingProviderSetting* setting, void* value, uint32_t number);
// Looks text up in the map (false when absent).
bool setting_type_enum_lookup(const SettingProviderSetting* setting, const char* text, uint32_t* number);
}
