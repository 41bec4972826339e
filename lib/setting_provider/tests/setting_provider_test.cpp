// The setting provider over the storage service: the file's form, healing,
// structure errors, the size cap, migrations, whole-file saves under write
// failures and the path bound at allocation.
#include "../../toolbox/tests/storage_fixture.h"
#include "settings_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace settingtest;
using storagetest::as_app;
using storagetest::get;
using storagetest::list;
using storagetest::put;
using storagetest::StorageService;

namespace {

// The exact text written whenever the file holds every default: tab-indented, "version" before
// "values", members in descriptor order. Several tests compare against it byte for byte, so a
// change to a default or to member order must be made here too.
const char* kDefaultFile = "{\n"
                           "\t\"version\":\t1,\n"
                           "\t\"values\":\t{\n"
                           "\t\t\"is_enabled\":\ttrue,\n"
                           "\t\t\"server_address\":\t\"udp://time.example.net:123\",\n"
                           "\t\t\"timezone\":\t\"Universal\",\n"
                           "\t\t\"boot_delay\":\t300,\n"
                           "\t\t\"background_sync_interval\":\t10800,\n"
                           "\t\t\"retry_sync_interval\":\t600,\n"
                           "\t\t\"time_format\":\t\"24h\"\n"
                           "\t}\n"
                           "}";

// Wraps a values text in a compact envelope, e.g. with_values("{}", 2) gives
// {"version":2,"values":{}}. The text is pasted in unchecked, so unbalanced input gives a broken
// file, which the broken-file cases depend on.
std::string with_values(const std::string& values, int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"values\":" + values + "}";
}

// Every member is valid and differs from its default (false, not true; 120, not 300; "12h", not
// "24h"; and so on), so a loaded record shows each value came from the file.
const std::string kGoodValues =
    R"({"is_enabled":false,"server_address":"udp://ntp.local:123","timezone":"Europe/Berlin",)"
    R"("boot_delay":120,"background_sync_interval":7200,"retry_sync_interval":3600,"time_format":"12h"})";

// Gives each test its own appid and so its own directory under /ext/apps_data. Files left by one
// test are never seen by another.
class SettingProviderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = StorageService::get().storage();
        card_ = StorageService::get().card();
        // Static, so one counter serves every SetUp in the process and tests get sp0, sp1, ... in
        // turn.
        static std::atomic<int> counter{0};
        appid_ = "sp" + std::to_string(counter++);
        // The path "/data/settings.json" should resolve to for this appid.
        // PathIsBoundToTheAllocatingThread checks it against setting_provider_get_path.
        file_ = "/ext/apps_data/" + appid_ + "/settings.json";
        dir_ = "/ext/apps_data/" + appid_;
    }
    void TearDown() override {
        // Clears both write-failure injections on the shared card. Without this, a test that stops
        // midway would leave later tests' writes failing.
        sdcard_fail_write_number(card_, 0);
        sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
    }

    // Runs body on a thread with this test's appid.
    void as_owner(const std::function<void()>& body) {
        as_app(appid_.c_str(), body);
    }
    // Writes the settings file (creating the application's directory).
    void prepare(const std::string& content) {
        // Both directory levels are made here because prepare writes the file before any provider
        // allocation could create the directory.
        ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/apps_data"));
        ASSERT_TRUE(storage_simply_mkdir(storage_, dir_.c_str()));
        put(file_.c_str(), content);
    }
    // One provider use on the owner's thread: allocate, load, free.
    bool load(TimeSettings* record, uint32_t version = 1, const SettingProviderMigration* migrations = nullptr,
        size_t count = 0) {
        bool ok = false;
        as_owner([&] {
            SettingProvider* provider = setting_provider_alloc("/data/settings.json", version, migrations, count);
            ok = setting_provider_load(provider, &kTimeRoot, record);
            setting_provider_free(provider);
        });
        return ok;
    }
    // A version 1 provider with no migrations, used once on the owner's thread and freed.
    bool save(const TimeSettings& record) {
        bool ok = false;
        as_owner([&] {
            SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
            ok = setting_provider_save(provider, &kTimeRoot, &record);
            setting_provider_free(provider);
        });
        return ok;
    }
    std::string file() {
        return get(file_.c_str());
    }
    // The path in quotes followed by a period, the form the file-related log lines end with, e.g.
    // "\"/ext/apps_data/sp0/settings.json\".".
    std::string quoted_file() {
        return "\"" + file_ + "\".";
    }

    Storage* storage_ = nullptr;
    SdCard* card_ = nullptr;
    std::string appid_;
    std::string file_;
    std::string dir_;
};

