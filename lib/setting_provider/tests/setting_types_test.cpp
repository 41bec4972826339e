// Setting types on in-memory JSON trees: loading with healing, saving with
// validation, resets, structs, unions and the fatal checks of broken descriptors.
#include "settings_test_support.h"

#include <cjson/cJSON.h>

#include <memory>

using namespace settingtest;

namespace {

// Frees parsed trees with cJSON_Delete when they go out of scope, including when an ASSERT returns
// early.
struct JsonDeleter {
    void operator()(cJSON* item) const {
        cJSON_Delete(item);
    }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Records a test failure showing the text if it does not parse, but still returns the possibly
// null tree so the test carries on.
Json parse(const std::string& text) {
    Json json(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(json) << text;
    return json;
}

// Compact print used for exact tree comparisons. The printed buffer is copied into a string and
// then freed.
std::string print(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    tavi_free(text);
    return out;
}

// Only the runtime is set up. These tests build trees in memory and touch no storage.
class SettingTypes : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_init();
    }
};

const char* kGoodValues =
    R"({"is_enabled":false,"server_address":"udp://ntp.local:123","timezone":"Europe/Berlin",)"
    R"("boot_delay":120,"background_sync_interval":7200,"retry_sync_interval":3600,"time_format":"12h"})";

// Valid values give SettingLoadResultOk, fill the record, and leave the tree as parsed, compared
// against a fresh parse.
TEST_F(SettingTypes, GoodValuesLoadUnchanged) {
    Json values = parse(kGoodValues);
    TimeSettings record = {};
    EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, values.get(), &record), SettingLoadResultOk);
    EXPECT_FALSE(record.is_enabled);
    EXPECT_STREQ(record.server_address, "udp://ntp.local:123");
    EXPECT_STREQ(record.timezone.name, "Europe/Berlin");
    EXPECT_EQ(record.boot_delay, 120);
    EXPECT_EQ(record.time_format, TimeFormat12h);
    EXPECT_EQ(print(values.get()), print(parse(kGoodValues).get()));
}

// An empty object has every member missing, so the result is Fallback. The record gets each
// default and the tree gains each default in descriptor order.
TEST_F(SettingTypes, EmptyValuesFillWithEveryDefault) {
    Json values = parse("{}");
    TimeSettings record = {};
    EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, values.get(), &record), SettingLoadResultFallback);
    EXPECT_TRUE(record == time_defaults());
    EXPECT_EQ(print(values.get()),
        R"({"is_enabled":true,"server_address":"udp://time.example.net:123","timezone":"Universal",)"
        R"("boot_delay":300,"background_sync_interval":10800,"retry_sync_interval":600,"time_format":"24h"})");
}

// One damaged member at a time: it alone is defaulted (in the record and the
// tree), with its warning; the others keep their values.
TEST_F(SettingTypes, DamagedMemberIsHealedAlone) {
    // Each case gives the key, the bad JSON put in, the warning expected, and the default that
    // should replace it. "300", 120.5 and 1e12 fail as int: a string, a fraction, and a number
    // past int32.
    const struct {
        const char* key;
        const char* bad_json;
        const char* warning;
        const char* healed_json;
    } cases[] = {
        {"boot_delay", "5", "Invalid \"boot_delay\" int value: \"5\".", "300"},
        {"boot_delay", "\"300\"", "Failed to load \"boot_delay\" as int.", "300"},
        {"boot_delay", "120.5", "Failed to load \"boot_delay\" as int.", "300"},
        {"boot_delay", "1e12", "Failed to load \"boot_delay\" as int.", "300"},
        {"time_format", "\"13h\"", "Invalid \"time_format\" enum value: \"13h\".", "\"24h\""},
        {"time_format", "1", "Failed to load \"time_format\" as enum.", "\"24h\""},
        {"is_enabled", "\"yes\"", "Failed to load \"is_enabled\" as bool.", "true"},
        {"is_enabled", "null", "Failed to load \"is_enabled\" as bool.", "true"},
        {"server_address", "42", "Failed to load \"server_address\" as string.", "\"udp://time.example.net:123\""},
        {"timezone", "\"Mars/Olympus\"", "Invalid \"timezone\" custom value.", "\"Universal\""},
        {"timezone", "[]", "Failed to load \"timezone\" as custom.", "\"Universal\""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.bad_json);
        Json values = parse(kGoodValues);
        // Swaps one member of the good values for the bad JSON. cJSON takes ownership of the new
        // item.
        cJSON_ReplaceItemInObjectCaseSensitive(values.get(), c.key, cJSON_Parse(c.bad_json));
        TimeSettings record = {};
        LogCapture log;
        EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, values.get(), &record), SettingLoadResultFallback);
        EXPECT_TRUE(log.has('W', c.warning)) << log.text();

        Json expected = parse(kGoodValues);
        cJSON_ReplaceItemInObjectCaseSensitive(expected.get(), c.key, cJSON_Parse(c.healed_json));
        // The healed tree must equal the good values with only that key set to its default, so no
        // other member was touched.
        EXPECT_EQ(print(values.get()), print(expected.get()));

        TimeSettings reloaded = {};
        // The expected tree loads clean, and its record must match the healed one. Healing in
        // place and loading the healed tree therefore agree.
        EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, expected.get(), &reloaded), SettingLoadResultOk);
        EXPECT_TRUE(record == reloaded);
    }
}

