// Looking a text up in a table of texts.
#include "value_index.h"

#include <tavi/core/check.h>

#include <cstring>

extern "C" {

// Linear scan that skips null entries. It returns 0 both for a match on the first entry and when
// nothing matches.
size_t value_index_string(const char* value, const char* const values[], size_t values_count) {
    tavi_check(value && values);
    for(size_t i = 0; i < values_count; i++) {
        if(values[i] && std::strcmp(value, values[i]) == 0) return i;
    }
    return 0;
}

// Through that fallback, a missing value gets map[0]; count > 0 is checked so that entry exists.
uint32_t value_index_map_string(const char* const values[], const uint32_t map[], size_t count, const char* value) {
    tavi_check(map && count > 0);
    return map[value_index_string(value, values, count)];
}

} // extern "C"