// No file is prepared, so the read fails with a warning. The record gets every default, and
// writing the healed file creates it.
TEST_F(SettingProviderFiles, MissingFileIsCreatedWithEveryDefault) {
    TimeSettings record = {};
    LogCapture log;
    EXPECT_TRUE(load(&record));
    EXPECT_TRUE(record == time_defaults());
    EXPECT_EQ(file(), kDefaultFile);
    EXPECT_TRUE(log.has('W', "Failed to open file for read: " + quoted_file())) << log.text();
}

// Also shows that a save refused for an out-of-range boot_delay of 5 leaves the previous good file
// unchanged.
TEST_F(SettingProviderFiles, SavedFileHasTheEnvelopeAndLoadsBack) {
    TimeSettings record = time_defaults();
    ASSERT_TRUE(save(record));
    EXPECT_EQ(file(), kDefaultFile);
    record.boot_delay = 5;
    EXPECT_FALSE(save(record)) << "an invalid value fails the save";
    EXPECT_EQ(file(), kDefaultFile) << "and leaves the file";
    record.boot_delay = 450;
    record.time_format = TimeFormat12h;
    ASSERT_TRUE(save(record));
    TimeSettings loaded = {};
    EXPECT_TRUE(load(&loaded));
    EXPECT_TRUE(loaded == record);
}

