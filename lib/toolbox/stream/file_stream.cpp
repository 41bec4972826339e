// A stream over one file. Delete-and-insert builds the new content in a scratch
// file beside the original and renames it over the original, so a failure at
// any step leaves the original as it was.
#include "file_stream.h"
#include "stream_i.h"

#include "../path.h"
#include "../path_i.h"

#include <tavi/core/check.h>
#include <tavi/core/log.h>
#include <tavi/core/memmgr.h>

#include <cstring>

// Wraps one storage File and keeps its path and access mode, because delete-and-insert has to
// close and reopen it. Reads, writes, tell and size pass straight through. Delete-and-insert
// copies the bytes before the position into a new scratch file, lets the callback write the
// inserted part, then copies the bytes after the deleted span. It syncs and closes both files and
// renames the scratch file over the path. It then reopens the path with the old access mode. The
// cursor is left after the inserted data on success, or at the old position on failure.
#define TAG "FileStream"

namespace {

struct FileStream {
    Stream stream;
    Storage* storage;
    File* file;
    TaviString* path; // as opened, aliases resolved
    // Kept so the reopen after a rename grants the same access as the caller's open.
    FS_AccessMode access_mode;
};

extern const StreamVTable file_stream_vtable;

FileStream* to_file_stream(Stream* stream) {
    tavi_check(stream && stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void fs_free(Stream* stream) {
    FileStream* s = to_file_stream(stream);
    storage_file_free(s->file);
    tavi_string_free(s->path);
    tavi_free(s);
}

bool fs_eof(Stream* stream) {
    return storage_file_eof(to_file_stream(stream)->file);
}

void fs_clean(Stream* stream) {
    FileStream* s = to_file_stream(stream);
    // Truncates from offset 0. When the seek fails, nothing is truncated.
    if(storage_file_seek(s->file, 0, true)) storage_file_truncate(s->file);
}

bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* s = to_file_stream(stream);
    if(!storage_file_is_open(s->file)) return false;
    uint64_t target;
    bool ok = toolbox::stream_seek_target(
        storage_file_tell(s->file), storage_file_size(s->file), offset, offset_type, &target);
    // The storage seek takes a 32-bit offset, so a larger target is refused.
    if(target > UINT32_MAX) return false;
    return storage_file_seek(s->file, (uint32_t)target, true) && ok;
}

size_t fs_tell(Stream* stream) {
    return (size_t)storage_file_tell(to_file_stream(stream)->file);
}

size_t fs_size(Stream* stream) {
    return (size_t)storage_file_size(to_file_stream(stream)->file);
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(to_file_stream(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(to_file_stream(stream)->file, data, size);
}

// Picks a free scratch name in the file's own directory, so that the final
// rename stays on one volume.
bool scratch_path(FileStream* s, TaviString* out) {
    TaviString* dir = tavi_string_alloc();
    TaviString* name = tavi_string_alloc();
    path_extract_dirname(tavi_string_get_cstr(s->path), dir);
    const bool found =
        storage_get_next_filename(s->storage, tavi_string_get_cstr(dir), ".scratch", ".pad", name, 255);
    // The path is built even when no free name was found; only the return value tells.
    tavi_string_printf(out, "%s/%s.pad", tavi_string_get_cstr(dir), tavi_string_get_cstr(name));
    tavi_string_free(name);
    tavi_string_free(dir);
    return found;
}

// Writes the whole new content into scratch; the original only moves its position.
bool build_scratch(FileStream* s, Stream* scratch, size_t delete_size, StreamWriteCB write_callback,
    const void* context, size_t* new_position) {
    Stream* original = &s->stream;
    const size_t position = fs_tell(original);
    const size_t size = fs_size(original);
    // A position past the end cannot be split into a prefix and a rest.
    if(position > size) return false;

    // The original is reread from the start, and its first `position` bytes become the prefix.
    if(!stream_rewind(original)) return false;
    if(stream_copy(original, scratch, position) != position) return false;
    if(write_callback && !write_callback(scratch, context)) return false;
    *new_position = stream_tell(scratch);

    const size_t remaining = size - position;
    // The deletion is clamped to what lies after the position. Deleting 100 at position 10 of a
    // 50-byte file skips 40 and copies 0.
    const size_t skip = delete_size < remaining ? delete_size : remaining;
    if(!stream_seek(original, (int32_t)(position + skip), StreamOffsetFromStart)) return false;
    const size_t rest = remaining - skip;
    if(stream_copy(original, scratch, rest) != rest) return false;
    return true;
}

bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    FileStream* s = to_file_stream(stream);
    // The rename below would rewrite the file past the handle's own access.
    if(!storage_file_is_open(s->file) || (s->access_mode & FSAM_WRITE) == 0) return false;
    const size_t position = fs_tell(stream);
    const char* path = tavi_string_get_cstr(s->path);

    TaviString* scratch_name = tavi_string_alloc();
    // Without a scratch name nothing has been touched yet, so the call gives up at once.
    if(!scratch_path(s, scratch_name)) {
        tavi_string_free(scratch_name);
        return false;
    }
    Stream* scratch = file_stream_alloc(s->storage);
    // FSOM_CREATE_NEW keeps an existing file from being overwritten as scratch.
    bool ok = file_stream_open(scratch, tavi_string_get_cstr(scratch_name), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    size_t new_position = 0;
    if(ok) {
        ok = build_scratch(s, scratch, delete_size, write_callback, context, &new_position);
        // The content is synced to storage before the rename makes it the file's content.
        if(ok) ok = storage_file_sync(to_file_stream(scratch)->file);
    } else {
        TAVI_LOG_E(TAG, "Failed to open scratch file: \"%s\"", tavi_string_get_cstr(scratch_name));
    }
    file_stream_close(scratch);

    if(ok) {
        // Both must be closed for the rename; the original is reopened with its
        // own access, at the new position.
        storage_file_close(s->file);
        ok = storage_common_rename(s->storage, tavi_string_get_cstr(scratch_name), path) == FSE_OK;
        if(!ok) TAVI_LOG_E(TAG, "Failed to replace \"%s\"", path);
        // The path is reopened whether or not the rename succeeded, so the stream stays usable
        // either way.
        if(storage_file_open(s->file, path, s->access_mode, FSOM_OPEN_EXISTING)) {
            // After a failed rename the content is unchanged, so the old position is restored.
            storage_file_seek(s->file, (uint32_t)(ok ? new_position : position), true);
        } else {
            TAVI_LOG_E(TAG, "Failed to reopen \"%s\"", path);
            ok = false;
        }
    } else if(storage_file_is_open(s->file)) {
        // The rename was never reached, but build_scratch moved the original's position, so it is
        // put back.
        storage_file_seek(s->file, (uint32_t)position, true);
    }

    // Removing the scratch name on every path cleans up after a failure at any step.
    storage_simply_remove(s->storage, tavi_string_get_cstr(scratch_name));
    stream_free(scratch);
    tavi_string_free(scratch_name);
    return ok;
}

const StreamVTable file_stream_vtable = {
    fs_free,
    fs_eof,
    fs_clean,
    fs_seek,
    fs_tell,
    fs_size,
    fs_write,
    fs_read,
    fs_delete_and_insert,
};

} // namespace

extern "C" {

Stream* file_stream_alloc(Storage* storage) {
    tavi_check(storage);
    auto* s = static_cast<FileStream*>(tavi_malloc(sizeof(FileStream)));
    s->stream.vtable = &file_stream_vtable;
    s->storage = storage;
    s->file = storage_file_alloc(storage);
    s->path = tavi_string_alloc();
    s->access_mode = FSAM_READ;
    return &s->stream;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    FileStream* s = to_file_stream(stream);
    tavi_check(path);
    // Opening again closes the previous file first.
    if(storage_file_is_open(s->file)) storage_file_close(s->file);
    tavi_string_set_str(s->path, path);
    // Storing the resolved path makes the reopen in delete-and-insert use this same location
    // instead of resolving the alias again.
    if(toolbox::path_is_alias(path)) storage_common_resolve_path_and_ensure_app_directory(s->storage, s->path);
    s->access_mode = access_mode;
    return storage_file_open(s->file, tavi_string_get_cstr(s->path), access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    FileStream* s = to_file_stream(stream);
    // Closing a stream that is not open counts as success.
    if(!storage_file_is_open(s->file)) return true;
    return storage_file_close(s->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(to_file_stream(stream)->file);
}

} // extern "C"
