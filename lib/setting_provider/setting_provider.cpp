// The setting provider: reading, healing, migrating and writing settings files.
// A file is replaced as a whole (a temporary file renamed over it), so a failed
// write never leaves a damaged file behind.
#include "setting_provider.h"

#include <toolbox/json_hooks.h>
#include <toolbox/safe_file.h>

#include <storage.h>
#include <tavi/core/check.h>
#include <tavi/core/log.h>
#include <tavi/core/memmgr.h>
#include <tavi/core/record.h>

#include <cmath>
#include <cstring>

// The tag on every log line from this file.
#define TAG "SettingProvider"

// One settings file at a resolved path, its current version and a migration table, which is kept
// by pointer and not copied, so the caller keeps it alive.
struct SettingProvider {
    Storage* storage;
    TaviString* path;
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    uint32_t settings_version;
    // Held only while an operation runs.
    cJSON* json_root;
    cJSON* json_version;
    cJSON* json_values;
    // True only while a migration callback runs; save and reset then keep their tree held instead
    // of writing the file.
    bool in_migration;
};

namespace {

// Takes root as the held tree (releasing the one held before, if another).
void hold_tree(SettingProvider* provider, cJSON* root) {
    // Passing the held root again keeps it and only re-reads the two inner pointers. Passing null
    // frees the tree.
    if(root != provider->json_root) cJSON_Delete(provider->json_root);
    provider->json_root = root;
    provider->json_version = root ? cJSON_GetObjectItemCaseSensitive(root, "version") : nullptr;
    provider->json_values = root ? cJSON_GetObjectItemCaseSensitive(root, "values") : nullptr;
}

// The envelope with a version and an empty values object.
cJSON* fresh_tree(uint32_t version) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "version", version);
    cJSON_AddObjectToObject(root, "values");
    return root;
}

// The file's content, or null when it is missing, empty, too large or unreadable.
char* read_file(SettingProvider* provider, size_t* size) {
    // On success the caller owns the returned text and frees it with tavi_free; *size is set only
    // then.
    const char* path = tavi_string_get_cstr(provider->path);
    File* file = storage_file_alloc(provider->storage);
    char* text = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVI_LOG_W(TAG, "Failed to open file for read: \"%s\".", path);
    } else {
        const uint64_t file_size = storage_file_size(file);
        if(file_size == 0) {
            TAVI_LOG_W(TAG, "File is empty: \"%s\".", path);
        } else if(file_size > SETTING_PROVIDER_MAX_FILE_SIZE) {
            TAVI_LOG_W(TAG, "File is too big: \"%s\", %llu bytes.", path, (unsigned long long)file_size);
        } else {
            // file_size was checked against SETTING_PROVIDER_MAX_FILE_SIZE, so the size_t casts
            // are exact; the text is parsed by length.
            text = static_cast<char*>(tavi_malloc((size_t)file_size + 1));
            if(storage_file_read(file, text, (size_t)file_size) != file_size) {
                TAVI_LOG_W(TAG, "Failed to read file: \"%s\".", path);
                tavi_free(text);
                text = nullptr;
            } else {
                *size = (size_t)file_size;
            }
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    return text;
}

// Whether the tree has the envelope; logs what is wrong with it.
bool tree_is_valid(const cJSON* root) {
    // A null root fails the object check like any non-object.
    if(!cJSON_IsObject(root)) {
        TAVI_LOG_W(TAG, "Missing or invalid JSON root object.");
        return false;
    }
    // The version must be a whole number from 0 to INT32_MAX, so the uint32_t cast in
    // apply_migrations is exact; 2.5 and -1 are refused.
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
    // A version must be a whole number to be compared with the provider's.
    if(!cJSON_IsNumber(version) || version->valuedouble != std::trunc(version->valuedouble) ||
       version->valuedouble < 0 || version->valuedouble > INT32_MAX) {
        TAVI_LOG_W(TAG, "Missing or invalid \"version\" field.");
        return false;
    }
    if(!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root, "values"))) {
        TAVI_LOG_W(TAG, "Missing or invalid \"values\" field.");
        return false;
    }
    return true;
}

// The first table entry for the target; the table may be in any order.
const SettingProviderMigration* find_migration(SettingProvider* provider, uint32_t target_version) {
    for(size_t i = 0; i < provider->migrations_count; i++) {
        if(provider->migrations[i].target_version == target_version) return &provider->migrations[i];
    }
    return nullptr;
}

// Steps one version at a time, each needing an entry whose target is from + 1. For stored 1 and
// current 3, targets 2 then 3 run; a gap fails the whole run. A stored version newer than current
// fails with no step run.
MigrationResult apply_migrations(SettingProvider* provider) {
    const auto stored = (uint32_t)provider->json_version->valuedouble;
    const uint32_t current = provider->settings_version;
    if(stored == current) {
        TAVI_LOG_T(TAG, "Version is up to date: v.%d...", (int)current);
        return MigrationResultSkipped;
    }
    if(stored > current) {
        TAVI_LOG_W(TAG, "Stored version: v%d is newer than supported: v.%d.", (int)stored, (int)current);
        return MigrationResultFailure;
    }
    for(uint32_t from = stored; from < current; from++) {
        const SettingProviderMigration* migration = find_migration(provider, from + 1);
        if(!migration || !migration->migrate_callback) {
            TAVI_LOG_W(TAG, "Missing migration from: v.%d to: v.%d.", (int)from, (int)(from + 1));
            return MigrationResultFailure;
        }
        TAVI_LOG_D(TAG, "Migrating from: v.%d to: v.%d...", (int)from, (int)(from + 1));
        // Inside the callback, load reads the held tree, while save and reset replace it without
        // writing.
        provider->in_migration = true;
        const bool ok = migration->migrate_callback(provider);
        provider->in_migration = false;
        // The callback must report success and leave a tree held.
        if(!ok || !provider->json_root) {
            TAVI_LOG_W(TAG, "Migration from: v.%d to: v.%d failed.", (int)from, (int)(from + 1));
            return MigrationResultFailure;
        }
    }
    // Replacing "version" frees the old item that json_version pointed to, so hold_tree re-reads
    // the pointers.
    cJSON_ReplaceItemInObjectCaseSensitive(provider->json_root, "version", cJSON_CreateNumber(current));
    hold_tree(provider, provider->json_root);
    return MigrationResultOk;
}