// For each case, one key's good value in kGoodValues is swapped for a bad one. For boot_delay, at
// lands just past "boot_delay": and end at the next comma, so 120 becomes 5.
TEST_F(SettingProviderFiles, InvalidValuesAreHealedInTheFile) {
    const struct {
        const char* key;
        const char* bad;
        const char* good;
    } cases[] = {
        {"boot_delay", "5", "300"},
        {"time_format", "\"13h\"", "\"24h\""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string values = kGoodValues;
        const std::string good_pair = std::string("\"") + c.key + "\":";
        const size_t at = values.find(good_pair) + good_pair.size();
        // The value ends at the next comma, or at the closing brace for the last member. This
        // works because none of the swapped values contain either character.
        const size_t end = values.find_first_of(",}", at);
        values.replace(at, end - at, c.bad);
        prepare(with_values(values));

        TimeSettings record = {};
        EXPECT_TRUE(load(&record));
        // The healed file: the bad value replaced, every other one kept.
        std::string healed = values;
        // The good value goes back in at the same offset, replacing exactly strlen(bad)
        // characters, which rebuilds the values the healed file should hold.
        healed.replace(at, std::strlen(c.bad), c.good);
        TimeSettings expected = {};
        // The expected record comes from loading the healed text with the same descriptors rather
        // than from hand-set fields, so it follows any change to the types.
        cJSON* values_json = cJSON_Parse(healed.c_str());
        ASSERT_EQ(setting_provider_setting_load(&kTimeRoot, values_json, &expected), SettingLoadResultOk);
        cJSON_Delete(values_json);
        EXPECT_TRUE(record == expected);
        cJSON* file_json = cJSON_Parse(file().c_str());
        cJSON* want = cJSON_Parse(with_values(healed).c_str());
        // Compared as trees, case-sensitively, because the rewritten file uses the tab layout
        // while the expected text is compact.
        EXPECT_TRUE(cJSON_Compare(file_json, want, true)) << file();
        cJSON_Delete(file_json);
        cJSON_Delete(want);
    }
}

// A file that needs no healing keeps its compact layout byte for byte, so a load with nothing
// defaulted writes nothing.
TEST_F(SettingProviderFiles, GoodFileIsNotRewritten) {
    const std::string compact = with_values(kGoodValues);
    prepare(compact);
    TimeSettings record = {};
    EXPECT_TRUE(load(&record));
    EXPECT_EQ(record.boot_delay, 120);
    EXPECT_EQ(file(), compact);
}

// Healing rewrites boot_delay 5 as 300 and keeps old_key, which no descriptor knows. A save writes
// only the record's members, and here every one is a default, so the result is exactly
// kDefaultFile.
TEST_F(SettingProviderFiles, UnknownKeysSurviveHealingButNotASave) {
    prepare(with_values(R"({"boot_delay":5,"old_key":"kept"})"));
    TimeSettings record = {};
    EXPECT_TRUE(load(&record));
    EXPECT_NE(file().find("\"old_key\":\t\"kept\""), std::string::npos) << file();
    ASSERT_TRUE(save(record));
    EXPECT_EQ(file(), kDefaultFile);
}

// Each case breaks the envelope, not a value: empty, not an object, truncated JSON, a version that
// is missing, a string, fractional or beyond integer range, values missing or not an object, or a
// version newer than the provider's 1. Every case gives the default record and the default file.
TEST_F(SettingProviderFiles, BrokenFilesAreRebuiltFromDefaults) {
    const struct {
        std::string content;
        std::string warning; // empty: the path-specific line below
    } cases[] = {
        {"", "File is empty: "},
        {"[1,2]", "Missing or invalid JSON root object."},
        {R"({"version":1,"values":{"boot_delay":120)", "Missing or invalid JSON root object."},
        {R"({"values":{}})", "Missing or invalid \"version\" field."},
        {R"({"version":"1","values":{}})", "Missing or invalid \"version\" field."},
        {R"({"version":1.5,"values":{}})", "Missing or invalid \"version\" field."},
        {R"({"version":1e300,"values":{}})", "Missing or invalid \"version\" field."},
        {R"({"version":1})", "Missing or invalid \"values\" field."},
        {R"({"version":1,"values":[]})", "Missing or invalid \"values\" field."},
        {with_values(kGoodValues, 2), "Stored version: v2 is newer than supported: v.1."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.content);
        prepare(c.content);
        TimeSettings record = {};
        LogCapture log;
        EXPECT_TRUE(load(&record));
        EXPECT_TRUE(record == time_defaults());
        EXPECT_EQ(file(), kDefaultFile);
        // Only the empty-file warning carries the path, so the quoted path is appended for that
        // case alone.
        const std::string warning = c.warning == "File is empty: " ? c.warning + quoted_file() : c.warning;
        EXPECT_TRUE(log.has('W', warning)) << log.text();
    }
}

// The padding alone is SETTING_PROVIDER_MAX_FILE_SIZE bytes, so the whole file is over the cap and
// is rebuilt. The stored 120 is lost and boot_delay comes back as 300.
TEST_F(SettingProviderFiles, OversizedFileCountsAsBroken) {
    const std::string padding(SETTING_PROVIDER_MAX_FILE_SIZE, 'p');
    prepare(with_values(R"({"boot_delay":120,"padding":")" + padding + "\"}"));
    TimeSettings record = {};
    LogCapture log;
    EXPECT_TRUE(load(&record));
    EXPECT_EQ(record.boot_delay, 300);
    EXPECT_EQ(file(), kDefaultFile);
    EXPECT_TRUE(log.contains("File is too big: \"" + file_ + "\"")) << log.text();

    // Just under the cap is still read.
    const std::string small = with_values(R"({"boot_delay":120,"padding":")");
    // The closing brace that with_values appends ends up inside the padding string, and "\"}}"
    // closes the string, values and envelope. The lengths add to exactly
    // SETTING_PROVIDER_MAX_FILE_SIZE. The record still holds 300 from above, so reading 120 shows
    // the file was used.
    prepare(small + std::string(SETTING_PROVIDER_MAX_FILE_SIZE - small.size() - 3, 'p') + "\"}}");
    EXPECT_TRUE(load(&record));
    EXPECT_EQ(record.boot_delay, 120);
}

// ---- whole-file saves ----

TEST_F(SettingProviderFiles, FailedSaveLeavesTheOldFile) {
    // The first good save gives a known file to compare against after each failed save.
    TimeSettings record = time_defaults();
    ASSERT_TRUE(save(record));
    record.boot_delay = 500;

    // The first write of the save fails, then one that fails half way.
    for(int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode);
        if(mode == 0) {
            sdcard_fail_write_number(card_, 1);
        } else {
            sdcard_fail_writes_after(card_, 40);
        }
        LogCapture log;
        EXPECT_FALSE(save(record));
        // Both injections are cleared straight after the failing save so the read-back and listing
        // below can use the card.
        sdcard_fail_write_number(card_, 0);
        sdcard_fail_writes_after(card_, SDCARD_NO_WRITE_LIMIT);
        EXPECT_TRUE(log.has('W', "Failed to write file: " + quoted_file())) << log.text();
        EXPECT_EQ(file(), kDefaultFile);
        EXPECT_EQ(list(dir_), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
    }
    // With the injections cleared, the same record saves, so the earlier failures came from the
    // card and not from the record.
    ASSERT_TRUE(save(record));
    TimeSettings loaded = {};
    EXPECT_TRUE(load(&loaded));
    EXPECT_EQ(loaded.boot_delay, 500);
}

