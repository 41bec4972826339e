// Path text helpers and recursive directory creation.
#pragma once

#include <stdbool.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;

// Trims blanks and line ends and removes trailing "/" (a lone "/" stays).
void path_cleanup(TaviString* path);
// The last component without its extension: "/ext/a/b.txt" gives "b".
void path_extract_filename_no_ext(const char* path, TaviString* out);
// The last component, with or without its extension.
void path_extract_filename(const TaviString* path, TaviString* out, bool trim_ext);
// The extension with its dot (".txt"), or "" when the last component has none.
void path_extract_extension(const TaviString* path, TaviString* out);
// Everything before the last "/": "/ext/a/b.txt" gives "/ext/a", "/x" gives "/"
// and a path without "/" gives "".
void path_extract_dirname(const char* path, TaviString* out);
// Appends suffix with exactly one "/" between: "dir/" and "/file" give "dir/file".
void path_append(TaviString* path, const char* suffix);
// out = path joined with suffix as path_append joins them.
void path_concat(const char* path, const char* suffix, TaviString* out);

// Creates path and every missing parent. The volume roots are never created.
bool path_recursive_create_dir(Storage* storage, const char* path);

#ifdef __cplusplus
}
#endif
