// A flat JSON object in one file.
#include "json_config_i.h"
#include "json_hooks.h"
#include "path_i.h"
#include "safe_file.h"

#include <cjson/cJSON.h>
#include <storage.h>
#include <tavi/core/check.h>
#include <tavi/core/log.h>
#include <tavi/core/memmgr.h>
#include <tavi/core/record.h>

#include <cstring>

// Log tag for this file's warnings.
#define TAG "JsonConfig"

// In-memory copy of one config file; keys live in root until json_config_free writes them out.
struct JsonConfig {
    TaviString* path;
    cJSON* root;
    // Set by every change to root and by a new empty object, and cleared when a JSON object is
    // loaded.
    bool write_pending;
    bool opened; // the file was read (or created), so it may be written
    // Taken from the record system at the first json_config_open and given back in
    // json_config_free.
    Storage* storage;
};

namespace {

// An existing key keeps its place in the object and gets the new item, and a new key is appended.
// Matching is case-sensitive, so "Mode" and "mode" are two keys.
void replace_item(JsonConfig* config, const char* key, cJSON* item) {
    if(cJSON_GetObjectItemCaseSensitive(config->root, key)) {
        cJSON_ReplaceItemInObjectCaseSensitive(config->root, key, item);
    } else {
        cJSON_AddItemToObject(config->root, key, item);
    }
    config->write_pending = true;
}

// Fills config from its file. The result stays JsonConfigOpenError unless the whole file was read.
// opened is set only then, so a later write can happen only to a file that was read in full.
JsonConfigOpenResult read_file(JsonConfig* config) {
    File* file = storage_file_alloc(config->storage);
    JsonConfigOpenResult result = JsonConfigOpenError;
    const char* path = tavi_string_get_cstr(config->path);
    // FSOM_OPEN_ALWAYS creates a missing file, which then has size 0 and loads as a new object.
    if(storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        const uint64_t size = storage_file_size(file);
        if(size > JSON_CONFIG_MAX_FILE_SIZE) {
            TAVI_LOG_W(TAG, "File is too big: \"%s\".", path);
        } else {
            // The text is parsed with its length, so no terminator is written into it.
            auto* text = static_cast<char*>(tavi_malloc((size_t)size + 1));
            // A short read counts as an error, not as a smaller file.
            if(storage_file_read(file, text, (size_t)size) == size) {
                config->opened = true;
                result = json_config_load_text(config, text, (size_t)size);
            }
            tavi_free(text);
        }
    }
    // Reached on every path, so the handle is closed and freed whether or not the open and read
    // worked.
    if(storage_file_is_open(file)) storage_file_close(file);
    storage_file_free(file);
    return result;
}

} // namespace