// Both threads go through save(), so they share this test's appid and one path. The final file
// must load as one whole record, never a mix, and neither thread's saves may fail because of the
// other.
TEST_F(SettingProviderFiles, ConcurrentSavesOfOneFileEachLand) {
    // Two owners' threads save one file again and again, each with its own values.
    TimeSettings records[2] = {time_defaults(), time_defaults()};
    records[0].boot_delay = 100;
    records[1].boot_delay = 200;
    constexpr int kSaves = 25;
    int failures[2] = {0, 0};
    {
        std::vector<std::thread> owners;
        for(int i = 0; i < 2; i++) {
            owners.emplace_back([&, i] {
                for(int n = 0; n < kSaves; n++) {
                    // Only thread i writes failures[i], so the counters need no lock. They are
                    // read after join.
                    if(!save(records[i])) failures[i]++;
                }
            });
        }
        for(std::thread& owner : owners) owner.join();
    }
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    TimeSettings loaded = {};
    EXPECT_TRUE(load(&loaded));
    EXPECT_TRUE(loaded == records[0] || loaded == records[1]) << file();
    EXPECT_EQ(list(dir_), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
}

// boot_delay 5 needs healing, and failing the first write makes writing the healed file fail. Load
// then returns false, the record still holds defaults, and the damaged file is left as it was.
TEST_F(SettingProviderFiles, HealingThatCannotBeWrittenReportsFailure) {
    const std::string damaged = with_values(R"({"boot_delay":5})");
    prepare(damaged);
    sdcard_fail_write_number(card_, 1);
    TimeSettings record = {};
    EXPECT_FALSE(load(&record));
    EXPECT_TRUE(record == time_defaults()) << "the record is usable all the same";
    EXPECT_EQ(file(), damaged);
}

// The provider is allocated as the owner and then used from threads with other appids. Both uses
// reach the owner's file, and nothing is created under those apps' directories.
TEST_F(SettingProviderFiles, PathIsBoundToTheAllocatingThread) {
    SettingProvider* provider = nullptr;
    as_owner([&] { provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0); });
    EXPECT_EQ(std::string(setting_provider_get_path(provider)), file_);
    TimeSettings record = time_defaults();
    record.boot_delay = 90;
    as_app("http_server", [&] { EXPECT_TRUE(setting_provider_save(provider, &kTimeRoot, &record)); });
    TimeSettings loaded = {};
    as_app("cli", [&] { EXPECT_TRUE(setting_provider_load(provider, &kTimeRoot, &loaded)); });
    setting_provider_free(provider);
    EXPECT_EQ(loaded.boot_delay, 90);
    EXPECT_NE(file().find("\"boot_delay\":\t90"), std::string::npos);
    EXPECT_FALSE(storage_file_exists(storage_, "/ext/apps_data/http_server/settings.json"));
    EXPECT_FALSE(storage_file_exists(storage_, "/ext/apps_data/cli/settings.json"));
}

// The prepared file holds only non-default values, so both the record and the file show that reset
// wrote defaults rather than keeping what was stored.
TEST_F(SettingProviderFiles, ResetWritesDefaultsToFileAndRecord) {
    prepare(with_values(kGoodValues));
    TimeSettings record = {};
    as_owner([&] {
        SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
        EXPECT_TRUE(setting_provider_reset(provider, &kTimeRoot, &record));
        setting_provider_free(provider);
    });
    EXPECT_TRUE(record == time_defaults());
    EXPECT_EQ(file(), kDefaultFile);
}

// ---- migrations: version 1 kept "volume" 0..10, version 2 keeps "level" 0..100 ----

struct VolumeV1 {
    int32_t volume;
};
struct VolumeV2 {
    int32_t level;
    bool muted;
};
// Bounds for int_min_max_validate, passed through each setting's third field. The defaults 5 and
// 50 lie inside them.
const int32_t kVolumeLimits[2] = {0, 10};
const int32_t kLevelLimits[2] = {0, 100};
const SettingProviderIntInterface kVolume = {int_min_max_validate, 5};
const SettingProviderIntInterface kLevel = {int_min_max_validate, 50};
const SettingProviderBoolInterface kMuted = {false};
const SettingProviderSetting kV1Members[] = {
    {"volume", &kVolume, kVolumeLimits, offsetof(VolumeV1, volume), SettingProviderSettingTypeInt},
};
const SettingProviderSetting kV2Members[] = {
    {"level", &kLevel, kLevelLimits, offsetof(VolumeV2, level), SettingProviderSettingTypeInt},
    {"muted", &kMuted, nullptr, offsetof(VolumeV2, muted), SettingProviderSettingTypeBool},
};
// No whole-struct check is given, so only each member's own validation applies.
const SettingProviderStructInterface kV1Interface = {nullptr, kV1Members, 1};
const SettingProviderStructInterface kV2Interface = {nullptr, kV2Members, 2};
const SettingProviderSetting kV1Root = {nullptr, &kV1Interface, nullptr, 0, SettingProviderSettingTypeStruct};
const SettingProviderSetting kV2Root = {nullptr, &kV2Interface, nullptr, 0, SettingProviderSettingTypeStruct};

