// Custom setting: opaque bytes in the record, a JSON string made and read by
// the owner's callbacks.
#include "setting_types_i.h"

#include <tavi/core/memmgr.h>

#include <cstring>

using namespace setting_types;

namespace {

using Interface = SettingProviderCustomInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    const Interface* i = interface_of<Interface>(setting, SettingProviderSettingTypeCustom);
    tavi_check(i->serialize_callback && i->deserialize_callback && i->default_value && i->default_value_size > 0);
    return i;
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    const Interface* i = iface(setting);
    return !i->is_valid_callback || i->is_valid_callback(setting, value);
}

// The JSON string for value, or null when it is invalid or cannot be written.
cJSON* serialize(const SettingProviderSetting* setting, const void* value) {
    if(!validate(setting, value)) return nullptr;
    TaviString* text = tavi_string_alloc();
    cJSON* node = nullptr;
    if(iface(setting)->serialize_callback(setting, value, text)) node = cJSON_CreateString(tavi_string_get_cstr(text));
    tavi_string_free(text);
    return node;
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    cJSON* node = serialize(setting, field_of(setting, record));
    if(!node) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" custom value save attempt.", name_of(setting));
        return false;
    }
    set_node(setting, parent, node);
    return true;
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    const cJSON* node = node_of(setting, parent);
    if(!cJSON_IsString(node) || !node->valuestring) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as custom.", name_of(setting));
        return SettingLoadResultFailure;
    }
    // Decoded aside, so that a rejected value never reaches the record.
    void* value = tavi_malloc(i->default_value_size);
    std::memcpy(value, i->default_value, i->default_value_size);
    const bool ok = i->deserialize_callback(setting, node->valuestring, value) && validate(setting, value);
    if(ok) std::memcpy(field_of(setting, record), value, i->default_value_size);
    tavi_free(value);
    if(!ok) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" custom value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" custom...", name_of(setting));
    cJSON* node = serialize(setting, i->default_value);
    tavi_check(node);
    set_node(setting, parent, node);
    if(record) std::memcpy(field_of(setting, record), i->default_value, i->default_value_size);
}

} // namespace

extern "C" const SettingTypeActions setting_type_custom_actions = {validate, save, load, reset};