// boot_delay is invalid and time_format is absent. Each default loaded logs a trace line with its
// type and printed value.
TEST_F(SettingTypes, ResetLogsTheDefaultAtTraceLevel) {
    Json values = parse(R"({"boot_delay":5})");
    TimeSettings record = {};
    LogCapture log;
    setting_provider_setting_load(&kTimeRoot, values.get(), &record);
    EXPECT_TRUE(log.has('T', "Loading default for \"boot_delay\" int: \"300\"...")) << log.text();
    EXPECT_TRUE(log.has('T', "Loading default for \"time_format\" enum: \"24h\"...")) << log.text();
}

// Members no descriptor names stay in the tree after a load, even while other members are
// rewritten.
TEST_F(SettingTypes, UnknownKeysSurviveALoad) {
    Json values = parse(R"({"boot_delay":5,"legacy_key":[1,2,3]})");
    TimeSettings record = {};
    setting_provider_setting_load(&kTimeRoot, values.get(), &record);
    EXPECT_EQ(print(cJSON_GetObjectItemCaseSensitive(values.get(), "legacy_key")), "[1,2,3]");
}

// A refused member logs its own warning, and the unnamed root struct logs "<anonymous>" too. The
// one tree is reused across the three cases because each save fails.
TEST_F(SettingTypes, SaveRefusesInvalidValuesAndNamesThem) {
    TimeSettings record = time_defaults();
    record.boot_delay = 5;
    Json values(cJSON_CreateObject());
    LogCapture log;
    EXPECT_FALSE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));
    EXPECT_TRUE(log.has('W', "Invalid \"boot_delay\" int save attempt with value: \"5\".")) << log.text();
    EXPECT_TRUE(log.has('W', "Invalid \"<anonymous>\" struct save attempt.")) << log.text();

    record = time_defaults();
    record.time_format = (TimeFormat)7;
    EXPECT_FALSE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));
    EXPECT_TRUE(log.has('W', "Invalid \"time_format\" enum save attempt with value: \"7\".")) << log.text();

    record = time_defaults();
    std::strcpy(record.timezone.name, "Nowhere");
    EXPECT_FALSE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));
    EXPECT_TRUE(log.has('W', "Invalid \"timezone\" custom value save attempt.")) << log.text();
}

// 63 characters plus the terminator fill the 64-byte buffer and save.
TEST_F(SettingTypes, StringMustBeShorterThanItsBuffer) {
    TimeSettings record = time_defaults();
    Json values(cJSON_CreateObject());
    std::memset(record.server_address, 'a', 63);
    record.server_address[63] = '\0';
    EXPECT_TRUE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));

    // 64 characters fill the buffer with no room for the end: refused, and the
    // log line does not read past the buffer.
    std::memset(record.server_address, 'b', 64);
    LogCapture log;
    EXPECT_FALSE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));
    EXPECT_TRUE(log.contains("Invalid \"server_address\" string save attempt with value: \"" + std::string(64, 'b') +
                             "\"."))
        << log.text();

    // A stored 64-character string is refused on load too, and the default is used, so the buffer
    // can never be overfilled from the file.
    Json file = parse(std::string(R"({"server_address":")") + std::string(64, 'c') + "\"}");
    TimeSettings loaded = {};
    EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, file.get(), &loaded), SettingLoadResultFallback);
    EXPECT_STREQ(loaded.server_address, "udp://time.example.net:123");
}

