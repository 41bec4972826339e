// Float setting: a JSON number within the range of a 32-bit float.
#include "setting_types_i.h"

#include <cfloat>
#include <cmath>
#include <cstring>

using namespace setting_types;

namespace {

using Interface = SettingProviderFloatInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    return interface_of<Interface>(setting, SettingProviderSettingTypeFloat);
}

bool is_valid(const SettingProviderSetting* setting, float value) {
    const Interface* i = iface(setting);
    return std::isfinite(value) && (!i->is_valid_callback || i->is_valid_callback(setting, value));
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    float number;
    std::memcpy(&number, value, sizeof(number));
    return is_valid(setting, number);
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    float value;
    std::memcpy(&value, field_of(setting, record), sizeof(value));
    if(!is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" float save attempt with value: \"%.2f\".", name_of(setting),
            (double)value);
        return false;
    }
    set_node(setting, parent, cJSON_CreateNumber(value));
    return true;
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    iface(setting);
    const cJSON* node = node_of(setting, parent);
    if(!cJSON_IsNumber(node) || !(std::fabs(node->valuedouble) <= FLT_MAX)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as float.", name_of(setting));
        return SettingLoadResultFailure;
    }
    const auto value = (float)node->valuedouble;
    if(!is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" float value: \"%.2f\".", name_of(setting), (double)value);
        return SettingLoadResultFailure;
    }
    std::memcpy(field_of(setting, record), &value, sizeof(value));
    return SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const float value = iface(setting)->default_value;
    tavi_check(is_valid(setting, value));
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" float: \"%.2f\"...", name_of(setting), (double)value);
    set_node(setting, parent, cJSON_CreateNumber(value));
    if(record) std::memcpy(field_of(setting, record), &value, sizeof(value));
}

} // namespace

extern "C" const SettingTypeActions setting_type_float_actions = {validate, save, load, reset};
