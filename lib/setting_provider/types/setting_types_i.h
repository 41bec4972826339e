// Helpers shared by the setting types.
#pragma once

#include "setting_provider_types.h"

#include <tavi/core/check.h>
#include <tavi/core/log.h>
#include <tavi/core/memmgr.h>

#include <cstdio>
#include <cstring>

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

// ---- Members in an object (struct, union): an object of their own under the setting's key, or,
// when the setting is unnamed, straight in the parent object. ----

inline cJSON* object_to_fill(const SettingProviderSetting* setting, cJSON* parent) {
    return setting->name ? cJSON_CreateObject() : parent;
}

inline cJSON* object_to_read(const SettingProviderSetting* setting, cJSON* parent) {
    return setting->name ? node_of(setting, parent) : parent;
}

inline void place_object(const SettingProviderSetting* setting, cJSON* parent, cJSON* object) {
    if(setting->name) set_node(setting, parent, object);
}

// Places a saved object; one that could not be saved whole is logged and dropped.
inline bool save_object(
    const SettingProviderSetting* setting, cJSON* parent, cJSON* object, bool ok, const char* type_name) {
    if(!ok) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" %s save attempt.", name_of(setting), type_name);
        if(setting->name) cJSON_Delete(object);
        return false;
    }
    place_object(setting, parent, object);
    return true;
}

// ---- Numbers (int, float): a JSON number, a 32-bit value in the record. Kind gives
//   Value, Interface, type, name (for log lines),
//   in_range(value): what the type itself asks of a value, before the owner's check;
//   from_json(node, &value): false when the node holds no such value;
//   show(value, text, size): the value as log lines show it. ----

template <typename Kind>
struct NumberSetting {
    using Value = typename Kind::Value;
    using Interface = typename Kind::Interface;

    static const Interface* iface(const SettingProviderSetting* setting) {
        return interface_of<Interface>(setting, Kind::type);
    }

    static bool is_valid(const SettingProviderSetting* setting, Value value) {
        const Interface* i = iface(setting);
        return Kind::in_range(value) && (!i->is_valid_callback || i->is_valid_callback(setting, value));
    }

    struct Shown {
        char text[64]; // room for any float with two decimals
        explicit Shown(Value value) { Kind::show(value, text, sizeof(text)); }
    };

    static bool validate(const SettingProviderSetting* setting, const void* value) {
        Value number;
        std::memcpy(&number, value, sizeof(number));
        return is_valid(setting, number);
    }

    static bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
        Value value;
        std::memcpy(&value, field_of(setting, record), sizeof(value));
        if(!is_valid(setting, value)) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" %s save attempt with value: \"%s\".", name_of(setting),
                Kind::name, Shown(value).text);
            return false;
        }
        set_node(setting, parent, cJSON_CreateNumber(value));
        return true;
    }

    static SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
        iface(setting);
        Value value;
        if(!Kind::from_json(node_of(setting, parent), &value)) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as %s.", name_of(setting), Kind::name);
            return SettingLoadResultFailure;
        }
        if(!is_valid(setting, value)) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" %s value: \"%s\".", name_of(setting), Kind::name,
                Shown(value).text);
            return SettingLoadResultFailure;
        }
        std::memcpy(field_of(setting, record), &value, sizeof(value));
        return SettingLoadResultOk;
    }

    static void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
        const Value value = iface(setting)->default_value;
        tavi_check(is_valid(setting, value));
        TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" %s: \"%s\"...", name_of(setting), Kind::name,
            Shown(value).text);
        set_node(setting, parent, cJSON_CreateNumber(value));
        if(record) std::memcpy(field_of(setting, record), &value, sizeof(value));
    }

    static constexpr SettingTypeActions actions = {validate, save, load, reset};
};

// ---- Opaque values (custom, raw): default_value_size bytes in the record that the owner's callbacks
// turn into JSON and back. Kind gives
//   Interface, type, name (for log lines),
//   encode(setting, interface, value): the JSON for a value, or null;
//   readable(node): whether the node is of the JSON type the callbacks read;
//   decode(setting, interface, node, value): false when the node holds no value. ----

template <typename Kind>
struct OpaqueSetting {
    using Interface = typename Kind::Interface;

    static const Interface* iface(const SettingProviderSetting* setting) {
        const Interface* i = interface_of<Interface>(setting, Kind::type);
        tavi_check(i->serialize_callback && i->deserialize_callback && i->default_value && i->default_value_size > 0);
        return i;
    }

    static bool validate(const SettingProviderSetting* setting, const void* value) {
        const Interface* i = iface(setting);
        return !i->is_valid_callback || i->is_valid_callback(setting, value);
    }

    // The JSON for value, or null when it is invalid or cannot be written.
    static cJSON* serialize(const SettingProviderSetting* setting, const void* value) {
        if(!validate(setting, value)) return nullptr;
        return Kind::encode(setting, iface(setting), value);
    }

    static bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
        cJSON* node = serialize(setting, field_of(setting, record));
        if(!node) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" %s value save attempt.", name_of(setting), Kind::name);
            return false;
        }
        set_node(setting, parent, node);
        return true;
    }

    static SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
        const Interface* i = iface(setting);
        const cJSON* node = node_of(setting, parent);
        if(!Kind::readable(node)) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as %s.", name_of(setting), Kind::name);
            return SettingLoadResultFailure;
        }
        // Decoded aside, so that a rejected value never reaches the record.
        void* value = tavi_malloc(i->default_value_size);
        std::memcpy(value, i->default_value, i->default_value_size);
        const bool ok = Kind::decode(setting, i, node, value) && validate(setting, value);
        if(ok) std::memcpy(field_of(setting, record), value, i->default_value_size);
        tavi_free(value);
        if(!ok) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" %s value.", name_of(setting), Kind::name);
            return SettingLoadResultFailure;
        }
        return SettingLoadResultOk;
    }

    static void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
        const Interface* i = iface(setting);
        TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" %s...", name_of(setting), Kind::name);
        cJSON* node = serialize(setting, i->default_value);
        tavi_check(node);
        set_node(setting, parent, node);
        if(record) std::memcpy(field_of(setting, record), i->default_value, i->default_value_size);
    }

    static constexpr SettingTypeActions actions = {validate, save, load, reset};
};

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
