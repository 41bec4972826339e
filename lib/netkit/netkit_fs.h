// The file-system hook of the networking kit: what static files, CA bundles and downloads read and write.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// stat result flags (0: absent) and open flags.
#define MG_FS_READ 1
#define MG_FS_WRITE 2
#define MG_FS_DIR 4

struct mg_fs {
    int (*stat)(const char* path, size_t* size, uint64_t* mtime);
    // Calls fn for each entry's name (not "." or "..").
    void (*list)(const char* path, void (*fn)(const char* name, void* arg), void* arg);
    // A handle, or null. MG_FS_WRITE opens for appending, creating the file.
    void* (*open)(const char* path, int flags);
    void (*close)(void* fd);
    size_t (*read)(void* fd, void* buf, size_t len);
    size_t (*write)(void* fd, const void* buf, size_t len);
    // Absolute position; the new position.
    size_t (*seek)(void* fd, size_t offset);
    bool (*rename)(const char* from, const char* to);
    bool (*remove)(const char* path);
    bool (*mkdir)(const char* path);
};

// Reads a whole file of at most max_size bytes into memory from the kit's heap (zero-terminated, the
// terminator not counted). Null when absent, unreadable or larger.
char* mg_fs_read_all(const struct mg_fs* fs, const char* path, size_t max_size, size_t* size);

#ifdef __cplusplus
}
#endif
