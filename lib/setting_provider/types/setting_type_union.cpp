// Union setting: an enum tag that selects one of several variants. The tag and
// the selected variant sit in one JSON object (or in the parent when unnamed).
#include "setting_types_i.h"

using namespace setting_types;

namespace {

using Interface = SettingProviderUnionInterface;

const Interface* iface(const SettingProviderSetting* setting) {
    const Interface* i = interface_of<Interface>(setting, SettingProviderSettingTypeUnion);
    // The tag must be a named enum setting, since load finds it by name, and the variant array
    // must exist.
    tavi_check(i->tag_setting && i->tag_setting->type == SettingProviderSettingTypeEnum && i->inner_settings);
    tavi_check(i->tag_setting->name);
    return i;
}

size_t variant_count(const Interface* i) {
    // Variants are indexed by tag value, so inner_settings is read only for tags below the enum's
    // map length.
    return static_cast<const SettingProviderEnumInterface*>(i->tag_setting->interface)->string_map_length;
}

// The variant for the tag value in the union's record, or null for an invalid tag.
const SettingProviderSetting* variant_of(const Interface* i, const void* value) {
    // The tag field's offset is relative to the union's field, the same base every variant uses.
    if(!setting_provider_setting_validate(i->tag_setting, value)) return nullptr;
    const uint32_t tag = setting_type_enum_get(i->tag_setting, field_of(i->tag_setting, value));
    // With three variants, tag 1 selects inner_settings[1], while tag 3 gives null and fails both
    // validate and save.
    return tag < variant_count(i) ? &i->inner_settings[tag] : nullptr;
}

bool validate(const SettingProviderSetting* setting, const void* value) {
    const SettingProviderSetting* variant = variant_of(iface(setting), value);
    return variant && setting_provider_setting_validate(variant, value);
}

bool save(const SettingProviderSetting* setting, cJSON* parent, const void* record) {
    const Interface* i = iface(setting);
    const void* value = field_of(setting, record);
    const SettingProviderSetting* variant = variant_of(i, value);
    cJSON* object = object_to_fill(setting, parent);
    // The tag is written before the variant, into the same object, and nothing is written once
    // variant_of returns null.
    const bool ok = variant && setting_provider_setting_save(i->tag_setting, object, value) &&
                    setting_provider_setting_save(variant, object, value);
    return save_object(setting, parent, object, ok, "union");
}

SettingLoadResult load(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    cJSON* object = object_to_read(setting, parent);
    // The tag is looked up by name in the object directly rather than loaded through the tag
    // setting, so an unknown or missing tag fails the whole union.
    const cJSON* tag_node = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, i->tag_setting->name)
                                                   : nullptr;
    uint32_t tag = 0;
    if(!cJSON_IsString(tag_node) || !tag_node->valuestring ||
       !setting_type_enum_lookup(i->tag_setting, tag_node->valuestring, &tag) || tag >= variant_count(i)) {
        TAVI_LOG_W(SETTING_PROVIDER_TAG, "Failed to load \"%s\" as union.", name_of(setting));
        return SettingLoadResultFailure;
    }
    void* value = field_of(setting, record);
    const SettingLoadResult result = setting_provider_setting_load(&i->inner_settings[tag], object, value);
    // The tag is written after the variant's load, whatever that load returned, so the record
    // holds the tag that was read.
    setting_type_enum_set(i->tag_setting, field_of(i->tag_setting, value), tag);
    // A failed variant load has already been reset to its defaults, so the union reports Fallback
    // rather than Failure.
    return result == SettingLoadResultOk ? SettingLoadResultOk : SettingLoadResultFallback;
}

void reset(const SettingProviderSetting* setting, cJSON* parent, void* record) {
    const Interface* i = iface(setting);
    TAVI_LOG_T(SETTING_PROVIDER_TAG, "Loading default for \"%s\" union...", name_of(setting));
    // The default variant is the one selected by the tag enum's default value.
    const uint32_t tag = static_cast<const SettingProviderEnumInterface*>(i->tag_setting->interface)->default_value;
    tavi_check(tag < variant_count(i));
    cJSON* object = object_to_fill(setting, parent);
    void* value = field_of(setting, record);
    setting_provider_setting_reset(i->tag_setting, object, value);
    setting_provider_setting_reset(&i->inner_settings[tag], object, value);
    place_object(setting, parent, object);
}

} // namespace

extern "C" const SettingTypeActions setting_type_union_actions = {validate, save, load, reset};
