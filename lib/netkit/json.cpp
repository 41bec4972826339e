// JSON paths over cJSON, with the size and depth of untrusted documents bounded before cJSON sees them.
#include "json.h"

#include <math.h>
#include <string.h>

#include <cjson/cJSON.h>
#include <tavi/core/memmgr.h>

namespace {

void* json_malloc(size_t size) {
    // The firmware heap refuses a zero size.
    return tavi_malloc(size ? size : 1);
}

void json_free(void* pointer) {
    // Null is skipped before calling tavi_free.
    if(pointer) tavi_free(pointer);
}

void hooks_init() {
    // The same hooks as every other cJSON user of the firmware; a function-local static runs once.
    static const bool installed = [] {
        cJSON_Hooks hooks = {json_malloc, json_free};
        cJSON_InitHooks(&hooks);
        return true;
    }();
    (void)installed;
}

// Brackets outside strings, counted without parsing: cJSON recurses once per level.
bool depth_within(const char* json, size_t len, int limit) {
    int depth = 0;
    bool in_string = false;
    for(size_t i = 0; i < len; i++) {
        const char c = json[i];
        if(in_string) {
            if(c == '\\') {
                i++;
            } else if(c == '"') {
                in_string = false;
            }
        } else if(c == '"') {
            in_string = true;
        } else if(c == '[' || c == '{') {
            if(++depth > limit) return false;
        } else if(c == ']' || c == '}') {
            depth--;
        }
    }
    return true;
}

// One step of a path: a member name or an index. Returns the rest of the path, or null when malformed.
const char* path_step(const char* p, const cJSON** node) {
    if(*p == '.') {
        p++;
        const char* start = p;
        while(*p && *p != '.' && *p != '[') p++;
        // An empty name, as in "$..a", makes the path malformed.
        if(p == start) return nullptr;
        const cJSON* found = nullptr;
        if(*node && cJSON_IsObject(*node)) {
            for(const cJSON* child = (*node)->child; child; child = child->next) {
                if(child->string && strlen(child->string) == static_cast<size_t>(p - start) &&
                   memcmp(child->string, start, static_cast<size_t>(p - start)) == 0) {
                    found = child;
                    break;
                }
            }
        }
        *node = found;
        return p;
    }
    if(*p == '[') {
        p++;
        if(*p < '0' || *p > '9') return nullptr;
        size_t index = 0;
        while(*p >= '0' && *p <= '9') {
            // Checked before multiplying, so the index cannot wrap; an index past 100000000 makes
            // the path malformed.
            if(index > 100000000) return nullptr;
            index = index * 10 + static_cast<size_t>(*p - '0');
            p++;
        }
        if(*p != ']') return nullptr;
        p++;
        const cJSON* found = nullptr;
        if(*node && cJSON_IsArray(*node)) {
            found = (*node)->child;
            for(size_t i = 0; found && i < index; i++) found = found->next;
        }
        *node = found;
        return p;
    }
    return nullptr;
}

// The path must start with '$', and "$" alone gives the document itself. Any step that finds
// nothing gives MgJsonNotFound once the whole path has parsed.
MgJsonStatus find(const cJSON* doc, const char* path, const cJSON** out) {
    *out = nullptr;
    if(!path || path[0] != '$') return MgJsonBadPath;
    const char* p = path + 1;
    const cJSON* node = doc;
    while(*p) {
        p = path_step(p, &node);
        if(!p) return MgJsonBadPath;
    }
    if(!node) return MgJsonNotFound;
    *out = node;
    return MgJsonOk;
}

// Parses, runs body over the document, frees it.
template <typename Body>
MgJsonStatus with_doc(const char* json, size_t len, Body&& body) {
    cJSON* doc = mg_json_parse(json, len);
    if(!doc) return MgJsonInvalid;
    const MgJsonStatus s = body(doc);
    cJSON_Delete(doc);
    return s;
}

MgJsonStatus set_empty(char* out, size_t cap, MgJsonStatus s) {
    if(cap > 0) out[0] = 0;
    return s;
}

} // namespace

