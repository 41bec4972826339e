// The client side of the storage service: requests to the storage thread, waiting opens, and the
// operations built from requests (rename, copy, recursive removal, helpers).
#include "storage_i.h"

#include <string.h>

namespace {

// kCopyBlock is the size of copy_file's buffer. kCloseEvent is the flag bit set by a close.
// kMaxFilenameTries limits the numbers storage_get_next_filename tries.
constexpr size_t kCopyBlock = 4096;
constexpr uint32_t kCloseEvent = 1u << 0;
constexpr uint32_t kMaxFilenameTries = 100000;

// Indexed by the FS_Error value, so this order must match the enum: 10 texts for the values 0..9.
// storage_error_get_desc checks the bounds.
const char* const kErrorTexts[] = {
    "OK",
    "filesystem not ready",
    "file/dir already exist",
    "file/dir not exist",
    "invalid parameter",
    "access denied",
    "invalid name/path",
    "internal error",
    "function not implemented",
    "file is already open",
};

// Indexed by the StorageStatus value, 0..5, in the enum's order.
const char* const kStatusTexts[] = {
    "ok",
    "not ready",
    "not mounted",
    "no filesystem",
    "not accessible",
    "internal",
};

// Indexed by the SDFsType value. A value out of range gets entry 0, "UNKNOWN".
const char* const kFsTypeTexts[] = {"UNKNOWN", "FAT12", "FAT16", "FAT32", "EXFAT"};

// Puts the request into the service's queue and waits until the storage thread has handled it.
void storage_call(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    // The message, the request data and the answer all live on the caller's stack. That is why the
    // caller must wait until the storage thread has handled the request.
    StorageMessage message = {api_lock_alloc_locked(), command, data, ret};
    // The queue is waited on without limit. A put that still fails stops the program through
    // tavi_check.
    tavi_check(tavi_message_queue_put(storage->message_queue, &message, TaviWaitForever) == TaviStatusOk);
    // The flag's set is over, on its setter's side too, once the wait returns (the kernel keeps the object
    // until its waker is done), so it may be freed at once.
    api_lock_wait_unlock_and_free(message.lock);
}

// A request whose answer is only what the service returns.
SAReturn call(Storage* storage, StorageCommand command, SAData data) {
    // The answer starts zeroed, so any field the service does not set reads as 0 or false.
    SAReturn ret = {};
    storage_call(storage, command, &data, &ret);
    return ret;
}

// Sends only the handle. The service reports through the handle's own fields and through the
// answer.
SAReturn file_call(File* file, StorageCommand command) {
    tavi_check(file);
    return call(file->storage, command, {.file = {file}});
}

// Moves bytes through the service in chunks of at most STORAGE_CHUNK_MAX, up to the first chunk that
// fails or comes out short; `fill` writes the request for `chunk` bytes after the `done` ones.
template <typename Fill>
size_t transfer(File* file, StorageCommand command, size_t bytes, Fill fill) {
    // Suppose STORAGE_CHUNK_MAX is M. A request for 2M + 5 bytes goes out as M, M and then 5.
    // Because this is a do-while, a request of 0 bytes still sends one request of size 0. total
    // counts only the bytes the service reports as moved.
    tavi_check(file);
    size_t total = 0;
    do {
        const uint16_t chunk =
            static_cast<uint16_t>(bytes - total > STORAGE_CHUNK_MAX ? STORAGE_CHUNK_MAX : bytes - total);
        SAData data = {};
        fill(data, total, chunk);
        const uint16_t moved = call(file->storage, command, data).uint16_value;
        total += moved;
        // A short chunk means the end of the file or a full volume, and the handle's error_id
        // reports a failure. Either one ends the transfer with what has moved so far.
        if(file->error_id != FSE_OK || moved != chunk) {
            break;
        }
    } while(total < bytes);
    return total;
}

// Any thread's file or directory close sets the flag. The waiter then simply tries again, and may
// be refused again if the close was for another path.
void on_close_event(const void* message, void* context) {
    const auto* event = static_cast<const StorageEvent*>(message);
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        tavi_event_flag_set(static_cast<TaviEventFlag*>(context), kCloseEvent);
    }
}

