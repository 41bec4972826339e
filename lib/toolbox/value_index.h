// Looking a text up in a table of texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Index of the first entry equal to value, or 0 when none is.
size_t value_index_string(const char* value, const char* const values[], size_t values_count);
// map[value_index_string(value, values, count)].
uint32_t value_index_map_string(const char* const values[], const uint32_t map[], size_t count, const char* value);

#ifdef __cplusplus
}
#endif
