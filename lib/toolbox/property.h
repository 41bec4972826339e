// Key/value property printer: keys built from parts, values from a format.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    TaviString* key;
    TaviString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

// Sets up a context; its texts are released with property_value_context_deinit.
void property_value_context_init(PropertyValueContext* ctx, PropertyValueCallback out, char sep, void* context);
void property_value_context_deinit(PropertyValueContext* ctx);

// Key: the nparts texts that follow, joined by ctx->sep. Value: format applied
// to the arguments after the parts, or, with a null format, the next argument
// as text. Calls ctx->out with ctx->last.
void property_value_out(PropertyValueContext* ctx, const char* format, unsigned int nparts, ...);

void property_out_str(PropertyValueContext* ctx, const char* key, const char* value);
void property_out_int(PropertyValueContext* ctx, const char* key, int32_t value);
void property_out_long(PropertyValueContext* ctx, const char* key, int64_t value);
void property_out_bool(PropertyValueContext* ctx, const char* key, bool value);
// "0x" and eight upper-case hexadecimal digits.
void property_out_hex(PropertyValueContext* ctx, const char* key, uint32_t value);

#ifdef __cplusplus
}
#endif
