// Settings files: read through the storage service and the setting provider with a descriptor of every type
// (bool, int with limits, float, string, secret string, custom, enum, union, struct with a whole-record check,
// raw), migrated from version 0, healed and written back. The record loaded must be valid, and the healed file
// must give the same record again.
// Input: the file as it is on the card.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "fuzz_core.h"
#include "fuzz_support.h"
#include <setting_provider/setting_provider.h>

namespace {

// The input is written under the host path while the provider is given this path; the load below
// must find the file there.
constexpr char kHostPath[] = "/ext/apps_data/fuzz/settings.json";
constexpr char kPath[] = "/data/settings.json";

// Value of the custom setting: zone_deserialize refuses any text that would not fit with its
// terminator, so the name stays terminated.
struct Zone {
    char name[16];
};
struct Range {
    float low;
    float high;
};
// Union setting: kShapeTag reads kind as an index into kShapeKinds, and kShapeVariants lists the
// variants in the same order, so 0 picks circle and 1 picks box.
struct Shape {
    uint16_t kind; // 0 circle, 1 box
    union {
        struct {
            int32_t radius;
        } circle;
        struct {
            int32_t width;
            int32_t height;
        } box;
    };
};
// The root record. kMembers finds each field by its offsetof, so a field added here needs its
// entry there.
struct Record {
    bool enabled;
    int32_t delay;
    float gain;
    char server[32];
    char passphrase[24];
    Zone zone;
    uint8_t format;
    Shape shape;
    Range range;
    int32_t points[3];
};

// Whole-value check for the zone: only these two names pass. The default "Universal" is one of
// them.
bool zone_is_valid(const SettingProviderSetting*, const void* value) {
    const char* name = static_cast<const Zone*>(value)->name;
    return std::strcmp(name, "Universal") == 0 || std::strcmp(name, "Europe/Berlin") == 0;
}
bool zone_serialize(const SettingProviderSetting*, const void* value, TaviString* out) {
    tavi_string_set_str(out, static_cast<const Zone*>(value)->name);
    return true;
}
// Text of 16 characters is refused, since the name needs a 17th byte for its terminator.
bool zone_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    auto* zone = static_cast<Zone*>(value);
    if(std::strlen(text) >= sizeof(zone->name)) return false;
    std::strcpy(zone->name, text);
    return true;
}
// Whole-record check for the range. A NaN bound makes the comparison false, so such a range fails.
bool range_is_ordered(const SettingProviderSetting*, const void* record) {
    const auto* range = static_cast<const Range*>(record);
    return range->low <= range->high;
}
// Validator for the shape sizes. Zero and negatives fail; the defaults 5, 10 and 20 pass.
bool positive(const SettingProviderSetting*, int32_t value) {
    return value > 0;
}
cJSON* points_serialize(const SettingProviderSetting*, const void* value) {
    return cJSON_CreateIntArray(static_cast<const int*>(value), 3);
}
// Only an array of exactly three numbers is taken. The entries before a non-number are already
// overwritten when it returns false, and a fractional number keeps only the integer cJSON stores
// in valueint.
bool points_deserialize(const SettingProviderSetting*, const cJSON* item, void* value) {
    if(!cJSON_IsArray(item) || cJSON_GetArraySize(item) != 3) return false;
    auto* points = static_cast<int32_t*>(value);
    for(int i = 0; i < 3; i++) {
        const cJSON* point = cJSON_GetArrayItem(item, i);
        if(!cJSON_IsNumber(point)) return false;
        points[i] = point->valueint;
    }
    return true;
}

const Zone kDefaultZone = {"Universal"};
// Limits handed to the delay's validator as the setting's third field; the default 300 lies
// between them.
const int32_t kDelayLimits[2] = {60, 600};
// The chosen index is stored in the one-byte format field; the default index 0 is "24h".
const char* const kFormats[] = {"24h", "12h"};
const char* const kShapeKinds[] = {"circle", "box"};
const int32_t kDefaultPoints[3] = {1, 2, 3};

const SettingProviderBoolInterface kEnabled = {true};
const SettingProviderIntInterface kDelay = {int_min_max_validate, 300};
const SettingProviderFloatInterface kGain = {nullptr, 1.5f};
const SettingProviderStringInterface kServer = {nullptr, "udp://time.example.net:123", 32, false};
const SettingProviderStringInterface kPassphrase = {nullptr, "", 24, true};
const SettingProviderCustomInterface kZone = {zone_is_valid, zone_serialize, zone_deserialize, &kDefaultZone, sizeof(Zone)};
const SettingProviderEnumInterface kFormat = {kFormats, 2, sizeof(uint8_t), 0};