// Writes the held tree as the file's whole content and drops the tree.
bool write_tree(SettingProvider* provider) {
    // The tree is dropped whether or not the write succeeds. The stage reported by safe_file_write
    // picks the log line.
    const char* path = tavi_string_get_cstr(provider->path);
    char* text = cJSON_Print(provider->json_root);
    tavi_check(text);
    SafeFileStage stage;
    safe_file_write(provider->storage, path, text, std::strlen(text), &stage);
    tavi_free(text);
    hold_tree(provider, nullptr);
    switch(stage) {
    case SafeFileStageNone:
        return true;
    case SafeFileStageOpen:
        TAVI_LOG_W(TAG, "Failed to open file for write: \"%s\".", path);
        return false;
    case SafeFileStageWrite:
        TAVI_LOG_W(TAG, "Failed to write file: \"%s\".", path);
        return false;
    default:
        TAVI_LOG_W(TAG, "Failed to replace file: \"%s\".", path);
        return false;
    }
}

} // namespace

extern "C" {

// A settings_version of 0 is refused, so a file stored at version 0 needs a migration with target
// 1.
SettingProvider* setting_provider_alloc(
    const char* file_path,
    uint32_t settings_version,
    const SettingProviderMigration* migrations,
    size_t migrations_count) {
    tavi_check(file_path);
    tavi_check(settings_version >= 1);
    tavi_check(migrations || migrations_count == 0);
    json_hooks_init();
    auto* provider = static_cast<SettingProvider*>(tavi_malloc(sizeof(SettingProvider)));
    provider->storage = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    provider->path = tavi_string_alloc_set_str(file_path);
    // The path is resolved in place before any file is opened.
    storage_common_resolve_path_and_ensure_app_directory(provider->storage, provider->path);
    provider->migrations = migrations;
    provider->migrations_count = migrations_count;
    provider->settings_version = settings_version;
    provider->json_root = nullptr;
    provider->json_version = nullptr;
    provider->json_values = nullptr;
    provider->in_migration = false;
    return provider;
}

// Frees any tree still held.
void setting_provider_free(SettingProvider* provider) {
    tavi_check(provider);
    hold_tree(provider, nullptr);
    tavi_record_close(RECORD_STORAGE);
    tavi_string_free(provider->path);
    tavi_free(provider);
}

const char* setting_provider_get_path(SettingProvider* provider) {
    tavi_check(provider);
    return tavi_string_get_cstr(provider->path);
}

// Outside a migration no tree is held. The file is read, repaired or migrated, then loaded into
// record, and rewritten only when something changed.
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* record) {
    tavi_check(provider && root && record);
    if(provider->json_root) {
        // Inside a migration step: the held tree is the source, nothing is written.
        setting_provider_setting_load(root, provider->json_values, record);
        return true;
    }

    size_t size = 0;
    char* text = read_file(provider, &size);
    cJSON* tree = text ? cJSON_ParseWithLength(text, size) : nullptr;
    tavi_free(text);

    bool write = false;
    // A missing file and text that fails to parse, which gives a null tree, are both replaced by a
    // fresh envelope that gets written.
    if(!text || !tree_is_valid(tree)) {
        cJSON_Delete(tree);
        tree = fresh_tree(provider->settings_version);
        write = true;
    }
    hold_tree(provider, tree);

    // Skipped writes nothing and Ok writes the migrated tree. A failure (newer file, missing step
    // or failed callback) discards the stored values for a fresh envelope.
    switch(apply_migrations(provider)) {
    case MigrationResultSkipped:
        break;
    case MigrationResultOk:
        write = true;
        break;
    default:
        hold_tree(provider, fresh_tree(provider->settings_version));
        write = true;
        break;
    }

    // Any load result other than SettingLoadResultOk causes the held tree to be written back.
    if(setting_provider_setting_load(root, provider->json_values, record) != SettingLoadResultOk) write = true;
    // Nothing changed: the tree is dropped unwritten, and the next load reads the file again.
    if(!write) {
        hold_tree(provider, nullptr);
        return true;
    }
    return write_tree(provider);
}

// The saved tree is built from record alone, with nothing merged from the file. When building
// fails, neither the held tree nor the file changes.
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* record) {
    tavi_check(provider && root && record);
    cJSON* tree = fresh_tree(provider->settings_version);
    if(!setting_provider_setting_save(root, cJSON_GetObjectItemCaseSensitive(tree, "values"), record)) {
        cJSON_Delete(tree);
        return false;
    }
    hold_tree(provider, tree);
    // During a migration the new tree stays held as that step's result; load writes it after all
    // steps succeed.
    if(provider->in_migration) return true;
    return write_tree(provider);
}

// The values are reset into a fresh envelope, which is written, or during a migration left held
// like save's tree.
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* record) {
    tavi_check(provider && root);
    cJSON* tree = fresh_tree(provider->settings_version);
    setting_provider_setting_reset(root, cJSON_GetObjectItemCaseSensitive(tree, "values"), record);
    hold_tree(provider, tree);
    if(provider->in_migration) return true;
    return write_tree(provider);
}

} // extern "C"