// Changes members of every kind shown, so a save followed by a load must reproduce each one.
TEST_F(SettingTypes, SaveThenLoadRoundTrips) {
    TimeSettings record = time_defaults();
    record.is_enabled = false;
    record.boot_delay = 600;
    record.time_format = TimeFormat12h;
    std::strcpy(record.timezone.name, "America/New_York");
    Json values(cJSON_CreateObject());
    ASSERT_TRUE(setting_provider_setting_save(&kTimeRoot, values.get(), &record));
    TimeSettings loaded = {};
    EXPECT_EQ(setting_provider_setting_load(&kTimeRoot, values.get(), &loaded), SettingLoadResultOk);
    EXPECT_TRUE(record == loaded);
}

// ---- secrets ----

struct Credentials {
    // The array sizes match the lengths in kSsid (34) and kPassphrase (64).
    char ssid[34];
    char passphrase[64];
};
const SettingProviderStringInterface kSsid = {nullptr, "", 34, false};
// The last field marks the passphrase secret, so log lines show *** in place of its value.
const SettingProviderStringInterface kPassphrase = {nullptr, "", 64, true};
const SettingProviderSetting kCredentialMembers[] = {
    {"ssid", &kSsid, nullptr, offsetof(Credentials, ssid), SettingProviderSettingTypeString},
    {"passphrase", &kPassphrase, nullptr, offsetof(Credentials, passphrase), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kCredentialsInterface = {nullptr, kCredentialMembers, 2};
const SettingProviderSetting kCredentials = {
    "credentials", &kCredentialsInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// An 80-character passphrase is too long for its 64-byte limit, so the load falls back. The ssid
// "home" is kept.
TEST_F(SettingTypes, SecretValuesNeverReachTheLog) {
    const std::string secret(80, 's');
    Json values = parse(R"({"credentials":{"ssid":"home","passphrase":")" + secret + "\"}}");
    Credentials record = {};
    LogCapture log;
    EXPECT_EQ(setting_provider_setting_load(&kCredentials, values.get(), &record), SettingLoadResultFallback);
    EXPECT_TRUE(log.has('W', "Invalid \"passphrase\" string value: \"***\".")) << log.text();

    // Fills all 64 bytes with no terminator, so the save is refused. Neither warning may show any
    // run of the secret's character.
    std::memset(record.passphrase, 's', sizeof(record.passphrase));
    EXPECT_FALSE(setting_provider_setting_save(&kCredentials, values.get(), &record));
    EXPECT_TRUE(log.has('W', "Invalid \"passphrase\" string save attempt with value: \"***\".")) << log.text();
    EXPECT_FALSE(log.contains("ssssssss"));
}

// ---- nested structs with a whole-record check, floats, raw values and unions ----

struct Range {
    float low;
    float high;
};
struct Shape {
    // The union's tag, stored in 16 bits to match kShapeKind's width.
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
struct Sample {
    Range range;
    int32_t points[3];
    Shape shape;
};

// Whole-struct check that runs on the loaded members. A range with low above high fails it, and
// the whole struct is reset.
bool range_is_ordered(const SettingProviderSetting*, const void* record) {
    const auto* range = static_cast<const Range*>(record);
    return range->low <= range->high;
}
// Validator for the shape sizes: zero and negatives are invalid.
bool positive(const SettingProviderSetting*, int32_t value) {
    return value > 0;
}
// Writes the three points as a JSON int array.
cJSON* points_serialize(const SettingProviderSetting*, const void* value) {
    return cJSON_CreateIntArray(static_cast<const int*>(value), 3);
}
// Accepts only an array of exactly three numbers. Entries are written as they are read, and
// valueint drops any fraction.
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

// Defaults 0 and 1 give the reset range {"low":0,"high":1}, which passes range_is_ordered.
const SettingProviderFloatInterface kLow = {nullptr, 0.0f};
const SettingProviderFloatInterface kHigh = {nullptr, 1.0f};
const SettingProviderSetting kRangeMembers[] = {
    {"low", &kLow, nullptr, offsetof(Range, low), SettingProviderSettingTypeFloat},
    {"high", &kHigh, nullptr, offsetof(Range, high), SettingProviderSettingTypeFloat},
};
const SettingProviderStructInterface kRangeInterface = {range_is_ordered, kRangeMembers, 2};

const int32_t kDefaultPoints[3] = {1, 2, 3};
// No validator, the two callbacks above, and default bytes with their size. This default is what
// "[1,2,3]" comes from on reset.
const SettingProviderRawInterface kPoints = {
    nullptr, points_serialize, points_deserialize, kDefaultPoints, sizeof(kDefaultPoints)};

// Tag names indexed by the kind value: 0 circle, 1 box.
const char* const kShapeKinds[] = {"circle", "box"};
// Two names, stored in sizeof(uint16_t) bytes, with default index 1. That is why an unknown tag or
// a reset picks box.
const SettingProviderEnumInterface kShapeKind = {kShapeKinds, 2, sizeof(uint16_t), 1};
const SettingProviderSetting kShapeTag = {"kind", &kShapeKind, nullptr, offsetof(Shape, kind),
    SettingProviderSettingTypeEnum};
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
// Variants indexed by the tag value. They have no names because their members sit in the union's
// own object beside "kind", as the printed trees show.
const SettingProviderSetting kShapeVariants[] = {
    {nullptr, &kCircle, nullptr, 0, SettingProviderSettingTypeStruct},
    {nullptr, &kBox, nullptr, 0, SettingProviderSettingTypeStruct},
};
// The tag setting chooses which entry of kShapeVariants is loaded or saved.
const SettingProviderUnionInterface kShapeInterface = {&kShapeTag, kShapeVariants};

const SettingProviderSetting kSampleMembers[] = {
    {"range", &kRangeInterface, nullptr, offsetof(Sample, range), SettingProviderSettingTypeStruct},
    {"points", &kPoints, nullptr, offsetof(Sample, points), SettingProviderSettingTypeRaw},
    {"shape", &kShapeInterface, nullptr, offsetof(Sample, shape), SettingProviderSettingTypeUnion},
};
const SettingProviderStructInterface kSampleInterface = {nullptr, kSampleMembers, 3};
const SettingProviderSetting kSample = {nullptr, &kSampleInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// Loading picks circle from the tag. After kind is switched to 1, the save writes only box's
// members under the "box" tag name.
TEST_F(SettingTypes, NestedTypesRoundTrip) {
    Json values = parse(
        R"({"range":{"low":0.25,"high":0.75},"points":[7,8,9],"shape":{"kind":"circle","radius":42}})");
    Sample sample = {};
    EXPECT_EQ(setting_provider_setting_load(&kSample, values.get(), &sample), SettingLoadResultOk);
    EXPECT_FLOAT_EQ(sample.range.low, 0.25f);
    EXPECT_EQ(sample.points[2], 9);
    EXPECT_EQ(sample.shape.kind, 0);
    EXPECT_EQ(sample.shape.circle.radius, 42);

    sample.shape.kind = 1;
    sample.shape.box.width = 3;
    sample.shape.box.height = 4;
    Json saved(cJSON_CreateObject());
    ASSERT_TRUE(setting_provider_setting_save(&kSample, saved.get(), &sample));
    EXPECT_EQ(print(saved.get()),
        R"({"range":{"low":0.25,"high":0.75},"points":[7,8,9],"shape":{"kind":"box","width":3,"height":4}})");
}

// range fails its whole check, so both members are reset (0 and 1) in the record and the tree.
// shape keeps its stored box values.
TEST_F(SettingTypes, StructFailingItsWholeCheckIsReset) {
    Json values = parse(R"({"range":{"low":0.9,"high":0.1},"points":[7,8,9],"shape":{"kind":"box","width":3,"height":4}})");
    Sample sample = {};
    LogCapture log;
    EXPECT_EQ(setting_provider_setting_load(&kSample, values.get(), &sample), SettingLoadResultFallback);
    EXPECT_TRUE(log.has('W', "Invalid \"range\" struct value.")) << log.text();
    EXPECT_FLOAT_EQ(sample.range.low, 0.0f);
    EXPECT_FLOAT_EQ(sample.range.high, 1.0f);
    EXPECT_EQ(print(cJSON_GetObjectItemCaseSensitive(values.get(), "range")), R"({"low":0,"high":1})");
    EXPECT_EQ(sample.shape.box.height, 4) << "the other members keep their values";
}

// An unknown tag "star" resets the whole union to the default variant. The tag becomes box with
// its member defaults 10 and 20, and "points":5 is dropped from the tree.
TEST_F(SettingTypes, UnionWithUnknownTagFallsBackToTheDefaultVariant) {
    Json values = parse(R"({"range":{"low":0,"high":1},"points":[7,8,9],"shape":{"kind":"star","points":5}})");
    Sample sample = {};
    LogCapture log;
    EXPECT_EQ(setting_provider_setting_load(&kSample, values.get(), &sample), SettingLoadResultFallback);
    EXPECT_TRUE(log.has('W', "Failed to load \"shape\" as union.")) << log.text();
    EXPECT_EQ(sample.shape.kind, 1);
    EXPECT_EQ(sample.shape.box.width, 10);
    EXPECT_EQ(print(cJSON_GetObjectItemCaseSensitive(values.get(), "shape")), R"({"kind":"box","width":10,"height":20})");
}

// A bad member in a known variant resets only that member (radius -1 becomes 5). The tag stays
// circle.
TEST_F(SettingTypes, UnionVariantMemberIsHealedAndTheTagKept) {
    Json values = parse(R"({"range":{"low":0,"high":1},"points":[7,8,9],"shape":{"kind":"circle","radius":-1}})");
    Sample sample = {};
    EXPECT_EQ(setting_provider_setting_load(&kSample, values.get(), &sample), SettingLoadResultFallback);
    EXPECT_EQ(sample.shape.kind, 0);
    EXPECT_EQ(sample.shape.circle.radius, 5);
}

// points_deserialize rejects a string, so points is reset to {1,2,3} in both the record and the
// tree.
TEST_F(SettingTypes, RawValueRejectedByItsReaderIsReset) {
    Json values = parse(R"({"range":{"low":0,"high":1},"points":"seven","shape":{"kind":"circle","radius":1}})");
    Sample sample = {};
    LogCapture log;
    EXPECT_EQ(setting_provider_setting_load(&kSample, values.get(), &sample), SettingLoadResultFallback);
    EXPECT_TRUE(log.has('W', "Invalid \"points\" raw value.")) << log.text();
    EXPECT_EQ(sample.points[0], 1);
    EXPECT_EQ(print(cJSON_GetObjectItemCaseSensitive(values.get(), "points")), "[1,2,3]");
}

// With a null record, reset writes every nested default into the tree and nothing else.
TEST_F(SettingTypes, ResetWithoutRecordWritesOnlyTheTree) {
    Json values(cJSON_CreateObject());
    setting_provider_setting_reset(&kSample, values.get(), nullptr);
    EXPECT_EQ(print(values.get()),
        R"({"range":{"low":0,"high":1},"points":[1,2,3],"shape":{"kind":"box","width":10,"height":20}})");
}

// ---- broken descriptors are fatal ----

const char* const kMapWithHole[] = {"a", nullptr, "c"};
// A null name between two valid ones.
const SettingProviderEnumInterface kHoleEnum = {kMapWithHole, 3, 1, 0};
// The time-format names with a storage width of 5 bytes, which the checks reject.
const SettingProviderEnumInterface kWideEnum = {kTimeFormats, 2, 5, 0};
// Paired below with kBootDelayLimits, under which the default 5 is invalid, so resetting to it is
// fatal.
const SettingProviderIntInterface kBadDefault = {int_min_max_validate, 5};

TEST(SettingTypesDeathTest, BrokenDescriptorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_init();
    // Scratch target for the offset-0 settings below.
    uint32_t value = 0;
    const SettingProviderSetting hole = {"e", &kHoleEnum, nullptr, 0, SettingProviderSettingTypeEnum};
    const SettingProviderSetting wide = {"e", &kWideEnum, nullptr, 0, SettingProviderSettingTypeEnum};
    const SettingProviderSetting no_interface = {"e", nullptr, nullptr, 0, SettingProviderSettingTypeInt};
    const SettingProviderSetting bad_default = {"d", &kBadDefault, kBootDelayLimits, 0, SettingProviderSettingTypeInt};

    // Each block must die at a tavi_check: loading an enum whose names have a hole, loading
    // through a 5-byte enum width, loading an int setting with no interface even from an empty
    // tree, and resetting to a default that fails its own validator.
    EXPECT_DEATH(
        {
            Json values = parse(R"({"e":"c"})");
            setting_provider_setting_load(&hole, values.get(), &value);
        },
        "tavi_check failed");
    EXPECT_DEATH(
        {
            Json values = parse(R"({"e":"24h"})");
            setting_provider_setting_load(&wide, values.get(), &value);
        },
        "tavi_check failed");
    EXPECT_DEATH(
        {
            Json values = parse("{}");
            setting_provider_setting_load(&no_interface, values.get(), &value);
        },
        "tavi_check failed");
    EXPECT_DEATH(
        {
            Json values(cJSON_CreateObject());
            setting_provider_setting_reset(&bad_default, values.get(), &value);
        },
        "tavi_check failed");
}

} // namespace
