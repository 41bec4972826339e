// Enum setting: a JSON string from the map, an unsigned value of 1 to 4 bytes
// in the record.
#include "setting_types_i.h"

#include <cstring>

using namespace setting_types;

namespace {

using Interface = SettingProviderEnumInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    const Interface* i = interface_of<Interface>(setting, SettingProviderSettingTypeEnum);
    // type_size 3 is allowed here; get and set handle it byte by byte.
    tavi_check(i->string_map && i->type_size >= 1 && i->type_size <= 4);
    return i;
}

// The map's text for number, or null when it is outside the map.
const char* text_of(const Interface* i, uint32_t number) {
    // With a two-entry map, number 2 or above gives null.
    if(number >= i->string_map_length) return nullptr;
    tavi_check(i->string_map[number]);
    return i->string_map[number];
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    // Valid exactly when the stored number has an entry in the map.
    return text_of(iface(setting), setting_type_enum_get(setting, value)) != nullptr;
}

// An out-of-range number is refused with a warning and the tree keeps its old node.
bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    const uint32_t number = setting_type_enum_get(setting, field_of(setting, record));
    const char* text = text_of(iface(setting), number);
    if(!text) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" enum save attempt with value: \"%d\".", name_of(setting),
            (int)number);
        return false;
    }
    set_node(setting, parent, cJSON_CreateString(text));
    return true;
}

// The JSON value must be a string that matches a map entry exactly: "12H" fails against "12h".
SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    iface(setting);
    const cJSON* node = node_of(setting, parent);
    if(!cJSON_IsString(node) || !node->valuestring) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as enum.", name_of(setting));
        return SettingLoadResultFailure;
    }
    uint32_t number;
    if(!setting_type_enum_lookup(setting, node->valuestring, &number)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" enum value: \"%s\".", name_of(setting), node->valuestring);
        return SettingLoadResultFailure;
    }
    setting_type_enum_set(setting, field_of(setting, record), number);
    return SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    // The default must have a map entry; tavi_check enforces this before anything is written.
    const char* text = text_of(i, i->default_value);
    tavi_check(text);
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" enum: \"%s\"...", name_of(setting), text);
    set_node(setting, parent, cJSON_CreateString(text));
    if(record) setting_type_enum_set(setting, field_of(setting, record), i->default_value);
}

} // namespace

extern "C" {

const SettingTypeActions setting_type_enum_actions = {validate, save, load, reset};

// The value is stored in the target's byte order (little-endian), low bytes first.
uint32_t setting_type_enum_get(const SettingProviderSetting* setting, const void* value) {
    const Interface* i = iface(setting);
    switch(i->type_size) {
    case 1: {
        uint8_t v;
        std::memcpy(&v, value, 1);
        return v;
    }
    case 2: {
        uint16_t v;
        std::memcpy(&v, value, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, value, 4);
        return v;
    }
    // Only size 3 reaches here (iface allows 1 to 4); bytes 01 02 00 give 0x0201, 513.
    default: {
        const auto* bytes = static_cast<const uint8_t*>(value);
        return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16);
    }
    }
}

// The number is cut to type_size bytes: 300 stored in one byte becomes 44.
void setting_type_enum_set(const SettingProviderSetting* setting, void* value, uint32_t number) {
    const Interface* i = iface(setting);
    switch(i->type_size) {
    case 1: {
        const auto v = (uint8_t)number;
        std::memcpy(value, &v, 1);
        break;
    }
    case 2: {
        const auto v = (uint16_t)number;
        std::memcpy(value, &v, 2);
        break;
    }
    case 4:
        std::memcpy(value, &number, 4);
        break;
    default: {
        auto* bytes = static_cast<uint8_t*>(value);
        bytes[0] = (uint8_t)number;
        bytes[1] = (uint8_t)(number >> 8);
        bytes[2] = (uint8_t)(number >> 16);
        break;
    }
    }
}

// Linear scan in map order; with duplicate texts the first index wins, and a miss leaves number
// untouched.
bool setting_type_enum_lookup(const SettingProviderSetting* setting, const char* text, uint32_t* number) {
    const Interface* i = iface(setting);
    for(size_t n = 0; n < i->string_map_length; n++) {
        tavi_check(i->string_map[n]);
        if(std::strcmp(i->string_map[n], text) == 0) {
            *number = (uint32_t)n;
            return true;
        }
    }
    return false;
}

} // extern "C"