// Runs a request, and while another thread's handle holds its path (`refused`), waits for a close and
// tries again. The subscription comes before the first try so that no close is missed. A path the
// calling thread holds itself is not waited for: that close could never come.
template <typename Refused>
SAReturn call_waiting(Storage* storage, StorageCommand command, SAData* data, Refused refused) {
    TaviEventFlag* closed = tavi_event_flag_alloc();
    TaviPubSubSubscription* subscription = tavi_pubsub_subscribe(storage->pubsub, on_close_event, closed);
    SAReturn ret = {};
    while(true) {
        // The bit is cleared before each try, not after it. A close that happens while the request
        // is running is then still set when the wait begins, so the wait returns at once and no
        // close is lost.
        tavi_event_flag_clear(closed, kCloseEvent);
        storage_call(storage, command, data, &ret);
        if(!refused(ret)) {
            break;
        }
        tavi_event_flag_wait(closed, kCloseEvent, TaviFlagWaitAny, TaviWaitForever);
    }
    tavi_pubsub_unsubscribe(storage->pubsub, subscription);
    tavi_event_flag_free(closed);
    return ret;
}

// An open counts as refused only when it failed with FSE_ALREADY_OPEN and the service did not mark
// the path as held by the calling thread. held_by_caller points into data, so it is read again
// after every try.
bool open_waiting(File* file, StorageCommand command, SAData* data, const bool* held_by_caller) {
    return call_waiting(file->storage, command, data, [&](const SAReturn& ret) {
               return !ret.bool_value && file->error_id == FSE_ALREADY_OPEN && !*held_by_caller;
           }).bool_value;
}

// Sends the path together with the calling thread's id.
FS_Error path_call(Storage* storage, StorageCommand command, const char* path) {
    tavi_check(storage && path);
    return call(storage, command, {.cpath = {path, tavi_thread_get_current_id()}}).error_value;
}

// Sends a single service rename. The caller treats FSE_NOT_IMPLEMENTED as a rename across volumes.
// The request's held_by_caller field is left false by the aggregate initialisation.
FS_Error rename_in_place(Storage* storage, const char* old_path, const char* new_path) {
    return call(storage, StorageCommandCommonRename, {.crename = {old_path, new_path, tavi_thread_get_current_id()}})
        .error_value;
}

// The directory part of a path ("/ext/a/b" gives "/ext/a").
TaviString* dirname_of(const char* path) {
    // Trailing slashes are stripped first, then everything from the last slash on is cut.
    // "/ext/a//" becomes "/ext/a" and then "/ext". A path with no slash gives "", and so does "/".
    TaviString* dir = tavi_string_alloc_set_str(path);
    while(tavi_string_size(dir) > 1 && tavi_string_get_char(dir, tavi_string_size(dir) - 1) == '/') {
        tavi_string_left(dir, tavi_string_size(dir) - 1);
    }
    const size_t slash = tavi_string_search_rchar(dir, '/', 0);
    tavi_string_left(dir, slash == TAVI_STRING_FAILURE ? 0 : slash);
    return dir;
}

// The destination is opened with FSOM_CREATE_NEW, so an existing file fails the copy rather than
// being overwritten. created records that this call made the file, so only that file is ever
// removed on failure.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    File* source = storage_file_alloc(storage);
    File* destination = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    bool created = false;
    if(!storage_file_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = storage_file_get_error(source);
    } else if(!storage_file_open(destination, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
        error = storage_file_get_error(destination);
    } else {
        created = true;
        auto* buffer = static_cast<uint8_t*>(tavi_malloc(kCopyBlock));
        while(true) {
            // A read error is checked before got == 0, so a failed read is never taken for the end
            // of the file. A read of 0 bytes with FSE_OK means the copy is complete.
            const size_t got = storage_file_read(source, buffer, kCopyBlock);
            if(storage_file_get_error(source) != FSE_OK) {
                error = storage_file_get_error(source);
                break;
            }
            if(got == 0) {
                break;
            }
            // A short write that leaves the handle's error at FSE_OK is reported as FSE_DENIED.
            if(storage_file_write(destination, buffer, got) != got) {
                error = storage_file_get_error(destination) != FSE_OK ? storage_file_get_error(destination)
                                                                      : FSE_DENIED; // the volume is full
                break;
            }
        }
        tavi_free(buffer);
    }
    storage_file_free(source);
    storage_file_free(destination);
    // Both handles are freed, and so closed, before the removal. The partial destination must be
    // closed first, because removing an open path gives FSE_ALREADY_OPEN.
    if(error != FSE_OK && created) {
        storage_common_remove(storage, new_path);
    }
    return error;
}

