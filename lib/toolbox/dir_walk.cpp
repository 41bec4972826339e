// Depth-first directory walk. Only one directory handle is held: entering a
// directory closes its parent, and leaving it reopens the parent and skips the
// entries already seen.
#include "dir_walk.h"

#include <tavi/core/check.h>
#include <tavi/core/memmgr.h>

#include <vector>

namespace {
// Capacity of each entry-name buffer handed to storage_dir_read; every read at every level uses
// it.
constexpr uint16_t kNameSize = 256;
} // namespace

// State of one walk. The single handle in file always shows the directory named by path, and stack
// with current_index let a parent listing be resumed after the handle was used for a child.
struct DirWalk {
    Storage* storage;
    File* file;
    TaviString* path;
    // One count per open ancestor: how many entries of that parent had been read, the entered
    // directory included, when the walk went down.
    std::vector<uint32_t, tavi::HeapAllocator<uint32_t>> stack;
    // Entries read so far from the directory now open, so that a descent can record where to
    // resume.
    uint32_t current_index;
    bool recursive;
    bool failed; // a directory could not be entered after its entry was reported
    DirWalkFilterCb filter;
    void* filter_context;
};

namespace {

// Reads and drops count entries to restore a reopened parent's position. Example: a parent lists
// a, b, c and b was entered as its second entry, so 2 entries are skipped and the next read gives
// c. This relies on the listing coming back in the same order. Returns false on the first failed
// read.
bool skip_entries(DirWalk* walk, uint32_t count) {
    char name[kNameSize];
    for(uint32_t i = 0; i < count; i++) {
        if(!storage_dir_read(walk->file, nullptr, name, kNameSize)) return false;
    }
    return true;
}

// Makes one storage read. DirWalkOK with reported false means nothing is for the caller yet (the
// entry was filtered out, or a level was left), and dir_walk_read then calls again.
DirWalkResult walk_step(DirWalk* walk, TaviString* return_path, FileInfo* fileinfo, bool* reported) {
    char name[kNameSize];
    FileInfo info = {};
    *reported = false;
    // Once a descent has failed, every later step ends the walk with an error.
    if(walk->failed) return DirWalkError;

    if(storage_dir_read(walk->file, &info, name, kNameSize)) {
        // Counted before the push below, so the stored index includes this directory and it is not
        // read again on the way back.
        walk->current_index++;
        if(!walk->filter || walk->filter(name, &info, walk->filter_context)) {
            if(return_path) {
                tavi_string_printf(return_path, "%s/%s", tavi_string_get_cstr(walk->path), name);
            }
            if(fileinfo) *fileinfo = info;
            *reported = true;
        }
        // Directories the filter rejected are entered too.
        if((info.flags & FSF_DIRECTORY) && walk->recursive) {
            walk->stack.push_back(walk->current_index);
            storage_dir_close(walk->file);
            tavi_string_cat_printf(walk->path, "/%s", name);
            walk->current_index = 0;
            if(!storage_dir_open(walk->file, tavi_string_get_cstr(walk->path))) {
                walk->failed = true;
                // A reported directory is still returned; the error shows at the next call through
                // failed.
                return *reported ? DirWalkOK : DirWalkError;
            }
        }
        return DirWalkOK;
    }

    // Only the end-of-listing error leaves the level; any other read error stops the walk.
    if(storage_file_get_error(walk->file) != FSE_NOT_EXIST) return DirWalkError;
    if(walk->stack.empty()) return DirWalkLast;

    walk->current_index = walk->stack.back();
    walk->stack.pop_back();
    storage_dir_close(walk->file);
    // Cuts the last component, so "/ext/a/b" goes back to "/ext/a".
    size_t slash = tavi_string_search_rchar(walk->path, '/', 0);
    if(slash != TAVI_STRING_FAILURE) tavi_string_left(walk->path, slash);
    if(!storage_dir_open(walk->file, tavi_string_get_cstr(walk->path))) return DirWalkError;
    if(!skip_entries(walk, walk->current_index)) {
        // The parent lost entries meanwhile: its end is the end of this level.
        if(storage_file_get_error(walk->file) != FSE_NOT_EXIST) return DirWalkError;
    }
    // reported stays false, so the parent's next entry is read at the next step.
    return DirWalkOK;
}

} // namespace

extern "C" {

DirWalk* dir_walk_alloc(Storage* storage) {
    tavi_check(storage);
    DirWalk* walk = tavi::make<DirWalk>();
    walk->storage = storage;
    walk->file = storage_file_alloc(storage);
    walk->path = tavi_string_alloc();
    walk->current_index = 0;
    walk->recursive = true;
    walk->failed = false;
    walk->filter = nullptr;
    walk->filter_context = nullptr;
    return walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    tavi_check(dir_walk);
    storage_file_free(dir_walk->file);
    tavi_string_free(dir_walk->path);
    tavi::destroy(dir_walk);
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    tavi_check(dir_walk);
    dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb callback, void* context) {
    tavi_check(dir_walk);
    dir_walk->filter = callback;
    dir_walk->filter_context = context;
}

// Reopening restarts from scratch: a walk in progress is dropped, and the failed flag and the
// stack are cleared. Trailing slashes are removed so that joined entry paths get one "/": "/ext/"
// becomes "/ext", and a lone "/" stays.
bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    tavi_check(dir_walk && path);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    tavi_string_set_str(dir_walk->path, path);
    while(tavi_string_size(dir_walk->path) > 1 && tavi_string_end_with_str(dir_walk->path, "/")) {
        tavi_string_left(dir_walk->path, tavi_string_size(dir_walk->path) - 1);
    }
    dir_walk->current_index = 0;
    dir_walk->failed = false;
    dir_walk->stack.clear();
    return storage_dir_open(dir_walk->file, tavi_string_get_cstr(dir_walk->path));
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, TaviString* return_path, FileInfo* fileinfo) {
    tavi_check(dir_walk);
    // Steps until an entry passes the filter or the walk ends or fails.
    for(;;) {
        bool reported;
        DirWalkResult result = walk_step(dir_walk, return_path, fileinfo, &reported);
        if(result != DirWalkOK || reported) return result;
    }
}

// The state of the one shared handle, so it reflects the walk's last storage call.
FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    tavi_check(dir_walk);
    return storage_file_get_error(dir_walk->file);
}

// The path is left as it was; dir_walk_open sets it anew.
void dir_walk_close(DirWalk* dir_walk) {
    tavi_check(dir_walk);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->stack.clear();
    dir_walk->current_index = 0;
}

} // extern "C"
