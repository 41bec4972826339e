// String setting: a JSON string kept in a fixed buffer of max_size bytes.
#include "setting_types_i.h"

#include <cstring>

using namespace setting_types;

namespace {

using Interface = SettingProviderStringInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    const Interface* i = interface_of<Interface>(setting, SettingProviderSettingTypeString);
    // max_size must leave room for at least the terminator, since is_valid requires the text to be
    // shorter than max_size.
    tavi_check(i->max_size > 0);
    return i;
}

// Reads at most max_size bytes: the record's buffer may lack a terminator.
bool is_valid(const SettingProviderSetting* setting, const char* value) {
    const Interface* i = iface(setting);
    // With max_size 8, a 7-character string passes, while 8 characters with no terminator within
    // reach fail.
    if(strnlen(value, i->max_size) >= i->max_size) return false;
    return !i->is_valid_callback || i->is_valid_callback(setting, value);
}

// What a log line may show of the value.
int shown_length(const Interface* i, const char* value) {
    // Bounded by max_size and passed to %.*s, so logging an unterminated buffer reads no further
    // than the buffer.
    return (int)strnlen(value, i->max_size);
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    return is_valid(setting, static_cast<const char*>(value));
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    const Interface* i = iface(setting);
    const auto* value = static_cast<const char*>(field_of(setting, record));
    if(!is_valid(setting, value)) {
        if(i->is_secret) {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" string save attempt with value: \"%s\".",
                name_of(setting), "***");
        } else {
            TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" string save attempt with value: \"%.*s\".",
                name_of(setting), shown_length(i, value), value);
        }
        return false;
    }
    // set_node replaces any node already under the key, so saving twice leaves one entry.
    set_node(setting, parent, cJSON_CreateString(value));
    return true;
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    const cJSON* node = node_of(setting, parent);
    // A missing key gives a null node, which fails cJSON_IsString; the caller then resets the
    // setting to its default.
    if(!cJSON_IsString(node) || !node->valuestring) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as string.", name_of(setting));
        return SettingLoadResultFailure;
    }
    const char* value = node->valuestring;
    if(!is_valid(setting, value)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Invalid \"%s\" string value: \"%s\".", name_of(setting),
            i->is_secret ? "***" : value);
        return SettingLoadResultFailure;
    }
    // is_valid has bounded the length below max_size, so the text and its terminator fit the
    // field; bytes after the terminator are left as they were.
    std::memcpy(field_of(setting, record), value, std::strlen(value) + 1);
    return SettingLoadResultOk;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    // The default must be set and must pass the same check as loaded values, including the owner's
    // callback.
    tavi_check(i->default_value && is_valid(setting, i->default_value));
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" string: \"%s\"...", name_of(setting),
        i->is_secret ? "***" : i->default_value);
    set_node(setting, parent, cJSON_CreateString(i->default_value));
    // A null record rebuilds only the JSON.
    if(record) {
        auto* buffer = static_cast<char*>(field_of(setting, record));
        // Zeroing all max_size bytes first supplies the terminator, which the following memcpy
        // does not copy.
        std::memset(buffer, 0, i->max_size);
        std::memcpy(buffer, i->default_value, std::strlen(i->default_value));
    }
}

} // namespace

extern "C" const SettingTypeActions setting_type_string_actions = {validate, save, load, reset};
