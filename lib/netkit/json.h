// JSON getters over cJSON: a value of a document by a path such as "$.a.b[2]", into bounded outputs, and JSON
// string escaping.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cJSON cJSON;

// Documents larger than this, or nested deeper, are refused before parsing.
#define MG_JSON_MAX_SIZE (256u * 1024u)
#define MG_JSON_MAX_DEPTH 32

typedef enum {
    MgJsonOk = 0,
    MgJsonInvalid,   // not a JSON document, too large or too deeply nested
    MgJsonBadPath,   // the path is not "$" followed by ".name" and "[index]" steps
    MgJsonNotFound,  // nothing at the path
    MgJsonWrongType, // something of another type at the path
    MgJsonTooLong,   // the value does not fit the output (which then holds an empty text)
    MgJsonOutOfRange,// a number that is not an integer of the wanted range
} MgJsonStatus;

const char* mg_json_status_text(MgJsonStatus status);

// Parses a document (len bytes, need not be zero-terminated) within the bounds above; null when refused.
// Free with mg_json_free.
cJSON* mg_json_parse(const char* json, size_t len);
void mg_json_free(cJSON* doc);

// The node at path in a parsed document, or null (also for a bad path).
const cJSON* mg_json_find(const cJSON* doc, const char* path);

// Getters over the text of a document; each parses it once.
MgJsonStatus mg_json_get_num(const char* json, size_t len, const char* path, double* out);
// An integral number within int64_t.
MgJsonStatus mg_json_get_long(const char* json, size_t len, const char* path, int64_t* out);
MgJsonStatus mg_json_get_bool(const char* json, size_t len, const char* path, bool* out);
// A string, unescaped and zero-terminated, into out (cap bytes with the terminator); *out_len (may be null)
// its length. A string holding U+0000 counts as too long for a C text.
MgJsonStatus mg_json_get_str(const char* json, size_t len, const char* path, char* out, size_t cap, size_t* out_len);
// An object or array (or any value) printed compactly into out, zero-terminated.
MgJsonStatus mg_json_get_obj(const char* json, size_t len, const char* path, char* out, size_t cap, size_t* out_len);

// The same over a parsed document.
MgJsonStatus mg_json_node_num(const cJSON* doc, const char* path, double* out);
MgJsonStatus mg_json_node_long(const cJSON* doc, const char* path, int64_t* out);
MgJsonStatus mg_json_node_bool(const cJSON* doc, const char* path, bool* out);
MgJsonStatus mg_json_node_str(const cJSON* doc, const char* path, char* out, size_t cap, size_t* out_len);

// Writes text (len bytes) as the inside of a JSON string: quote, backslash and control characters escaped.
// Returns the length the whole escaped text needs (as snprintf does); out gets as much as fits in cap - 1
// bytes, never a partial escape, and is zero-terminated when cap > 0.
size_t mg_json_escape(const char* text, size_t len, char* out, size_t cap);

#ifdef __cplusplus
}
#endif