extern "C" {

// The cJSON hooks are installed first, so the root made here and all later cJSON text come from
// the firmware heap and can go to tavi_free. storage stays null until json_config_open.
JsonConfig* json_config_alloc(void) {
    json_hooks_init();
    auto* config = static_cast<JsonConfig*>(tavi_malloc(sizeof(JsonConfig)));
    config->path = tavi_string_alloc();
    config->root = cJSON_CreateObject();
    config->write_pending = false;
    config->opened = false;
    config->storage = nullptr;
    return config;
}

JsonConfigOpenResult json_config_load_text(JsonConfig* config, const char* text, size_t size) {
    tavi_check(config && (text || size == 0));
    // Empty text is not parsed and is treated like text that holds no object.
    cJSON* parsed = size ? cJSON_ParseWithLength(text, size) : nullptr;
    // The old object goes in both branches, so a failed parse also drops keys read before.
    cJSON_Delete(config->root);
    if(cJSON_IsObject(parsed)) {
        config->root = parsed;
        config->write_pending = false;
        return JsonConfigOpenOk;
    }
    cJSON_Delete(parsed);
    config->root = cJSON_CreateObject();
    // The empty object must reach the file, so the write is pending from the start.
    config->write_pending = true;
    return JsonConfigOpenNew;
}

JsonConfigOpenResult json_config_open(JsonConfig* config, const char* path) {
    tavi_check(config && path);
    // Kept across repeated opens of one config, so only one record is held.
    if(!config->storage) config->storage = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    tavi_string_set_str(config->path, path);
    // Alias paths are rewritten in config->path itself, and the later write uses the resolved
    // path.
    if(toolbox::path_is_alias(path)) {
        storage_common_resolve_path_and_ensure_app_directory(config->storage, config->path);
    }
    // Cleared before reading, so a failed reopen also blocks writing keys from an earlier file.
    config->opened = false;
    return read_file(config);
}

char* json_config_print(JsonConfig* config) {
    tavi_check(config);
    return cJSON_Print(config->root);
}

bool json_config_is_write_pending(JsonConfig* config) {
    tavi_check(config);
    return config->write_pending;
}

bool json_config_read_int(JsonConfig* config, const char* key, int32_t* out, const int32_t* default_value) {
    tavi_check(config && key && out);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    // Numbers outside the int32_t range count as missing, so 3000000000 gives the default. A value
    // in range is truncated toward zero, so 2.7 reads as 2.
    if(cJSON_IsNumber(item) && item->valuedouble >= INT32_MIN && item->valuedouble <= INT32_MAX) {
        *out = (int32_t)item->valuedouble;
        return true;
    }
    if(!default_value) return false;
    // Replaces a value of the wrong type under the same key.
    json_config_write_int(config, key, *default_value);
    *out = *default_value;
    return true;
}

bool json_config_read_number(JsonConfig* config, const char* key, double* out, const double* default_value) {
    tavi_check(config && key && out);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    // Any JSON number passes, whole or fractional.
    if(cJSON_IsNumber(item)) {
        *out = item->valuedouble;
        return true;
    }
    if(!default_value) return false;
    json_config_write_number(config, key, *default_value);
    *out = *default_value;
    return true;
}

bool json_config_read_bool(JsonConfig* config, const char* key, bool* out, const bool* default_value) {
    tavi_check(config && key && out);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    if(cJSON_IsBool(item)) {
        *out = cJSON_IsTrue(item);
        return true;
    }
    if(!default_value) return false;
    json_config_write_bool(config, key, *default_value);
    *out = *default_value;
    return true;
}

bool json_config_read_str(JsonConfig* config, const char* key, TaviString* out, const char* default_value) {
    tavi_check(config && key && out);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(config->root, key);
    if(cJSON_IsString(item)) {
        tavi_string_set_str(out, item->valuestring);
        return true;
    }
    if(!default_value) return false;
    json_config_write_str(config, key, default_value);
    tavi_string_set_str(out, default_value);
    return true;
}

void json_config_write_int(JsonConfig* config, const char* key, int32_t value) {
    tavi_check(config && key);
    // The int32_t becomes a cJSON double, which holds every int32_t exactly.
    replace_item(config, key, cJSON_CreateNumber(value));
}

void json_config_write_number(JsonConfig* config, const char* key, double value) {
    tavi_check(config && key);
    replace_item(config, key, cJSON_CreateNumber(value));
}

void json_config_write_bool(JsonConfig* config, const char* key, bool value) {
    tavi_check(config && key);
    replace_item(config, key, cJSON_CreateBool(value));
}

void json_config_write_str(JsonConfig* config, const char* key, const char* value) {
    tavi_check(config && key && value);
    replace_item(config, key, cJSON_CreateString(value));
}

JsonConfigOpenResult json_config_free(JsonConfig* config) {
    tavi_check(config);
    JsonConfigOpenResult result = JsonConfigOpenOk;
    // With nothing pending nothing is written, even if the file was never read.
    if(config->write_pending) {
        if(!config->opened) {
            // Changes to a config whose file was not read are dropped without touching the file.
            result = JsonConfigOpenError;
        } else {
            char* text = cJSON_Print(config->root);
            tavi_check(text);
            const char* path = tavi_string_get_cstr(config->path);
            if(safe_file_write(config->storage, path, text, std::strlen(text), nullptr) != FSE_OK) {
                TAVI_LOG_W(TAG, "Failed to write file: \"%s\".", path);
                result = JsonConfigOpenError;
            }
            // The text came from cJSON_Print, which allocates through the hooks on the firmware
            // heap.
            tavi_free(text);
        }
    }
    // Balances the record opened in json_config_open; a config that was never opened holds none.
    if(config->storage) tavi_record_close(RECORD_STORAGE);
    cJSON_Delete(config->root);
    tavi_string_free(config->path);
    tavi_free(config);
    return result;
}

// True only if the file opened, the key gave a value and the final write, if any, succeeded. When
// a stored default fails to write, out is still set but the call returns false.
bool json_config_read_single_number(const char* path, const char* key, double* out, const double* default_value) {
    JsonConfig* config = json_config_alloc();
    bool ok = json_config_open(config, path) != JsonConfigOpenError &&
              json_config_read_number(config, key, out, default_value);
    return json_config_free(config) == JsonConfigOpenOk && ok;
}

bool json_config_write_single_int(const char* path, const char* key, int32_t value) {
    JsonConfig* config = json_config_alloc();
    // JsonConfigOpenNew passes here: a missing, empty or non-object file is replaced by one
    // holding just this key.
    bool ok = json_config_open(config, path) != JsonConfigOpenError;
    if(ok) json_config_write_int(config, key, value);
    return json_config_free(config) == JsonConfigOpenOk && ok;
}

bool json_config_write_single_number(const char* path, const char* key, double value) {
    JsonConfig* config = json_config_alloc();
    bool ok = json_config_open(config, path) != JsonConfigOpenError;
    if(ok) json_config_write_number(config, key, value);
    return json_config_free(config) == JsonConfigOpenOk && ok;
}

bool json_config_write_single_str(const char* path, const char* key, const char* value) {
    JsonConfig* config = json_config_alloc();
    bool ok = json_config_open(config, path) != JsonConfigOpenError;
    if(ok) json_config_write_str(config, key, value);
    return json_config_free(config) == JsonConfigOpenOk && ok;
}

} // extern "C"