// Reads the file with the v1 descriptors and scales 0..10 to 0..100 (7 becomes 70). Muted is set
// only for a volume of 0. It then writes with the v2 descriptors, and a false from either step
// fails the migration.
bool migrate_to_v2(SettingProvider* provider) {
    VolumeV1 old = {};
    if(!setting_provider_load(provider, &kV1Root, &old)) return false;
    VolumeV2 next = {old.volume * 10, old.volume == 0};
    return setting_provider_save(provider, &kV2Root, &next);
}
// A migration that always fails, driving the failure path.
bool refuse(SettingProvider*) {
    return false;
}

// A v1 file with volume 7 meets a version 2 provider. The migration runs inside load, the file
// ends at version 2 with level 70 and muted false, and the debug log names both versions.
TEST_F(SettingProviderFiles, MigrationUpgradesAnOlderFile) {
    prepare(with_values(R"({"volume":7})"));
    const SettingProviderMigration migrations[] = {{2, migrate_to_v2}};
    VolumeV2 record = {};
    LogCapture log;
    as_owner([&] {
        SettingProvider* provider = setting_provider_alloc("/data/settings.json", 2, migrations, 1);
        EXPECT_TRUE(setting_provider_load(provider, &kV2Root, &record));
        setting_provider_free(provider);
    });
    EXPECT_EQ(record.level, 70);
    EXPECT_FALSE(record.muted);
    EXPECT_EQ(file(), "{\n\t\"version\":\t2,\n\t\"values\":\t{\n\t\t\"level\":\t70,\n\t\t\"muted\":\tfalse\n\t}\n}");
    EXPECT_TRUE(log.has('D', "Migrating from: v.1 to: v.2...")) << log.text();
}

// Covers three ways the needed migration is unavailable: it returns false, the list only targets
// version 3, or there is no list. Each ends with the v2 defaults (level 50, muted false) in record
// and file, plus its own warning.
TEST_F(SettingProviderFiles, MigrationThatCannotRunRebuildsFromDefaults) {
    const SettingProviderMigration failing[] = {{2, refuse}};
    const SettingProviderMigration unrelated[] = {{3, migrate_to_v2}};
    const struct {
        const SettingProviderMigration* migrations;
        size_t count;
        const char* warning;
    } cases[] = {
        {failing, 1, "Migration from: v.1 to: v.2 failed."},
        {unrelated, 1, "Missing migration from: v.1 to: v.2."},
        {nullptr, 0, "Missing migration from: v.1 to: v.2."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        prepare(with_values(R"({"volume":7})"));
        VolumeV2 record = {};
        LogCapture log;
        as_owner([&] {
            SettingProvider* provider = setting_provider_alloc("/data/settings.json", 2, c.migrations, c.count);
            EXPECT_TRUE(setting_provider_load(provider, &kV2Root, &record));
            setting_provider_free(provider);
        });
        EXPECT_EQ(record.level, 50);
        EXPECT_EQ(file(), "{\n\t\"version\":\t2,\n\t\"values\":\t{\n\t\t\"level\":\t50,\n\t\t\"muted\":\tfalse\n\t}\n}");
        EXPECT_TRUE(log.has('W', c.warning)) << log.text();
    }
}

// A null path, version 0, and a count of 1 with a null list each abort allocation at a tavi_check.
// The threadsafe style re-runs each death statement in a re-executed child process, as gtest
// advises when threads may exist.
TEST(SettingProviderDeathTest, MisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    storagetest::runtime_init();
    EXPECT_DEATH(setting_provider_alloc(nullptr, 1, nullptr, 0), "tavi_check failed");
    EXPECT_DEATH(setting_provider_alloc("/data/x.json", 0, nullptr, 0), "tavi_check failed");
    EXPECT_DEATH(setting_provider_alloc("/data/x.json", 2, nullptr, 1), "tavi_check failed");
}

} // namespace