// Copies the entries of one directory into another, depth first.
FS_Error copy_tree(Storage* storage, const char* old_path, const char* new_path) {
    // Each level keeps its own directory open while copying its subdirectories, so the depth of
    // the tree sets how many handles are open at once. On failure the partial destination stays;
    // storage_common_copy removes it.
    File* dir = storage_file_alloc(storage);
    FS_Error error = FSE_OK;
    if(!storage_dir_open(dir, old_path)) {
        error = storage_file_get_error(dir);
        storage_file_free(dir);
        return error;
    }
    char* name = static_cast<char*>(tavi_malloc(STORAGE_PATH_SIZE));
    TaviString* from = tavi_string_alloc();
    TaviString* to = tavi_string_alloc();
    FileInfo info;
    while(error == FSE_OK && storage_dir_read(dir, &info, name, STORAGE_PATH_SIZE)) {
        tavi_string_printf(from, "%s/%s", old_path, name);
        tavi_string_printf(to, "%s/%s", new_path, name);
        if(info.flags & FSF_DIRECTORY) {
            error = storage_common_mkdir(storage, tavi_string_get_cstr(to));
            if(error == FSE_OK) {
                error = copy_tree(storage, tavi_string_get_cstr(from), tavi_string_get_cstr(to));
            }
        } else {
            error = copy_file(storage, tavi_string_get_cstr(from), tavi_string_get_cstr(to));
        }
    }
    // storage_dir_read ends with FSE_NOT_EXIST when the listing is complete. Any other error left
    // on the handle is reported, but only if no copy step had already failed.
    if(error == FSE_OK && storage_file_get_error(dir) != FSE_NOT_EXIST) {
        error = storage_file_get_error(dir);
    }
    tavi_string_free(from);
    tavi_string_free(to);
    tavi_free(name);
    storage_file_free(dir);
    return error;
}

} // namespace

extern "C" {

// ---- Files ----

File* storage_file_alloc(Storage* storage) {
    // The handle starts closed with no error. It belongs to the caller until storage_file_free,
    // and the service only updates its fields.
    tavi_check(storage);
    auto* file = static_cast<File*>(tavi_malloc(sizeof(File)));
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    file->file_id = 0;
    file->storage = storage;
    return file;
}

void storage_file_free(File* file) {
    // An open file or directory is closed with the matching request before the memory is released.
    tavi_check(file);
    if(file->type == FileTypeOpenFile) {
        storage_file_close(file);
    } else if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    }
    tavi_free(file);
}

// The handle must be closed when this is called. held_by_caller starts false and may be set by the
// service; data stays on this stack frame for every retry.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    tavi_check(file && path);
    tavi_check(file->type == FileTypeClosed);
    SAData data = {};
    data.fopen = {file, path, access_mode, open_mode, tavi_thread_get_current_id(), false};
    return open_waiting(file, StorageCommandFileOpen, &data, &data.fopen.held_by_caller);
}

bool storage_file_close(File* file) {
    return file_call(file, StorageCommandFileClose).bool_value;
}

size_t storage_file_read(File* file, void* buffer, size_t bytes_to_read) {
    // Each chunk lands at buffer + done, the bytes already read.
    return transfer(file, StorageCommandFileRead, bytes_to_read, [&](SAData& data, size_t done, uint16_t chunk) {
        data.fread = {file, static_cast<uint8_t*>(buffer) + done, chunk};
    });
}

size_t storage_file_write(File* file, const void* buffer, size_t bytes_to_write) {
    return transfer(file, StorageCommandFileWrite, bytes_to_write, [&](SAData& data, size_t done, uint16_t chunk) {
        data.fwrite = {file, static_cast<const uint8_t*>(buffer) + done, chunk};
    });
}

// A seek is a single request without chunking, and the offset is limited to 32 bits.
bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    tavi_check(file);
    return call(file->storage, StorageCommandFileSeek, {.fseek = {file, offset, from_start}}).bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_call(file, StorageCommandFileTell).uint64_value;
}

