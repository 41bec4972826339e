// Int setting: a JSON number that is a whole signed 32-bit value.
#include "setting_types_i.h"

#include <cmath>
#include <cstring>

using namespace setting_types;

namespace {

using Interface = SettingProviderIntInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    return interface_of<Interface>(setting, SettingProviderSettingTypeInt);
}

bool is_valid(const SettingProviderSetting* setting, int32_t value) {
    const Interface* i = iface(setting);
    return !i->is_valid_callback || i->is_valid_callback(setting, value);
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    int32_t number;
    std::memcpy(&number, value, sizeof(number));
    return is_valid(setting, number);
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    int32_t value;
    std::memcpy(&value, field_of(setting, record), sizeof(value));
    if(!is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" int save attempt with value: \"%d\".", name_of(setting),
            (int)value);
        return false;
    }
    set_node(setting, parent, cJSON_CreateNumber(value));
    return true;
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    iface(setting);
    const cJSON* node = node_of(setting, parent);
    const double number = cJSON_IsNumber(node) ? node->valuedouble : 0.5;
    if(!cJSON_IsNumber(node) || number != std::trunc(number) || number < INT32_MIN || number > INT32_MAX) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as int.", name_of(setting));
        return SettingLoadResultFailure;
    }
    const auto value = (int32_t)number;
    if(!is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" int value: \"%d\".", name_of(setting), (int)value);
        return SettingLoadResultFailure;
    }
    std::memcpy(field_of(setting, record), &value, sizeof(value));
    return SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const int32_t value = iface(setting)->default_value;
    tavi_check(is_valid(setting, value));
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" int: \"%d\"...", name_of(setting), (int)value);
    set_node(setting, parent, cJSON_CreateNumber(value));
    if(record) std::memcpy(field_of(setting, record), &value, sizeof(value));
}

} // namespace

extern "C" const SettingTypeActions setting_type_int_actions = {validate, save, load, reset};
