// Depth-first walk of a directory tree with one directory handle.
#pragma once

#include <stdbool.h>
#include <storage.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

// Decides whether an entry is reported; directories are entered either way.
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
// Recursive (the default) enters every directory it reports or skips.
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb callback, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
// The next entry, in pre-order: its full path and information (both optional).
DirWalkResult dir_walk_read(DirWalk* dir_walk, TaviString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
