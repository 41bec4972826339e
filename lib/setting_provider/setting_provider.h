// Typed, versioned settings files: {"version": n, "values": {...}} written and
// read through setting descriptors, healed with defaults, upgraded by migrations.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "types/setting_provider_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SettingProvider SettingProvider;

typedef enum {
    MigrationResultOk = 0, // upgraded
    MigrationResultSkipped = 1, // already current
    MigrationResultFailure = 2,
} MigrationResult;

// Upgrades the held tree by one version: loads it with the old descriptors
// (setting_provider_load) and saves it with the new ones (setting_provider_save).
typedef bool (*SettingProviderMigrationCallback)(SettingProvider* provider);

typedef struct {
    uint32_t target_version;
    SettingProviderMigrationCallback migrate_callback;
} SettingProviderMigration;

// A settings file larger than this counts as broken and is rebuilt from defaults.
#define SETTING_PROVIDER_MAX_FILE_SIZE (64u * 1024u)

// Binds the path once: "/data" resolves here, with the calling thread's appid,
// and the application's directory is created. Loads and saves made later from
// any thread use that file.
SettingProvider* setting_provider_alloc(
    const char* file_path,
    uint32_t settings_version,
    const SettingProviderMigration* migrations,
    size_t migrations_count);
void setting_provider_free(SettingProvider* provider);

// The resolved path of the provider's file.
const char* setting_provider_get_path(SettingProvider* provider);

// Fills record from the file, defaulting what is missing or invalid and writing
// the healed file back. False only when the healed file could not be written.
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* record);
// Writes the whole record as the file's content. An invalid value fails the save
// and leaves the file as it was; so does a failed write.
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* record);
// Writes the defaults to the file and, when record is not null, into record.
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* record);

#ifdef __cplusplus
}
#endif
