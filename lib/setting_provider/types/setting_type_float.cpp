// Float setting: a JSON number within the range of a 32-bit float.
#include "setting_types_i.h"

#include <cfloat>
#include <cmath>

using namespace setting_types;

namespace {

struct Float {
    using Value = float;
    using Interface = SettingProviderFloatInterface;
    static constexpr SettingProviderSettingType type = SettingProviderSettingTypeFloat;
    static constexpr const char* name = "float";

    static bool in_range(Value value) {
        // Rejects infinities and NaN. from_json never yields them, but a record value passed to
        // save or validate may hold one.
        return std::isfinite(value);
    }

    static bool from_json(const cJSON* node, Value* value) {
        // A NaN makes the comparison false, so it is rejected along with any magnitude above
        // FLT_MAX, for example 1e39, which would not fit a float.
        if(!cJSON_IsNumber(node) || !(std::fabs(node->valuedouble) <= FLT_MAX)) return false;
        *value = (float)node->valuedouble;
        return true;
    }

    static void show(Value value, char* text, size_t size) {
        std::snprintf(text, size, "%.2f", (double)value);
    }
};

} // namespace

extern "C" const SettingTypeActions setting_type_float_actions = NumberSetting<Float>::actions;
