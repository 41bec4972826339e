// The key store's text form, for the store itself and its tests.
#pragma once

#include "json_config.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the content of a file as json_config_open does after reading it.
JsonConfigOpenResult json_config_load_text(JsonConfig* config, const char* text, size_t size);
// The pretty-printed object, on the firmware heap (tavi_free).
char* json_config_print(JsonConfig* config);
bool json_config_is_write_pending(JsonConfig* config);

#ifdef __cplusplus
}
#endif
