// Raw setting: opaque bytes in the record, any JSON item made and read by the
// owner's callbacks.
#include "setting_types_i.h"

using namespace setting_types;

namespace {

struct Raw {
    using Interface = SettingProviderRawInterface;
    static constexpr SettingProviderSettingType type = SettingProviderSettingTypeRaw;
    static constexpr const char* name = "raw";

    static cJSON* encode(const SettingProviderSetting* setting, const Interface* i, const void* value) {
        return i->serialize_callback(setting, value);
    }

    static bool readable(const cJSON* node) {
        return node != nullptr;
    }

    static bool decode(const SettingProviderSetting* setting, const Interface* i, const cJSON* node, void* value) {
        return i->deserialize_callback(setting, node, value);
    }
};

} // namespace

extern "C" const SettingTypeActions setting_type_raw_actions = OpaqueSetting<Raw>::actions;
