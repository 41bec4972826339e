// Bool setting: JSON true or false, one byte in the record.
#include "setting_types_i.h"

using namespace setting_types;

namespace {

using Interface = SettingProviderBoolInterface;

// Every action calls this, even where the record is not needed, so each goes through interface_of
// with the bool type.
const Interface* iface(const SettingProviderSetting* setting) {
    return interface_of<Interface>(setting, SettingProviderSettingTypeBool);
}

// Every bool is valid; the value is not read.
bool validate(const SettingProviderSetting* setting, const void*) {
    iface(setting);
    return true;
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    iface(setting);
    set_node(setting, parent, cJSON_CreateBool(*static_cast<const bool*>(field_of(setting, record))));
    return true;
}

// Only JSON true or false is taken; a number such as 1 or the string "true" fails and leaves the
// record unchanged.
SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    iface(setting);
    const cJSON* node = node_of(setting, parent);
    if(!cJSON_IsBool(node)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as bool.", name_of(setting));
        return SettingLoadResultFailure;
    }
    *static_cast<bool*>(field_of(setting, record)) = cJSON_IsTrue(node);
    return SettingLoadResultOk;
}

// With a null record only the tree gets the default.
void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const bool value = iface(setting)->default_value;
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" bool: \"%s\"...", name_of(setting),
        value ? "true" : "false");
    set_node(setting, parent, cJSON_CreateBool(value));
    if(record) *static_cast<bool*>(field_of(setting, record)) = value;
}

} // namespace

extern "C" const SettingTypeActions setting_type_bool_actions = {validate, save, load, reset};