extern "C" {

const char* mg_json_status_text(MgJsonStatus status) {
    switch(status) {
    case MgJsonOk: return "ok";
    case MgJsonInvalid: return "invalid JSON document";
    case MgJsonBadPath: return "bad JSON path";
    case MgJsonNotFound: return "not found";
    case MgJsonWrongType: return "wrong type";
    case MgJsonTooLong: return "value too long";
    case MgJsonOutOfRange: return "number out of range";
    }
    return "unknown";
}

// Size and bracket depth are checked before cJSON sees the text. After the value, only white space
// or NUL bytes may follow. The caller frees the result with mg_json_free.
cJSON* mg_json_parse(const char* json, size_t len) {
    if(!json || len == 0 || len > MG_JSON_MAX_SIZE || !depth_within(json, len, MG_JSON_MAX_DEPTH)) return nullptr;
    hooks_init();
    const char* end = nullptr;
    cJSON* doc = cJSON_ParseWithLengthOpts(json, len, &end, false);
    if(!doc) return nullptr;
    // Only white space may follow the value.
    for(const char* p = end; p < json + len; p++) {
        if(*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\0') {
            cJSON_Delete(doc);
            return nullptr;
        }
    }
    return doc;
}

void mg_json_free(cJSON* doc) {
    cJSON_Delete(doc);
}

// Returns null for a bad path and for a missing node alike; callers that need to tell them apart
// use the typed getters.
const cJSON* mg_json_find(const cJSON* doc, const char* path) {
    const cJSON* node = nullptr;
    find(doc, path, &node);
    return node;
}

MgJsonStatus mg_json_node_num(const cJSON* doc, const char* path, double* out) {
    const cJSON* node = nullptr;
    const MgJsonStatus s = find(doc, path, &node);
    if(s != MgJsonOk) return s;
    if(!cJSON_IsNumber(node)) return MgJsonWrongType;
    *out = node->valuedouble;
    return MgJsonOk;
}

MgJsonStatus mg_json_node_long(const cJSON* doc, const char* path, int64_t* out) {
    double value = 0;
    const MgJsonStatus s = mg_json_node_num(doc, path, &value);
    if(s != MgJsonOk) return s;
    // 2^63 is the first double past int64_t.
    if(!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || value != floor(value)) {
        return MgJsonOutOfRange;
    }
    *out = static_cast<int64_t>(value);
    return MgJsonOk;
}

MgJsonStatus mg_json_node_bool(const cJSON* doc, const char* path, bool* out) {
    const cJSON* node = nullptr;
    const MgJsonStatus s = find(doc, path, &node);
    if(s != MgJsonOk) return s;
    if(!cJSON_IsBool(node)) return MgJsonWrongType;
    *out = cJSON_IsTrue(node);
    return MgJsonOk;
}

// cap must hold the string and its NUL. On every failure out becomes empty, and out_len is set
// only on success.
MgJsonStatus mg_json_node_str(const cJSON* doc, const char* path, char* out, size_t cap, size_t* out_len) {
    const cJSON* node = nullptr;
    MgJsonStatus s = find(doc, path, &node);
    if(s != MgJsonOk) return set_empty(out, cap, s);
    if(!cJSON_IsString(node) || !node->valuestring) return set_empty(out, cap, MgJsonWrongType);
    const size_t n = strlen(node->valuestring);
    if(n + 1 > cap) return set_empty(out, cap, MgJsonTooLong);
    memcpy(out, node->valuestring, n + 1);
    if(out_len) *out_len = n;
    return MgJsonOk;
}

MgJsonStatus mg_json_get_num(const char* json, size_t len, const char* path, double* out) {
    return with_doc(json, len, [&](const cJSON* doc) { return mg_json_node_num(doc, path, out); });
}

MgJsonStatus mg_json_get_long(const char* json, size_t len, const char* path, int64_t* out) {
    return with_doc(json, len, [&](const cJSON* doc) { return mg_json_node_long(doc, path, out); });
}

MgJsonStatus mg_json_get_bool(const char* json, size_t len, const char* path, bool* out) {
    return with_doc(json, len, [&](const cJSON* doc) { return mg_json_node_bool(doc, path, out); });
}

MgJsonStatus mg_json_get_str(const char* json, size_t len, const char* path, char* out, size_t cap, size_t* out_len) {
    const MgJsonStatus s =
        with_doc(json, len, [&](const cJSON* doc) { return mg_json_node_str(doc, path, out, cap, out_len); });
    // A parse failure never reached the body, so out is emptied here instead.
    return s == MgJsonInvalid ? set_empty(out, cap, s) : s;
}

MgJsonStatus mg_json_get_obj(const char* json, size_t len, const char* path, char* out, size_t cap, size_t* out_len) {
    // The node is printed unformatted, straight into out.
    const MgJsonStatus s = with_doc(json, len, [&](const cJSON* doc) {
        const cJSON* node = nullptr;
        const MgJsonStatus found = find(doc, path, &node);
        if(found != MgJsonOk) return set_empty(out, cap, found);
        // cJSON wants 5 bytes of slack for its own bookkeeping; a bounded print either fits or fails.
        if(cap < 6 || cap > 0x7FFFFFFF) return set_empty(out, cap, MgJsonTooLong);
        if(!cJSON_PrintPreallocated(const_cast<cJSON*>(node), out, static_cast<int>(cap - 5), false)) {
            return set_empty(out, cap, MgJsonTooLong);
        }
        if(out_len) *out_len = strlen(out);
        return MgJsonOk;
    });
    return s == MgJsonInvalid ? set_empty(out, cap, s) : s;
}

// Returns the escaped length, without the NUL. Output stops before the first escape that does not
// fit whole, so a sequence is never split and out always ends in NUL when cap > 0. For example,
// 'a', '"', 'b' with cap 3: 'a' fits, '\"' needs 1 + 2 = 3 > 2, so out is "a" and 4 is returned. A
// result of cap or more means the output was cut short.
size_t mg_json_escape(const char* text, size_t len, char* out, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    size_t need = 0;
    size_t written = 0;
    for(size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[7];
        size_t n = 0;
        switch(c) {
        case '"': esc[0] = '\\'; esc[1] = '"'; n = 2; break;
        case '\\': esc[0] = '\\'; esc[1] = '\\'; n = 2; break;
        case '\n': esc[0] = '\\'; esc[1] = 'n'; n = 2; break;
        case '\r': esc[0] = '\\'; esc[1] = 'r'; n = 2; break;
        case '\t': esc[0] = '\\'; esc[1] = 't'; n = 2; break;
        case '\b': esc[0] = '\\'; esc[1] = 'b'; n = 2; break;
        case '\f': esc[0] = '\\'; esc[1] = 'f'; n = 2; break;
        default:
            if(c < 0x20 || c == 0x7F) {
                memcpy(esc, "\\u00", 4);
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                n = 6;
            } else {
                esc[0] = static_cast<char>(c);
                n = 1;
            }
        }
        // Once something did not fit, nothing after it is written either.
        if(written == need && cap > 0 && written + n <= cap - 1) {
            memcpy(out + written, esc, n);
            written += n;
        }
        need += n;
    }
    if(cap > 0) out[written] = 0;
    return need;
}

} // extern "C"
