// Key/value property printer.
#include "property.h"

#include <tavi/core/check.h>

#include <cinttypes>
#include <cstdarg>

extern "C" {

// last starts false; callers set ctx->last themselves before the final property.
void property_value_context_init(PropertyValueContext* ctx, PropertyValueCallback out, char sep, void* context) {
    tavi_check(ctx && out);
    ctx->key = tavi_string_alloc();
    ctx->value = tavi_string_alloc();
    ctx->out = out;
    ctx->sep = sep;
    ctx->last = false;
    ctx->context = context;
}

void property_value_context_deinit(PropertyValueContext* ctx) {
    tavi_check(ctx);
    tavi_string_free(ctx->key);
    tavi_string_free(ctx->value);
    // Nulled so that property_value_out's check rejects a context used after deinit.
    ctx->key = nullptr;
    ctx->value = nullptr;
}

// Example: nparts 2 with "wifi" and "ssid", sep '.', format "%s" and argument "home" calls out
// with key "wifi.ssid" and value "home".
void property_value_out(PropertyValueContext* ctx, const char* format, unsigned int nparts, ...) {
    tavi_check(ctx && ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, nparts);
    tavi_string_reset(ctx->key);
    for(unsigned int i = 0; i < nparts; i++) {
        // Each part is read as const char*, and a null part adds nothing but its separator.
        const char* part = va_arg(args, const char*);
        if(i > 0) tavi_string_push_back(ctx->key, ctx->sep);
        tavi_string_cat_str(ctx->key, part ? part : "");
    }
    if(format) {
        // args has already moved past the key parts, so the format uses only the arguments after
        // them.
        tavi_string_vprintf(ctx->value, format, args);
    } else {
        // With a null format exactly one more argument is read as text, and a null one gives "".
        const char* value = va_arg(args, const char*);
        tavi_string_set_str(ctx->value, value ? value : "");
    }
    va_end(args);
    ctx->out(tavi_string_get_cstr(ctx->key), tavi_string_get_cstr(ctx->value), ctx->last, ctx->context);
}

void property_out_str(PropertyValueContext* ctx, const char* key, const char* value) {
    property_value_out(ctx, nullptr, 1, key, value);
}

void property_out_int(PropertyValueContext* ctx, const char* key, int32_t value) {
    property_value_out(ctx, "%" PRId32, 1, key, value);
}

void property_out_long(PropertyValueContext* ctx, const char* key, int64_t value) {
    // Not PRId64: a C library whose <stdint.h> is the compiler's own leaves its 64-bit formats out.
    property_value_out(ctx, "%lld", 1, key, (long long)value);
}

void property_out_bool(PropertyValueContext* ctx, const char* key, bool value) {
    property_value_out(ctx, nullptr, 1, key, value ? "true" : "false");
}

void property_out_hex(PropertyValueContext* ctx, const char* key, uint32_t value) {
    // For example, 255 is printed as "0x000000FF".
    property_value_out(ctx, "0x%08" PRIX32, 1, key, value);
}

} // extern "C"
