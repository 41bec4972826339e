// Custom setting: opaque bytes in the record, a JSON string made and read by
// the owner's callbacks.
#include "setting_types_i.h"

using namespace setting_types;

namespace {

// Trait for OpaqueSetting, which builds the actions from encode, readable and decode.
struct Custom {
    using Interface = SettingProviderCustomInterface;
    static constexpr SettingProviderSettingType type = SettingProviderSettingTypeCustom;
    static constexpr const char* name = "custom";

    // Null when the owner's serializer fails; the temporary string is freed either way.
    static cJSON* encode(const SettingProviderSetting* setting, const Interface* i, const void* value) {
        TaviString* text = tavi_string_alloc();
        cJSON* node = nullptr;
        if(i->serialize_callback(setting, value, text)) node = cJSON_CreateString(tavi_string_get_cstr(text));
        tavi_string_free(text);
        return node;
    }

    // Decode runs only after this, so valuestring passed to the deserializer is never null.
    static bool readable(const cJSON* node) {
        return cJSON_IsString(node) && node->valuestring;
    }

    static bool decode(const SettingProviderSetting* setting, const Interface* i, const cJSON* node, void* value) {
        return i->deserialize_callback(setting, node->valuestring, value);
    }
};

} // namespace

// Same layout as the other types' action tables, with every entry supplied by OpaqueSetting.
extern "C" const SettingTypeActions setting_type_custom_actions = OpaqueSetting<Custom>::actions;