uint64_t storage_file_size(File* file) {
    return file_call(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_truncate(File* file) {
    return file_call(file, StorageCommandFileTruncate).bool_value;
}

bool storage_file_sync(File* file) {
    return file_call(file, StorageCommandFileSync).bool_value;
}

bool storage_file_eof(File* file) {
    return file_call(file, StorageCommandFileEof).bool_value;
}

// Reads the handle's local type field without a request. The service keeps that field up to date
// on open and close.
bool storage_file_is_open(File* file) {
    tavi_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    tavi_check(file);
    return file->type == FileTypeOpenDir;
}

// This is the result of the last request made on the handle.
FS_Error storage_file_get_error(File* file) {
    tavi_check(file);
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    tavi_check(file);
    return file->internal_error_id;
}

const char* storage_file_get_error_desc(File* file) {
    tavi_check(file);
    return storage_error_get_desc(file->error_id);
}

// A path that exists as a directory gives false here, as does any failed stat.
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && !(info.flags & FSF_DIRECTORY);
}

// ---- Directories ----

bool storage_dir_open(File* file, const char* path) {
    tavi_check(file && path);
    tavi_check(file->type == FileTypeClosed);
    SAData data = {};
    data.dopen = {file, path, tavi_thread_get_current_id(), false};
    return open_waiting(file, StorageCommandDirOpen, &data, &data.dopen.held_by_caller);
}

bool storage_dir_close(File* file) {
    return file_call(file, StorageCommandDirClose).bool_value;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    tavi_check(file);
    return call(file->storage, StorageCommandDirRead, {.dread = {file, fileinfo, name, name_length}}).bool_value;
}

bool storage_dir_rewind(File* file) {
    return file_call(file, StorageCommandDirRewind).bool_value;
}

// The same stat as storage_file_exists, but true only for a directory.
bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && (info.flags & FSF_DIRECTORY);
}

// ---- Common ----

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    tavi_check(storage && path);
    return call(storage, StorageCommandCommonStat, {.cstat = {path, fileinfo, tavi_thread_get_current_id()}})
        .error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandCommonMkDir, path);
}

// Passes a null fileinfo, since only the stat's result is needed.
bool storage_common_exists(Storage* storage, const char* path) {
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

// Any failed stat of old_path is reported as FSE_INVALID_NAME, whatever the actual error was.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    tavi_check(storage && old_path && new_path);
    FileInfo info;
    if(storage_common_stat(storage, old_path, &info) != FSE_OK) {
        return FSE_INVALID_NAME;
    }
    // With truncate set, the check also catches new_path lying below old_path: "/ext/a" into
    // "/ext/a/b" is refused. A file renamed onto itself returns FSE_OK without any request.
    if(info.flags & FSF_DIRECTORY) {
        if(storage_file_exists(storage, new_path) ||
           storage_common_equivalent_path(storage, old_path, new_path, true)) {
            return FSE_INVALID_NAME;
        }
    } else if(storage_common_equivalent_path(storage, old_path, new_path, false)) {
        return FSE_OK;
    }
    FS_Error error = rename_in_place(storage, old_path, new_path);
    if(error != FSE_NOT_IMPLEMENTED) {
        return error;
    }
    // Across volumes: a complete copy beside the destination first, which then replaces it in one step.
    TaviString* dir = dirname_of(new_path);
    TaviString* name = tavi_string_alloc();
    TaviString* temp = tavi_string_alloc();
    if(!storage_get_next_filename(storage, tavi_string_get_cstr(dir), ".rename", ".tmp", name, 32)) {
        error = FSE_INTERNAL;
    } else {
        tavi_string_printf(temp, "%s/%s.tmp", tavi_string_get_cstr(dir), tavi_string_get_cstr(name));
        error = storage_common_copy(storage, old_path, tavi_string_get_cstr(temp));
        if(error == FSE_OK) {
            error = rename_in_place(storage, tavi_string_get_cstr(temp), new_path);
            // If the final rename fails, the complete copy is removed and the source stays. If the
            // source cannot be removed afterwards, the destination exists but the result is
            // FSE_INTERNAL.
            if(error != FSE_OK) {
                storage_simply_remove_recursive(storage, tavi_string_get_cstr(temp));
            } else if(!storage_simply_remove_recursive(storage, old_path)) {
                error = FSE_INTERNAL;
            }
        }
    }
    tavi_string_free(dir);
    tavi_string_free(name);
    tavi_string_free(temp);
    return error;
}

