// A flat JSON object in one file, read and written key by key.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigOpenOk = 0, // the file held a JSON object
    JsonConfigOpenNew = 1, // the file was empty, missing or not a JSON object: a new empty object, write pending
    JsonConfigOpenError = 2, // the file could not be opened or read, or is larger than JSON_CONFIG_MAX_FILE_SIZE
} JsonConfigOpenResult;

// Larger files are refused rather than read into memory.
#define JSON_CONFIG_MAX_FILE_SIZE (64u * 1024u)

JsonConfig* json_config_alloc(void);
// Reads the whole file (created when missing). "/data" and "/assets" are bound
// to the calling thread's appid here, also for the write at json_config_free.
// After JsonConfigOpenError reads give their defaults and nothing is written.
JsonConfigOpenResult json_config_open(JsonConfig* config, const char* path);

// A missing key or one of another type: with a default, the default is stored
// (write pending) and returned; without one, the output is left alone and the
// read fails.
bool json_config_read_int(JsonConfig* config, const char* key, int32_t* out, const int32_t* default_value);
bool json_config_read_number(JsonConfig* config, const char* key, double* out, const double* default_value);
bool json_config_read_bool(JsonConfig* config, const char* key, bool* out, const bool* default_value);
bool json_config_read_str(JsonConfig* config, const char* key, TaviString* out, const char* default_value);

// Each write replaces the key and marks the file for writing.
void json_config_write_int(JsonConfig* config, const char* key, int32_t value);
void json_config_write_number(JsonConfig* config, const char* key, double value);
void json_config_write_bool(JsonConfig* config, const char* key, bool value);
void json_config_write_str(JsonConfig* config, const char* key, const char* value);

// Writes the object (pretty-printed, replacing the file in one step) when a
// write is pending, then releases the config: JsonConfigOpenOk, or
// JsonConfigOpenError when the file could not be opened or written.
JsonConfigOpenResult json_config_free(JsonConfig* config);

// Open, one operation, free.
bool json_config_read_single_number(const char* path, const char* key, double* out, const double* default_value);
bool json_config_write_single_int(const char* path, const char* key, int32_t value);
bool json_config_write_single_number(const char* path, const char* key, double value);
bool json_config_write_single_str(const char* path, const char* key, const char* value);

#ifdef __cplusplus
}
#endif
