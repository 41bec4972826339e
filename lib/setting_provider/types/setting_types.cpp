// The table of setting types and the actions common to all of them.
#include "setting_types_i.h"

extern "C" {

// Indexed by setting->type, so the entries must stay in the order of SettingProviderSettingType's
// values.
const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount] = {
    setting_type_bool_actions,
    setting_type_int_actions,
    setting_type_float_actions,
    setting_type_string_actions,
    setting_type_custom_actions,
    setting_type_enum_actions,
    setting_type_union_actions,
    setting_type_struct_actions,
    setting_type_raw_actions,
};

static const SettingTypeActions& actions_of(const SettingProviderSetting* setting) {
    tavi_check(setting && (unsigned)setting->type < SettingProviderSettingTypesCount);
    return setting_type_actions[setting->type];
}

SettingLoadResult setting_provider_setting_load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    tavi_check(parent && record);
    const SettingTypeActions& actions = actions_of(setting);
    SettingLoadResult result = actions.load(setting, parent, record);
    // A failed load resets the setting, putting the default into both the JSON and the record,
    // while Failure is still returned to the caller.
    if(result == SettingLoadResultFailure) actions.reset(setting, parent, record);
    return result;
}

bool setting_provider_setting_save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    tavi_check(parent && record);
    return actions_of(setting).save(setting, parent, record);
}

// record may be null here, in which case only the JSON is reset.
void setting_provider_setting_reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    tavi_check(parent);
    actions_of(setting).reset(setting, parent, record);
}

bool setting_provider_setting_validate(const SettingProviderSetting* setting, const void* record) {
    tavi_check(record);
    // Type actions receive the field's address, not the record's.
    return actions_of(setting).validate(setting, setting_types::field_of(setting, record));
}

bool int_min_max_validate(const SettingProviderSetting* setting, int32_t value) {
    tavi_check(setting && setting->context);
    const auto* limits = static_cast<const int32_t*>(setting->context);
    // context holds two int32_t values, a minimum and a maximum, both inclusive: with {0, 10}, 10
    // passes and 11 fails.
    return limits[0] <= value && value <= limits[1];
}

} // extern "C"