// Uses the same rename request, but a refusal is retried after each close, as an open is. A path
// held by the calling thread itself is returned at once as FSE_ALREADY_OPEN.
FS_Error storage_common_replace(Storage* storage, const char* old_path, const char* new_path) {
    tavi_check(storage && old_path && new_path);
    SAData data = {};
    data.crename = {old_path, new_path, tavi_thread_get_current_id(), false};
    return call_waiting(storage, StorageCommandCommonRename, &data, [&](const SAReturn& ret) {
               return ret.error_value == FSE_ALREADY_OPEN && !data.crename.held_by_caller;
           }).error_value;
}

// Errors from the stat pass through unchanged. A directory is created at new_path first, and if
// the tree copy fails, the whole new_path tree is removed.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    tavi_check(storage && old_path && new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) {
        return error;
    }
    if(!(info.flags & FSF_DIRECTORY)) {
        // Onto itself, the copy's destination would wait for ever for its own source to close.
        if(storage_common_equivalent_path(storage, old_path, new_path, false)) {
            return FSE_EXIST;
        }
        return copy_file(storage, old_path, new_path);
    }
    if(storage_common_equivalent_path(storage, old_path, new_path, true)) {
        return FSE_INVALID_NAME; // a tree copied into itself never ends
    }
    error = storage_common_mkdir(storage, new_path);
    if(error != FSE_OK) {
        return error;
    }
    error = copy_tree(storage, old_path, new_path);
    if(error != FSE_OK) {
        storage_simply_remove_recursive(storage, new_path);
    }
    return error;
}

FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only) {
    tavi_check(storage && fs_path);
    const SACommonFSInfo request = {fs_path, total_space, free_space, is_read_only, tavi_thread_get_current_id()};
    return call(storage, StorageCommandCommonFSInfo, {.cfsinfo = request}).error_value;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    tavi_check(storage && path && timestamp);
    return call(storage, StorageCommandCommonTimestamp, {.ctimestamp = {path, timestamp, tavi_thread_get_current_id()}})
        .error_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool truncate) {
    tavi_check(storage && path1 && path2);
    const SACommonEquivalentPath request = {path1, path2, truncate, tavi_thread_get_current_id()};
    return call(storage, StorageCommandCommonEquivalentPath, {.cequivpath = request}).bool_value;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, TaviString* path) {
    tavi_check(storage && path);
    call(storage, StorageCommandCommonResolvePath, {.cresolvepath = {path, tavi_thread_get_current_id()}});
}

void storage_common_shutdown(Storage* storage) {
    tavi_check(storage);
    call(storage, StorageCommandCommonShutdown, {});
}

const char* storage_error_get_desc(FS_Error error_id) {
    // A value past the end of the table gives "unknown error" instead of an out-of-bounds read.
    const auto index = static_cast<size_t>(error_id);
    return index < sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) ? kErrorTexts[index] : "unknown error";
}

const char* storage_status_get_desc(StorageStatus status) {
    const auto index = static_cast<size_t>(status);
    return index < sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) ? kStatusTexts[index] : "unknown";
}

TaviPubSub* storage_get_pubsub(Storage* storage) {
    tavi_check(storage);
    return storage->pubsub;
}

// ---- Volumes ----

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandSDMount, path);
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandSDUnmount, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    tavi_check(storage && path && info);
    return call(storage, StorageCommandSDInfo, {.sdinfo = {path, info}}).error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_call(storage, StorageCommandSDStatus, path);
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    const auto index = static_cast<size_t>(fs_type);
    return index < sizeof(kFsTypeTexts) / sizeof(kFsTypeTexts[0]) ? kFsTypeTexts[index] : kFsTypeTexts[0];
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
    tavi_check(storage);
    call(storage, StorageCommandBackupReadOnly, {.backup = {readonly}});
}

// Sends the stop command and returns once the storage thread has handled it.
void storage_stop(Storage* storage) {
    tavi_check(storage);
    call(storage, StorageCommandStop, {});
}

// ---- Helpers ----

