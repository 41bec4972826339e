// Recursive directory creation.
#include "path.h"

#include <storage.h>
#include <tavi/core/check.h>
#include <tavi/core/log.h>

#include <cstring>

#define TAG "Path"

namespace {

// Paths that are never created here. An empty path counts too, since path_cleanup can leave one.
bool is_volume_root(const char* path) {
    return std::strcmp(path, "/ext") == 0 || std::strcmp(path, "/bkp") == 0 || std::strcmp(path, "/") == 0 ||
           path[0] == '\0';
}

} // namespace

// Works parent-first by recursion: for "/ext/a/b" with only "/ext" present, the call for "/ext/a"
// creates it first, then "/ext/a/b" is made. A failure at any parent stops the levels below it.
extern "C" bool path_recursive_create_dir(Storage* storage, const char* path) {
    tavi_check(storage && path);
    TaviString* dir = tavi_string_alloc_set_str(path);
    path_cleanup(dir);
    bool ok = true;
    if(!storage_dir_exists(storage, tavi_string_get_cstr(dir))) {
        if(is_volume_root(tavi_string_get_cstr(dir))) {
            ok = false;
        } else {
            TaviString* parent = tavi_string_alloc();
            path_extract_dirname(tavi_string_get_cstr(dir), parent);
            // A relative path stops at its first component, which is made without a parent check.
            if(!tavi_string_empty(parent) && !tavi_string_equal_str(parent, "/"))
                ok = path_recursive_create_dir(storage, tavi_string_get_cstr(parent));
            tavi_string_free(parent);
            if(ok) {
                FS_Error error = storage_common_mkdir(storage, tavi_string_get_cstr(dir));
                // FSE_EXIST counts as success, so a directory that already exists at the time of
                // the mkdir does not fail the call.
                if(error == FSE_OK || error == FSE_EXIST) {
                    TAVI_LOG_D(TAG, "Created directory: %s", tavi_string_get_cstr(dir));
                } else {
                    TAVI_LOG_E(TAG, "Failed to create directory: %s", tavi_string_get_cstr(dir));
                    ok = false;
                }
            }
        }
    }
    tavi_string_free(dir);
    return ok;
}