// Stored in the two-byte kind field; the default index 1 makes the default shape a box.
const SettingProviderEnumInterface kShapeKind = {kShapeKinds, 2, sizeof(uint16_t), 1};
// The offset is within Shape, not within Record, because the union reads its tag relative to the
// shape.
const SettingProviderSetting kShapeTag = {"kind", &kShapeKind, nullptr, offsetof(Shape, kind), SettingProviderSettingTypeEnum};
const SettingProviderIntInterface kRadius = {positive, 5};
const SettingProviderIntInterface kWidth = {positive, 10};
const SettingProviderIntInterface kHeight = {positive, 20};
const SettingProviderSetting kCircleMembers[] = {
    {"radius", &kRadius, nullptr, offsetof(Shape, circle.radius), SettingProviderSettingTypeInt},
};
const SettingProviderSetting kBoxMembers[] = {
    {"width", &kWidth, nullptr, offsetof(Shape, box.width), SettingProviderSettingTypeInt},
    {"height", &kHeight, nullptr, offsetof(Shape, box.height), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kCircle = {nullptr, kCircleMembers, 1};
const SettingProviderStructInterface kBox = {nullptr, kBoxMembers, 2};
// Nameless variants at offset 0: their members' offsets are already relative to Shape.
const SettingProviderSetting kShapeVariants[] = {
    {nullptr, &kCircle, nullptr, 0, SettingProviderSettingTypeStruct},
    {nullptr, &kBox, nullptr, 0, SettingProviderSettingTypeStruct},
};
const SettingProviderUnionInterface kShape = {&kShapeTag, kShapeVariants};

const SettingProviderFloatInterface kLow = {nullptr, 0.0f};
const SettingProviderFloatInterface kHigh = {nullptr, 1.0f};
const SettingProviderSetting kRangeMembers[] = {
    {"low", &kLow, nullptr, offsetof(Range, low), SettingProviderSettingTypeFloat},
    {"high", &kHigh, nullptr, offsetof(Range, high), SettingProviderSettingTypeFloat},
};
const SettingProviderStructInterface kRange = {range_is_ordered, kRangeMembers, 2};
const SettingProviderRawInterface kPoints = {nullptr, points_serialize, points_deserialize, kDefaultPoints, sizeof(kDefaultPoints)};

const SettingProviderSetting kMembers[] = {
    {"enabled", &kEnabled, nullptr, offsetof(Record, enabled), SettingProviderSettingTypeBool},
    {"delay", &kDelay, kDelayLimits, offsetof(Record, delay), SettingProviderSettingTypeInt},
    {"gain", &kGain, nullptr, offsetof(Record, gain), SettingProviderSettingTypeFloat},
    {"server", &kServer, nullptr, offsetof(Record, server), SettingProviderSettingTypeString},
    {"passphrase", &kPassphrase, nullptr, offsetof(Record, passphrase), SettingProviderSettingTypeString},
    {"zone", &kZone, nullptr, offsetof(Record, zone), SettingProviderSettingTypeCustom},
    {"format", &kFormat, nullptr, offsetof(Record, format), SettingProviderSettingTypeEnum},
    {"shape", &kShape, nullptr, offsetof(Record, shape), SettingProviderSettingTypeUnion},
    {"range", &kRange, nullptr, offsetof(Record, range), SettingProviderSettingTypeStruct},
    {"points", &kPoints, nullptr, offsetof(Record, points), SettingProviderSettingTypeRaw},
};
// The member count comes from the array, so entries can be added without another count to change.
const SettingProviderStructInterface kRootInterface = {nullptr, kMembers, sizeof(kMembers) / sizeof(kMembers[0])};
// Covers the whole Record from offset 0; every load, save, validate and as_tree call goes through
// it.
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// Version 0 kept the same values under the same names: the step loads with the old descriptors and saves.
bool migrate_to_1(SettingProvider* provider) {
    // Zeroed so that fields the load leaves alone hold no stack garbage. The load's result is
    // ignored; only the save decides the step.
    Record record = {};
    setting_provider_load(provider, &kRoot, &record);
    return setting_provider_save(provider, &kRoot, &record);
}
// The single step leads to version 1, the version the provider is created with.
const SettingProviderMigration kMigrations[] = {{1, migrate_to_1}};

// The record as the provider would write it, for comparing two records whatever their padding holds.
cJSON* as_tree(const Record& record) {
    cJSON* values = cJSON_CreateObject();
    // Any record that loaded must also save into a tree.
    if(!setting_provider_setting_save(&kRoot, values, &record)) std::abort();
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zuvofuzz::start_storage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 keeps the input out of the corpus. The 16 extra bytes still let files slightly
    // over the limit be tried.
    if(size > SETTING_PROVIDER_MAX_FILE_SIZE + 16) return -1;
    Storage* storage = zuvofuzz::start_storage();
    zuvofuzz::on_firmware_thread(
        [&] {
            storage_simply_mkdir(storage, "/ext/apps_data");
            storage_simply_mkdir(storage, "/ext/apps_data/fuzz");
            if(!storage_simply_write_entire_file(storage, kHostPath, data, size)) std::abort();

            SettingProvider* provider = setting_provider_alloc(kPath, 1, kMigrations, 1);
            Record first = {};
            // Any file must load, and the record it gives must pass the whole-record checks.
            if(!setting_provider_load(provider, &kRoot, &first)) std::abort();
            if(!setting_provider_setting_validate(&kRoot, &first)) std::abort();
            Record again = {};
            // The second load reads the file as the first one left it and must give the same
            // record.
            if(!setting_provider_load(provider, &kRoot, &again)) std::abort();
            setting_provider_free(provider);

            cJSON* a = as_tree(first);
            cJSON* b = as_tree(again);
            // Compared as trees so that padding and the union's unused bytes do not count; the
            // true argument makes key names case-sensitive.
            const bool same = cJSON_Compare(a, b, true);
            cJSON_Delete(a);
            cJSON_Delete(b);
            if(!same) std::abort();
        });
    return 0;
}
