// Int setting: a JSON number that is a whole signed 32-bit value.
#include "setting_types_i.h"

#include <cmath>

using namespace setting_types;

namespace {

struct Int {
    using Value = int32_t;
    using Interface = SettingProviderIntInterface;
    static constexpr SettingProviderSettingType type = SettingProviderSettingTypeInt;
    static constexpr const char* name = "int";

    // Any int32_t is acceptable here; tighter limits are left to the owner's is_valid_callback.
    static bool in_range(Value) {
        return true;
    }

    static bool from_json(const cJSON* node, Value* value) {
        // valuedouble is read only from a number node, so a null or non-number node is never
        // dereferenced here.
        const double number = cJSON_IsNumber(node) ? node->valuedouble : 0.5;
        // Accepts only whole values within int32_t: 7.0 passes, 7.5 fails the trunc test, and
        // 2147483648.0 fails the upper bound.
        if(!cJSON_IsNumber(node) || number != std::trunc(number) || number < INT32_MIN || number > INT32_MAX) {
            return false;
        }
        *value = (int32_t)number;
        return true;
    }

    static void show(Value value, char* text, size_t size) {
        std::snprintf(text, size, "%d", (int)value);
    }
};

} // namespace

extern "C" const SettingTypeActions setting_type_int_actions = NumberSetting<Int>::actions;