bool storage_simply_remove(Storage* storage, const char* path) {
    // FSE_NOT_EXIST counts as success, so removing a path that is already gone gives true.
    const FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

// A file, an empty directory or a missing path is dealt with by the first removal. Only a
// directory that still has entries goes on to the walk, which uses a loop rather than recursion
// and reuses one handle.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    tavi_check(storage && path);
    if(storage_simply_remove(storage, path)) {
        return true;
    }
    // Walk down: remove the files of a directory, descend into its first subdirectory, and remove each
    // directory once it is empty, going back up until the starting path itself is gone.
    TaviString* current = tavi_string_alloc_set_str(path);
    TaviString* child = tavi_string_alloc();
    char* name = static_cast<char*>(tavi_malloc(STORAGE_PATH_SIZE));
    File* dir = storage_file_alloc(storage);
    bool ok = true;
    while(ok) {
        // Example: "/ext/a" holding only "/ext/a/b/f". The first pass finds b and descends. The
        // second removes f, then /ext/a/b, and cuts back to "/ext/a". The third finds it empty,
        // removes it, and stops because it equals path.
        if(!storage_dir_open(dir, tavi_string_get_cstr(current))) {
            ok = false;
            break;
        }
        bool descended = false;
        FileInfo info;
        while(storage_dir_read(dir, &info, name, STORAGE_PATH_SIZE)) {
            tavi_string_printf(child, "%s/%s", tavi_string_get_cstr(current), name);
            if(info.flags & FSF_DIRECTORY) {
                descended = true;
                break;
            }
            if(!storage_simply_remove(storage, tavi_string_get_cstr(child))) {
                ok = false;
                break;
            }
        }
        // The directory is closed before it is removed or left for a child, because an open
        // directory cannot be removed.
        storage_dir_close(dir);
        if(!ok) {
            break;
        }
        if(descended) {
            tavi_string_set(current, child);
            continue;
        }
        if(!storage_simply_remove(storage, tavi_string_get_cstr(current))) {
            ok = false;
            break;
        }
        if(tavi_string_equal_str(current, path)) {
            break;
        }
        const size_t slash = tavi_string_search_rchar(current, '/', 0);
        tavi_string_left(current, slash);
    }
    storage_file_free(dir);
    tavi_free(name);
    tavi_string_free(child);
    tavi_string_free(current);
    return ok;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

// A size of 0 returns before the buffer is checked or touched. Otherwise the buffer is zeroed and
// at most size − 1 bytes are read. For size 16, at most 15 bytes are read and buffer[15] stays 0.
// A file that cannot be opened gives 0 and an all-zero buffer.
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t size) {
    tavi_check(storage && path);
    if(size == 0) {
        return 0;
    }
    tavi_check(buffer);
    memset(buffer, 0, size);
    File* file = storage_file_alloc(storage);
    size_t read = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        read = storage_file_read(file, buffer, size - 1);
    }
    storage_file_free(file);
    return read;
}

bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length) {
    // buffer may be null only when length is 0.
    tavi_check(storage && path && (buffer || length == 0));
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, buffer, length) == length;
    // The close is written first in the expression so that it runs even when ok is already false.
    // A failed close also fails the whole write.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

bool storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    TaviString* nextfilename,
    uint8_t max_len) {
    tavi_check(storage && dirname && filename && fileextension && nextfilename);
    // Example: dirname "/ext/d", filename "shot", extension ".png". If shot.png and shot1.png both
    // exist, the result is "shot2".
    TaviString* candidate = tavi_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint32_t number = 0;
    while(storage_common_exists(storage, tavi_string_get_cstr(candidate)) && number < kMaxFilenameTries) {
        number++;
        tavi_string_printf(candidate, "%s/%s%lu%s", dirname, filename, (unsigned long)number, fileextension);
    }
    // The loop stops at kMaxFilenameTries even when that name also exists. Reaching the limit
    // counts as not found.
    const bool found = number < kMaxFilenameTries;
    if(number > 0) {
        tavi_string_printf(nextfilename, "%s%lu", filename, (unsigned long)number);
    } else {
        tavi_string_set_str(nextfilename, filename);
    }
    tavi_string_free(candidate);
    // A longer name would be cut by the caller into one that may exist; max_len counts the end too.
    if(!found || tavi_string_size(nextfilename) >= max_len) {
        tavi_string_reset(nextfilename);
        return false;
    }
    return true;
}

} // extern "C"
