// The JSON key store: a file on the card read through the storage service, keys of every type read (some with
// defaults, which are then stored), the file written back whole, and read again: what a reader got the first
// time it must get from the file as written.
// Input: the file as it is on the card.
#include <cmath>
#include <cstdlib>
#include <string>

#include "fuzz_core.h"
#include "fuzz_support.h"
#include <toolbox/json_config.h>

namespace {

constexpr char kHostPath[] = "/ext/apps_data/fuzz/config.json";
constexpr char kPath[] = "/data/config.json";

struct Values {
    bool has_int = false, has_number = false, has_bool = false, has_text = false;
    int32_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::string text;
};

// The same keys each time; with defaults the first time, so that missing ones are added.
Values read_keys(JsonConfig* config, bool with_defaults) {
    static const int32_t kInt = 7;
    static const double kNumber = 0.5;
    static const bool kBool = true;
    Values v;
    v.has_int = json_config_read_int(config, "level", &v.integer, with_defaults ? &kInt : nullptr);
    v.has_number = json_config_read_number(config, "ratio", &v.number, with_defaults ? &kNumber : nullptr);
    v.has_bool = json_config_read_bool(config, "enabled", &v.boolean, with_defaults ? &kBool : nullptr);
    TaviString* text = tavi_string_alloc();
    v.has_text = json_config_read_str(config, "name", text, with_defaults ? "device" : nullptr);
    v.text = tavi_string_get_cstr(text);
    tavi_string_free(text);
    // Keys read without a default are left alone when they are missing.
    int32_t unused_int = 0;
    json_config_read_int(config, "version", &unused_int, nullptr);
    TaviString* unused = tavi_string_alloc();
    json_config_read_str(config, "ssid", unused, nullptr);
    tavi_string_free(unused);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zuvofuzz::start_storage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > JSON_CONFIG_MAX_FILE_SIZE + 16) return -1;
    Storage* storage = zuvofuzz::start_storage();
    zuvofuzz::on_firmware_thread(
        [&] {
            storage_simply_mkdir(storage, "/ext/apps_data");
            storage_simply_mkdir(storage, "/ext/apps_data/fuzz");
            if(!storage_simply_write_entire_file(storage, kHostPath, data, size)) std::abort();

            JsonConfig* config = json_config_alloc();
            const JsonConfigOpenResult opened = json_config_open(config, kPath);
            const Values first = read_keys(config, true);
            const JsonConfigOpenResult freed = json_config_free(config);
            if(opened == JsonConfigOpenError) {
                // Too large: nothing was read or written.
                if(size <= JSON_CONFIG_MAX_FILE_SIZE || freed != JsonConfigOpenError) std::abort();
                return;
            }
            if(freed != JsonConfigOpenOk) std::abort();

            config = json_config_alloc();
            if(json_config_open(config, kPath) != JsonConfigOpenOk) std::abort();
            const Values again = read_keys(config, false);
            if(json_config_free(config) != JsonConfigOpenOk) std::abort();

            if(!again.has_int || again.integer != first.integer) std::abort();
            if(!again.has_bool || again.boolean != first.boolean) std::abort();
            if(!again.has_text || again.text != first.text) std::abort();
            if(std::isfinite(first.number) && (!again.has_number || again.number != first.number)) std::abort();
        });
    return 0;
}
