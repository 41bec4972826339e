// Struct setting: a record of member settings, a JSON object (or the parent
// object itself when unnamed), with an optional whole-record check.
#include "setting_types_i.h"

using namespace setting_types;

namespace {

using Interface = SettingProviderStructInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    const Interface* i = interface_of<Interface>(setting, SettingProviderSettingTypeStruct);
    // A null member array is allowed only with a zero count.
    tavi_check(i->inner_settings || i->inner_settings_count == 0);
    return i;
}

bool record_is_valid(const SettingProviderSetting* setting, const void* value) {
    const Interface* i = iface(setting);
    return !i->is_valid_callback || i->is_valid_callback(setting, value);
}

// value is already the struct's field, and each member's offset is taken relative to it; the first
// failing member ends the check before the whole-record callback runs.
bool validate(const SettingProviderSetting* setting, const void* value) {
    const Interface* i = iface(setting);
    for(size_t n = 0; n < i->inner_settings_count; n++) {
        if(!setting_provider_setting_validate(&i->inner_settings[n], value)) return false;
    }
    return record_is_valid(setting, value);
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    const Interface* i = iface(setting);
    const void* value = field_of(setting, record);
    cJSON* object = object_to_fill(setting, parent);
    // The whole-record check runs first, and the loop stops at the first member that fails to
    // save.
    bool ok = record_is_valid(setting, value);
    for(size_t n = 0; ok && n < i->inner_settings_count; n++) {
        ok = setting_provider_setting_save(&i->inner_settings[n], object, value);
    }
    // When the struct is named, a failed save deletes the new object; when it is unnamed, members
    // already written stay in the parent.
    return save_object(setting, parent, object, ok, "struct");
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    cJSON* object = object_to_read(setting, parent);
    // For a named struct, a missing key yields null and fails here; the caller then resets the
    // whole struct.
    if(!cJSON_IsObject(object)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as struct.", name_of(setting));
        return SettingLoadResultFailure;
    }
    void* value = field_of(setting, record);
    bool defaulted = false;
    // Every member is loaded even after one fails. setting_provider_setting_load has already reset
    // a failing member to its default, so the record stays complete and the result becomes
    // Fallback.
    for(size_t n = 0; n < i->inner_settings_count; n++) {
        if(setting_provider_setting_load(&i->inner_settings[n], object, value) != SettingLoadResultOk) {
            defaulted = true;
        }
    }
    if(!record_is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" struct value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    return defaulted ? SettingLoadResultFallback : SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" struct...", name_of(setting));
    cJSON* object = object_to_fill(setting, parent);
    void* value = field_of(setting, record);
    for(size_t n = 0; n < i->inner_settings_count; n++) {
        setting_provider_setting_reset(&i->inner_settings[n], object, value);
    }
    // With a null record, value is null and only the JSON is rebuilt, so the whole-record check is
    // skipped.
    if(value) tavi_check(record_is_valid(setting, value));
    place_object(setting, parent, object);
}

} // namespace

extern "C" const SettingTypeActions setting_type_struct_actions = {validate, save, load, reset};
