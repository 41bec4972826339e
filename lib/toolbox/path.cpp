// Path text helpers.
#include "path.h"

#include <tavi/core/check.h>

#include <cstring>

extern "C" {

// Example: " /ext/a//\n" becomes "/ext/a", and "///" becomes "/".
void path_cleanup(TaviString* path) {
    tavi_check(path);
    tavi_string_trim(path, " \t\r\n");
    while(tavi_string_size(path) > 1 && tavi_string_end_with_str(path, "/")) {
        tavi_string_left(path, tavi_string_size(path) - 1);
    }
}

void path_extract_filename(const TaviString* path, TaviString* out, bool trim_ext) {
    tavi_check(path && out);
    const char* text = tavi_string_get_cstr(path);
    // Only the part after the last "/" is searched, so a dot in a directory name never counts:
    // "/a.d/file" trimmed stays "file".
    const char* slash = std::strrchr(text, '/');
    const char* name = slash ? slash + 1 : text;
    size_t length = std::strlen(name);
    if(trim_ext) {
        // The last dot wins, so "a.tar.gz" trims to "a.tar".
        const char* dot = std::strrchr(name, '.');
        // A leading dot starts a hidden name, not an extension.
        if(dot && dot != name) length = (size_t)(dot - name);
    }
    tavi_string_set_strn(out, name, length);
}

// Copies path into a TaviString because path_extract_filename takes one, and frees the copy before
// returning.
void path_extract_filename_no_ext(const char* path, TaviString* out) {
    tavi_check(path && out);
    TaviString* copy = tavi_string_alloc_set_str(path);
    path_extract_filename(copy, out, true);
    tavi_string_free(copy);
}

void path_extract_extension(const TaviString* path, TaviString* out) {
    tavi_check(path && out);
    const char* text = tavi_string_get_cstr(path);
    const char* slash = std::strrchr(text, '/');
    const char* name = slash ? slash + 1 : text;
    const char* dot = std::strrchr(name, '.');
    // ".bashrc" and "file" give "", while "a.tar.gz" gives ".gz".
    tavi_string_set_str(out, dot && dot != name ? dot : "");
}

void path_extract_dirname(const char* path, TaviString* out) {
    tavi_check(path && out);
    const char* slash = std::strrchr(path, '/');
    if(!slash) {
        tavi_string_reset(out);
    } else if(slash == path) {
        tavi_string_set_str(out, "/");
    } else {
        tavi_string_set_strn(out, path, (size_t)(slash - path));
    }
}

void path_append(TaviString* path, const char* suffix) {
    tavi_check(path && suffix);
    while(*suffix == '/') suffix++;
    if(*suffix == '\0') return;
    // A lone "/" is kept and already ends in "/", so "/" and "x" give "/x".
    while(tavi_string_size(path) > 1 && tavi_string_end_with_str(path, "/")) {
        tavi_string_left(path, tavi_string_size(path) - 1);
    }
    // An empty path gets no separator, so the result is the suffix alone, with no leading "/".
    if(!tavi_string_empty(path) && !tavi_string_end_with_str(path, "/")) {
        tavi_string_push_back(path, '/');
    }
    tavi_string_cat_str(path, suffix);
}

void path_concat(const char* path, const char* suffix, TaviString* out) {
    tavi_check(path && suffix && out);
    tavi_string_set_str(out, path);
    path_append(out, suffix);
}

} // extern "C"
