// The storage thread's side: path resolution, the open-conflict rule, volumes and request execution.
#include "storage_i.h"

#include "tavi/port/tavi_hal.h"

#include <stdio.h>
#include <string.h>

// card_error turns a card result into an FS_Error by a plain cast, so these checks stop the build
// if the two enums ever disagree.
static_assert(static_cast<int>(SdCardResultOk) == FSE_OK);
static_assert(static_cast<int>(SdCardResultNotReady) == FSE_NOT_READY);
static_assert(static_cast<int>(SdCardResultExist) == FSE_EXIST);
static_assert(static_cast<int>(SdCardResultNotExist) == FSE_NOT_EXIST);
static_assert(static_cast<int>(SdCardResultInvalidParameter) == FSE_INVALID_PARAMETER);
static_assert(static_cast<int>(SdCardResultDenied) == FSE_DENIED);
static_assert(static_cast<int>(SdCardResultInvalidName) == FSE_INVALID_NAME);
static_assert(static_cast<int>(SdCardResultInternal) == FSE_INTERNAL);
static_assert(static_cast<int>(SdCardResultNotImplemented) == FSE_NOT_IMPLEMENTED);
static_assert(static_cast<int>(SdCardResultAlreadyOpen) == FSE_ALREADY_OPEN);
static_assert(static_cast<int>(SdCardFsTypeExFat) == FST_EXFAT);

namespace {

// The real directories behind the "/data" and "/assets" aliases; the trailing slash lets
// resolve_alias append the appid directly.
constexpr const char* kAppDataPrefix = "/ext/apps_data/";
constexpr const char* kAppAssetsPrefix = "/ext/apps_assets/";
constexpr uint64_t kBackupPartitionSectors = SDCARD_BACKUP_PARTITION_SECTORS;

FS_Error card_error(SdCardResult result) {
    return static_cast<FS_Error>(result); // the card's results carry FS_Error's values
}

// A missing file system counts as NoFS and an internal card error as NotAccessible; every other
// failure becomes ErrorInternal.
StorageStatus status_after_mount(SdCardResult result) {
    switch(result) {
    case SdCardResultOk:
        return StorageStatusOK;
    case SdCardResultNotReady:
        return StorageStatusNotReady;
    case SdCardResultNotExist:
        return StorageStatusNoFS;
    case SdCardResultInternal:
        return StorageStatusNotAccessible;
    default:
        return StorageStatusErrorInternal;
    }
}

void touch(StorageData* volume) {
    volume->timestamp = tavi_hal_rtc_get_timestamp();
}

// A change to a volume: refused when it is read-only, and it moves the volume's timestamp.
FS_Error begin_change(StorageData* volume) {
    if(volume->read_only) {
        return FSE_DENIED;
    }
    touch(volume);
    return FSE_OK;
}

// Whether key names base itself or something below it; every key is below the root "/".
bool key_at_or_below(const char* key, const char* base) {
    // For example, base "/a" matches "/a" and "/a/b" but not "/ab", and base "/" matches every
    // key.
    const size_t length = strlen(base);
    return strncmp(key, base, length) == 0 && (key[length] == '\0' || key[length] == '/' || strcmp(base, "/") == 0);
}

// "/data" matches "/data" and "/data/..." but not "/database".
bool starts_with_component(const char* path, const char* prefix) {
    const size_t length = strlen(prefix);
    return strncmp(path, prefix, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

bool valid_appid(const char* appid) {
    if(appid == nullptr || appid[0] == '\0') {
        return false;
    }
    for(const char* c = appid; *c != '\0'; c++) {
        // Only lowercase letters, digits and underscores are accepted, so the appid adds exactly
        // one path component and cannot hold a slash.
        if(!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_')) {
            return false;
        }
    }
    return true;
}

// Repeated slashes count as one and a trailing slash is dropped, as the volume reads paths.
void normalise(char* path) {
    // Works in place: out never runs ahead of in. For example, "//ext///a/" becomes "/ext/a",
    // while a lone "/" is kept because out > path + 1 fails for it.
    char* out = path;
    for(const char* in = path; *in != '\0'; in++) {
        if(*in == '/' && out > path && out[-1] == '/') {
            continue;
        }
        *out++ = *in;
    }
    if(out > path + 1 && out[-1] == '/') {
        out--;
    }
    *out = '\0';
}

StorageData* volume_of(Storage* storage, const char* path) {
    if(path == nullptr) {
        return nullptr;
    }
    // The first volume whose prefix matches as a whole component wins, in array order: backup,
    // then external.
    for(StorageData& volume : storage->storage) {
        if(starts_with_component(path, volume.prefix)) {
            return &volume;
        }
    }
    return nullptr;
}

// The volume of "/ext" or "/bkp" itself (a trailing slash allowed).
StorageData* volume_of_root(Storage* storage, const char* path) {
    StorageData* volume = volume_of(storage, path);
    if(volume == nullptr) {
        return nullptr;
    }
    // For example, "/ext" and "/ext/" leave rest as "" or "/" and return the volume, while
    // "/ext/x" returns null.
    const char* rest = path + strlen(volume->prefix);
    return (rest[0] == '\0' || (rest[0] == '/' && rest[1] == '\0')) ? volume : nullptr;
}

void ensure_app_directory(Storage* storage, const char* appid) {
    StorageData* ext = &storage->storage[ST_EXT];
    // Nothing is created unless the external volume is mounted and writable.
    if(ext->status != StorageStatusOK || ext->read_only) {
        return;
    }
    char path[STORAGE_PATH_SIZE];
    snprintf(path, sizeof(path), "/apps_data/%s", appid);
    // A null info pointer makes the stat a pure existence check.
    if(sdcard_stat(storage->card, ext->volume, path, nullptr) == SdCardResultOk) {
        return;
    }
    // These paths are inside the volume, with no "/ext" prefix. The parent's result is ignored, so
    // an existing "/apps_data" does not stop the second mkdir.
    sdcard_mkdir(storage->card, ext->volume, "/apps_data");
    sdcard_mkdir(storage->card, ext->volume, path);
    touch(ext);
}

// Replaces a "/data" or "/assets" alias with the caller's directory and normalises the path into
// `buffer` (STORAGE_PATH_SIZE bytes). A path that does not fit is an invalid name.
FS_Error resolve_alias(Storage* storage, const char* path, TaviThreadId thread_id, char* buffer, bool create) {
    // strnlen bounds the scan; a path of up to STORAGE_PATH_SIZE − 1 characters fits along with
    // its terminator.
    if(path == nullptr || strnlen(path, STORAGE_PATH_SIZE) >= STORAGE_PATH_SIZE) {
        return FSE_INVALID_NAME;
    }
    const char* target = nullptr;
    size_t cut = 0;
    if(starts_with_component(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        target = kAppDataPrefix;
        cut = strlen(STORAGE_APP_DATA_PATH_PREFIX);
    } else if(starts_with_component(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        target = kAppAssetsPrefix;
        cut = strlen(STORAGE_APP_ASSETS_PATH_PREFIX);
    }
    if(target == nullptr) {
        // No alias: the path is copied whole, terminator included, which the length check above
        // allows.
        memcpy(buffer, path, strlen(path) + 1);
        normalise(buffer);
        return FSE_OK;
    }
    const char* appid = tavi_thread_get_appid(thread_id);
    if(!valid_appid(appid)) {
        return FSE_INVALID_NAME;
    }
    // For example, "/data/save.bin" with appid "game" gives "/ext/apps_data/game/save.bin".
    // snprintf reports the full length, so a result that would not fit is caught below.
    const int length = snprintf(buffer, STORAGE_PATH_SIZE, "%s%s%s", target, appid, path + cut);
    if(length < 0 || length >= STORAGE_PATH_SIZE) {
        return FSE_INVALID_NAME;
    }
    normalise(buffer);
    // Only the data alias, and only for requests that may create, makes the app's directory;
    // assets never get one.
    if(create && target == kAppDataPrefix) {
        ensure_app_directory(storage, appid);
    }
    return FSE_OK;
}

// driver_path points into the caller's path buffer, so a Resolved is valid only while that buffer
// holds this request's path.
struct Resolved {
    StorageData* volume;
    const char* driver_path; // inside the volume
    char key[STORAGE_PATH_SIZE];
};

FS_Error resolve_path(
    Storage* storage, const char* path, TaviThreadId thread_id, char* buffer, bool create, Resolved* out) {
    FS_Error error = resolve_alias(storage, path, thread_id, buffer, create);
    if(error != FSE_OK) {
        return error;
    }
    out->volume = volume_of(storage, buffer);
    if(out->volume == nullptr) {
        return FSE_INVALID_NAME;
    }
    // An unmounted volume is refused before any card call.
    if(out->volume->status != StorageStatusOK) {
        return FSE_NOT_READY;
    }
    // For example, "/ext/a/b" gives "/a/b", and "/ext" gives "".
    out->driver_path = buffer + strlen(out->volume->prefix);
    // The key is the card's own form of the path, and conflicts are compared by key; a path the
    // card rejects as a parameter is reported as an invalid name.
    error = card_error(sdcard_path_key(out->driver_path, out->key, sizeof(out->key)));
    return error == FSE_INVALID_PARAMETER ? FSE_INVALID_NAME : error;
}

// ---- Open entries ----

// Who holds a path against a request: nobody, only other threads, or (also) the calling thread, which
// would wait for itself in vain.
enum class Holder : uint8_t {
    None,
    Other,
    Caller,
};

// Caller is sticky: once any matching entry is the caller's, the result stays Caller. Otherwise
// every match makes it Other.
Holder add_holder(Holder holder, const StorageFile* entry, TaviThreadId caller) {
    return (holder == Holder::Caller || entry->thread_id == caller) ? Holder::Caller : Holder::Other;
}

// Two handles conflict on one path unless both only read.
Holder conflicting_holder(const StorageData* volume, const char* key, uint8_t access_mode, TaviThreadId caller) {
    // Directory entries and removal use access 0, which is not FSAM_READ, so they conflict even
    // with readers. Two plain readers never conflict.
    Holder holder = Holder::None;
    for(const StorageFile* entry = volume->files; entry != nullptr; entry = entry->next) {
        if(strcmp(tavi_string_get_cstr(entry->key), key) == 0 &&
           !(entry->access_mode == FSAM_READ && access_mode == FSAM_READ)) {
            holder = add_holder(holder, entry, caller);
        }
    }
    return holder;
}

// Who holds anything at the path or below it open.
Holder holder_at_or_below(const StorageData* volume, const char* key, TaviThreadId caller) {
    Holder holder = Holder::None;
    for(const StorageFile* entry = volume->files; entry != nullptr; entry = entry->next) {
        // Used for renames: a file open anywhere below a directory blocks renaming that directory.
        if(key_at_or_below(tavi_string_get_cstr(entry->key), key)) {
            holder = add_holder(holder, entry, caller);
        }
    }
    return holder;
}

StorageFile* add_entry(
    Storage* storage, StorageData* volume, File* file, const char* path, const char* key, uint8_t access,
    TaviThreadId thread_id) {
    auto* entry = static_cast<StorageFile*>(tavi_malloc(sizeof(StorageFile)));
    entry->file = file;
    // The id is stored both in the entry and in the File, so find_entry will not match a reused
    // File whose id belongs to an older entry.
    entry->id = ++storage->next_file_id;
    entry->path = tavi_string_alloc_set_str(path);
    entry->key = tavi_string_alloc_set_str(key);
    entry->access_mode = access;
    entry->thread_id = thread_id;
    // New entries go to the head of the volume's list.
    entry->next = volume->files;
    volume->files = entry;
    file->file_id = entry->id;
    return entry;
}

void remove_entry(StorageData* volume, StorageFile* entry) {
    // Walking the link pointers unlinks the head and inner entries alike; the entry's strings and
    // memory are freed afterwards.
    for(StorageFile** link = &volume->files; *link != nullptr; link = &(*link)->next) {
        if(*link == entry) {
            *link = entry->next;
            break;
        }
    }
    tavi_string_free(entry->path);
    tavi_string_free(entry->key);
    tavi_free(entry);
}

StorageFile* find_entry(Storage* storage, File* file, StorageData** volume_out) {
    for(StorageData& volume : storage->storage) {
        for(StorageFile* entry = volume.files; entry != nullptr; entry = entry->next) {
            // Both the pointer and the id must match before the entry counts as this handle's.
            if(entry->file == file && entry->id == file->file_id) {
                if(volume_out != nullptr) {
                    *volume_out = &volume;
                }
                return entry;
            }
        }
    }
    return nullptr;
}

void set_error(File* file, FS_Error error, int32_t internal) {
    file->error_id = error;
    file->internal_error_id = internal;
}

// The raw card result is kept as the internal error beside its FS_Error form.
void set_card_result(File* file, SdCardResult result) {
    set_error(file, card_error(result), result);
}

// Records a card call's result on the handle; true when it succeeded.
bool card_done(File* file, SdCardResult result) {
    set_card_result(file, result);
    return result == SdCardResultOk;
}

void copy_info(const SdCardFileInfo& info, FileInfo* out) {
    if(out != nullptr) {
        // Only the directory flag is carried over; other card flags are dropped.
        out->flags = (info.flags & SDCARD_FILE_INFO_DIRECTORY) ? FSF_DIRECTORY : 0;
        out->size = info.size;
    }
}

// Resolves the path of a new handle and applies the open-conflict rule; a refusal goes to the handle.
bool resolve_for_open(
    Storage* storage, File* file, const char* path, TaviThreadId thread_id, uint8_t access, Resolved* r,
    bool* held_by_caller) {
    // create is true, so opening under "/data" makes the app's directory even if the open is then
    // refused.
    FS_Error error = resolve_path(storage, path, thread_id, storage->path_buffer[0], true, r);
    *held_by_caller = false;
    if(error == FSE_OK) {
        const Holder holder = conflicting_holder(r->volume, r->key, access, thread_id);
        if(holder != Holder::None) {
            error = FSE_ALREADY_OPEN;
            *held_by_caller = holder == Holder::Caller;
        }
    }
    if(error != FSE_OK) {
        set_error(file, error, 0);
        return false;
    }
    return true;
}

// Enters the handle in the volume's open entries, then lets `open` open it on the card.
template <typename Open>
bool open_entry(
    Storage* storage, File* file, const Resolved& r, uint8_t access, TaviThreadId thread_id, FileType type,
    Open open) {
    // The entry exists before the card open, because the open writes its card handle into the
    // entry.
    StorageFile* entry = add_entry(storage, r.volume, file, storage->path_buffer[0], r.key, access, thread_id);
    if(!card_done(file, open(entry))) {
        // A failed open leaves nothing behind that could block another opener.
        remove_entry(r.volume, entry);
        return false;
    }
    file->type = type;
    return true;
}

// ---- Files ----

// Whether an open changes the volume: writing, truncating, or creating a file that is not there. Reading
// through open-always or append changes nothing, so the read-only backup volume allows it.
bool open_changes(Storage* storage, const Resolved& r, uint8_t access, FS_OpenMode open_mode) {
    // For example, a read with FSOM_OPEN_ALWAYS on an existing file finds the stat Ok and returns
    // false, so the read-only backup allows it; on a missing file it returns true and is denied.
    if((access & FSAM_WRITE) != 0 || open_mode == FSOM_CREATE_ALWAYS) {
        return true;
    }
    if(open_mode == FSOM_OPEN_EXISTING) {
        return false;
    }
    return sdcard_stat(storage->card, r.volume->volume, r.driver_path, nullptr) == SdCardResultNotExist;
}

bool file_open(Storage* storage, SAFileOpen* args) {
    File* file = args->file;
    // Truncating is writing, whatever the access asked for.
    const uint8_t access =
        args->access_mode | (args->open_mode == FSOM_CREATE_ALWAYS ? static_cast<uint8_t>(FSAM_WRITE) : 0);
    Resolved r;
    if(!resolve_for_open(storage, file, args->path, args->thread_id, access, &r, &args->held_by_caller)) {
        return false;
    }
    // begin_change runs only for opens that change the volume, so a pure read neither needs a
    // writable volume nor moves the timestamp.
    const FS_Error error = open_changes(storage, r, access, args->open_mode) ? begin_change(r.volume) : FSE_OK;
    if(error != FSE_OK) {
        set_error(file, error, 0);
        return false;
    }
    return open_entry(storage, file, r, access, args->thread_id, FileTypeOpenFile, [&](StorageFile* entry) {
        return sdcard_file_open(
            storage->card, r.volume->volume, r.driver_path, args->access_mode, args->open_mode, &entry->card_file);
    });
}

bool file_close(Storage* storage, File* file) {
    StorageData* volume = nullptr;
    StorageFile* entry = find_entry(storage, file, &volume);
    if(entry == nullptr) {
        set_error(file, FSE_INVALID_PARAMETER, 0);
        return false;
    }
    // A directory entry is told apart by its card_dir pointer.
    const bool directory = entry->card_dir != nullptr;
    const SdCardResult result =
        directory ? sdcard_dir_close(entry->card_dir) : sdcard_file_close(entry->card_file);
    // The entry is removed and true returned whatever the card says; the card's result is left on
    // the handle.
    remove_entry(volume, entry);
    file->type = FileTypeClosed;
    // A handle made stale by a format or an unmount is closed all the same.
    set_card_result(file, result == SdCardResultInvalidParameter ? SdCardResultOk : result);
    // The close event is published only after the entry is gone.
    StorageEvent event = {directory ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    tavi_pubsub_publish(storage->pubsub, &event);
    return true;
}

// The open file (or directory) of a handle, or null with FSE_INVALID_PARAMETER.
StorageFile* open_handle(Storage* storage, File* file, bool directory, StorageData** volume = nullptr) {
    StorageFile* entry = find_entry(storage, file, volume);
    // A handle of the wrong kind, such as a directory used as a file, gets the same error as an
    // unknown handle.
    if(entry == nullptr || (directory ? entry->card_dir == nullptr : entry->card_file == nullptr)) {
        set_error(file, FSE_INVALID_PARAMETER, 0);
        return nullptr;
    }
    return entry;
}

// A change to a file: refused on a read-only volume, and it moves the volume's timestamp.
StorageFile* file_for_change(Storage* storage, File* file) {
    StorageData* volume = nullptr;
    StorageFile* entry = open_handle(storage, file, false, &volume);
    if(entry == nullptr) {
        return nullptr;
    }
    const FS_Error error = begin_change(volume);
    if(error != FSE_OK) {
        set_error(file, error, 0);
        return nullptr;
    }
    return entry;
}

uint16_t file_read(Storage* storage, SAFileRead* args) {
    StorageFile* entry = open_handle(storage, args->file, false);
    if(entry == nullptr) {
        return 0;
    }
    size_t done = 0;
    // bytes_to_read is 16-bit, so the count done fits the uint16_t result.
    set_card_result(args->file, sdcard_file_read(entry->card_file, args->buff, args->bytes_to_read, &done));
    return static_cast<uint16_t>(done);
}

uint16_t file_write(Storage* storage, SAFileWrite* args) {
    StorageFile* entry = file_for_change(storage, args->file);
    if(entry == nullptr) {
        return 0;
    }
    size_t done = 0;
    set_card_result(args->file, sdcard_file_write(entry->card_file, args->buff, args->bytes_to_write, &done));
    return static_cast<uint16_t>(done);
}

bool file_seek(Storage* storage, SAFileSeek* args) {
    StorageFile* entry = open_handle(storage, args->file, false);
    if(entry == nullptr) {
        return false;
    }
    // The offset is unsigned, so a relative seek only moves forward; for example, at 100 an offset
    // of 20 gives 120.
    const uint64_t base = args->from_start ? 0 : sdcard_file_tell(entry->card_file);
    return card_done(args->file, sdcard_file_seek(entry->card_file, base + args->offset));
}

// ---- Directories ----

bool dir_open(Storage* storage, SADirOpen* args) {
    File* file = args->file;
    Resolved r;
    // Directories open with access 0, which conflicts with any open entry at the same key, readers
    // included.
    if(!resolve_for_open(storage, file, args->path, args->thread_id, 0, &r, &args->held_by_caller)) {
        return false;
    }
    return open_entry(storage, file, r, 0, args->thread_id, FileTypeOpenDir, [&](StorageFile* entry) {
        return sdcard_dir_open(storage->card, r.volume->volume, r.driver_path, &entry->card_dir);
    });
}

bool dir_read(Storage* storage, SADirRead* args) {
    StorageFile* entry = open_handle(storage, args->file, true);
    if(entry == nullptr) {
        return false;
    }
    SdCardFileInfo info{};
    // Without a name buffer, a length of 0 goes to the card.
    if(!card_done(args->file, sdcard_dir_read(entry->card_dir, &info, args->name, args->name ? args->name_length : 0))) {
        return false;
    }
    copy_info(info, args->fileinfo);
    return true;
}

// ---- Common ----

FS_Error common_stat(Storage* storage, SACommonStat* args) {
    Resolved r;
    // create is false, so a stat never makes an app directory.
    FS_Error error = resolve_path(storage, args->path, args->thread_id, storage->path_buffer[0], false, &r);
    if(error != FSE_OK) {
        return error;
    }
    SdCardFileInfo info{};
    error = card_error(sdcard_stat(storage->card, r.volume->volume, r.driver_path, &info));
    if(error == FSE_OK) {
        copy_info(info, args->fileinfo);
    }
    return error;
}

FS_Error common_remove(Storage* storage, SACommonPath* args) {
    Resolved r;
    FS_Error error = resolve_path(storage, args->path, args->thread_id, storage->path_buffer[0], false, &r);
    // Access 0 makes any open entry at the exact path block the removal; entries below a directory
    // are not checked here.
    if(error == FSE_OK && conflicting_holder(r.volume, r.key, 0, args->thread_id) != Holder::None) {
        error = FSE_ALREADY_OPEN;
    }
    if(error == FSE_OK) {
        error = begin_change(r.volume);
    }
    return error != FSE_OK ? error : card_error(sdcard_unlink(storage->card, r.volume->volume, r.driver_path));
}

FS_Error common_mkdir(Storage* storage, SACommonPath* args) {
    Resolved r;
    // create is true, so a mkdir under "/data" first makes the app's directory.
    FS_Error error = resolve_path(storage, args->path, args->thread_id, storage->path_buffer[0], true, &r);
    if(error == FSE_OK) {
        error = begin_change(r.volume);
    }
    return error != FSE_OK ? error : card_error(sdcard_mkdir(storage->card, r.volume->volume, r.driver_path));
}

FS_Error common_rename(Storage* storage, SACommonRename* args) {
    Resolved from;
    Resolved to;
    // Each path gets its own buffer, because both driver paths must stay valid until the card
    // rename.
    FS_Error error = resolve_path(storage, args->old_path, args->thread_id, storage->path_buffer[0], false, &from);
    if(error == FSE_OK) {
        error = resolve_path(storage, args->new_path, args->thread_id, storage->path_buffer[1], false, &to);
    }
    if(error != FSE_OK) {
        return error;
    }
    if(from.volume != to.volume) {
        return FSE_NOT_IMPLEMENTED; // the client copies across volumes
    }
    // The source is checked first; if the caller already holds it, the caller would wait for
    // itself, so the destination need not be checked.
    Holder holder = holder_at_or_below(from.volume, from.key, args->thread_id);
    if(holder != Holder::Caller) {
        const Holder destination = holder_at_or_below(to.volume, to.key, args->thread_id);
        // A destination holder replaces the source's. For example, with the source held by another
        // thread and the destination by the caller, the answer is Caller.
        holder = destination != Holder::None ? destination : holder;
    }
    args->held_by_caller = holder == Holder::Caller;
    if(holder != Holder::None) {
        return FSE_ALREADY_OPEN;
    }
    error = begin_change(from.volume);
    if(error != FSE_OK) {
        return error;
    }
    return card_error(sdcard_rename(storage->card, from.volume->volume, from.driver_path, to.driver_path));
}

FS_Error common_fs_info(Storage* storage, SACommonFSInfo* args) {
    Resolved r;
    FS_Error error = resolve_path(storage, args->fs_path, args->thread_id, storage->path_buffer[0], false, &r);
    if(error != FSE_OK) {
        return error;
    }
    SdCardVolumeInfo info{};
    error = card_error(sdcard_volume_info(storage->card, r.volume->volume, &info));
    if(error != FSE_OK) {
        return error;
    }
    // For example, 64 sectors of 512 bytes make 32768-byte clusters, so 1000 free clusters give
    // 32,768,000 free bytes.
    const uint64_t cluster_bytes = static_cast<uint64_t>(info.sectors_per_cluster) * info.sector_size;
    if(args->total_space != nullptr) {
        *args->total_space = info.total_clusters * cluster_bytes;
    }
    if(args->free_space != nullptr) {
        *args->free_space = info.free_clusters * cluster_bytes;
    }
    if(args->is_read_only != nullptr) {
        *args->is_read_only = r.volume->read_only;
    }
    return FSE_OK;
}

FS_Error common_timestamp(Storage* storage, SACommonTimestamp* args) {
    Resolved r;
    const FS_Error error = resolve_path(storage, args->path, args->thread_id, storage->path_buffer[0], false, &r);
    // The timestamp is the volume's own, moved by every change anywhere on it, not by this path.
    if(error == FSE_OK) {
        *args->timestamp = r.volume->timestamp;
    }
    return error;
}

// The key of a path for comparison: the volume's key, or the normalised text when the volume would
// refuse the path.
bool comparable_path(Storage* storage, const char* path, TaviThreadId thread_id, char* buffer, const StorageData** volume, char* key) {
    if(resolve_alias(storage, path, thread_id, buffer, false) != FSE_OK) {
        return false;
    }
    *volume = volume_of(storage, buffer);
    if(*volume == nullptr) {
        return false;
    }
    const char* inside = buffer + strlen((*volume)->prefix);
    // When the card refuses the path, upper-cased ASCII text stands in for its key. For example,
    // "/ext/Foo" gives "/FOO", and "/ext" gives "/".
    if(sdcard_path_key(inside, key, STORAGE_PATH_SIZE) != SdCardResultOk) {
        snprintf(key, STORAGE_PATH_SIZE, "%s", inside[0] == '\0' ? "/" : inside);
        for(char* c = key; *c != '\0'; c++) {
            if(*c >= 'a' && *c <= 'z') {
                *c = static_cast<char>(*c - 'a' + 'A');
            }
        }
    }
    return true;
}

bool common_equivalent_path(Storage* storage, SACommonEquivalentPath* args) {
    const StorageData* volume1 = nullptr;
    const StorageData* volume2 = nullptr;
    char key1[STORAGE_PATH_SIZE];
    char key2[STORAGE_PATH_SIZE];
    if(!comparable_path(storage, args->path1, args->thread_id, storage->path_buffer[0], &volume1, key1) ||
       !comparable_path(storage, args->path2, args->thread_id, storage->path_buffer[1], &volume2, key2) ||
       volume1 != volume2) {
        return false;
    }
    // With truncate, path2 must be path1 or lie below it; for example, "/ext/a" and "/ext/a/b"
    // match. Without it, the keys must be equal.
    return args->truncate ? key_at_or_below(key2, key1) : strcmp(key1, key2) == 0;
}

void common_resolve_path(Storage* storage, SACommonResolvePath* args) {
    char* buffer = storage->path_buffer[0];
    // On failure the string keeps its old text. create is true, so resolving "/data" also makes
    // the app's directory.
    if(resolve_alias(storage, tavi_string_get_cstr(args->path), args->thread_id, buffer, true) == FSE_OK) {
        tavi_string_set_str(args->path, buffer);
    }
}

void common_shutdown(Storage* storage) {
    for(StorageData& volume : storage->storage) {
        // Read-only volumes are skipped, and only files open with the write bit are synced.
        if(volume.read_only) {
            continue;
        }
        for(StorageFile* entry = volume.files; entry != nullptr; entry = entry->next) {
            if(entry->card_file != nullptr && (entry->access_mode & FSAM_WRITE) != 0) {
                sdcard_file_sync(entry->card_file);
            }
        }
    }
    // storage_run waits on this bit before taking each message, so later requests stay queued
    // while it is clear.
    tavi_event_flag_clear(storage->gate, STORAGE_GATE_OPEN);
    TAVI_LOG_I("StorageProcessing", "Storage shutdown done");
}

// ---- Volumes ----

// The volume that a format, mount or unmount of path changes: the root of a writable volume.
FS_Error volume_for_change(Storage* storage, const char* path, StorageData** volume) {
    *volume = volume_of_root(storage, path);
    // Only the root of "/ext" or "/bkp" is accepted, and begin_change refuses a read-only volume.
    return *volume == nullptr ? FSE_INVALID_NAME : begin_change(*volume);
}

SdCardResult mount(Storage* storage, StorageData* volume) {
    const SdCardResult result = sdcard_mount(storage->card, volume->volume);
    volume->status = status_after_mount(result);
    return result;
}

SdCardResult unmount(Storage* storage, StorageData* volume) {
    const SdCardResult result = sdcard_unmount(storage->card, volume->volume);
    // The volume counts as not ready after any unmount, whatever the card returned.
    volume->status = StorageStatusNotReady;
    return result;
}

FS_Error sd_format(Storage* storage, const char* path) {
    StorageData* volume = nullptr;
    const FS_Error error = volume_for_change(storage, path, &volume);
    if(error != FSE_OK) {
        return error;
    }
    // The status follows each step, so that a failure leaves the volume's true state behind.
    volume->status = StorageStatusNotAccessible;
    SdCardResult result = sdcard_mkfs(storage->card, volume->volume, SdCardFsTypeNone);
    if(result == SdCardResultOk) {
        volume->status = StorageStatusNoFS;
        // A labelling failure leaves the status at NoFS, and a mount failure leaves it at
        // NotMounted.
        result = sdcard_set_label(storage->card, volume->volume, STORAGE_FORMAT_LABEL);
    }
    if(result == SdCardResultOk) {
        volume->status = StorageStatusNotMounted;
        result = sdcard_mount(storage->card, volume->volume);
    }
    if(result == SdCardResultOk) {
        volume->status = StorageStatusOK;
    }
    return card_error(result);
}

// A step of partitioning; a failure is logged under the step's name.
bool partition_step_done(const char* step, SdCardResult result) {
    if(result != SdCardResultOk) {
        TAVI_LOG_E("StorageExt", "%s failed: %d", step, result);
    }
    return result == SdCardResultOk;
}

FS_Error sd_make_partitions(Storage* storage, const char* path) {
    // Only "/" is accepted, because partitioning rewrites the whole card.
    if(path == nullptr || strcmp(path, "/") != 0) {
        return FSE_INVALID_NAME;
    }
    for(const StorageData& volume : storage->storage) {
        // storage_mount_volumes marks the backup read-only, so a StorageCommandBackupReadOnly with
        // false must come before partitioning.
        if(volume.read_only) {
            return FSE_DENIED;
        }
    }
    for(StorageData& volume : storage->storage) {
        // Both timestamps move before any card work, so a partitioning that fails partway still
        // counts as a change.
        touch(&volume);
    }
    SdCardInfo card{};
    SdCardResult result = sdcard_get_card_info(storage->card, &card);
    if(!partition_step_done("disk_ioctl", result)) {
        return card_error(result);
    }
    result = sdcard_make_partitions(storage->card, kBackupPartitionSectors);
    if(!partition_step_done("f_fdisk", result)) {
        return card_error(result);
    }
    for(StorageData& volume : storage->storage) {
        // After the new table both volumes lack a file system until their mkfs succeeds.
        volume.status = StorageStatusNoFS;
    }
    result = sdcard_mkfs(storage->card, SdCardVolumeBackup, SdCardFsTypeExFat);
    if(!partition_step_done("f_mkfs \"0:/\"", result)) {
        return card_error(result);
    }
    result = sdcard_mkfs(storage->card, SdCardVolumeExternal, SdCardFsTypeExFat);
    if(!partition_step_done("f_mkfs \"1:/\"", result)) {
        return card_error(result);
    }
    // Mounted again, so that the device works on until it restarts.
    for(StorageData& volume : storage->storage) {
        // Mount results are not returned; each volume's status records its own outcome.
        mount(storage, &volume);
    }
    return FSE_OK;
}

FS_Error sd_mount(Storage* storage, const char* path) {
    StorageData* volume = nullptr;
    const FS_Error error = volume_for_change(storage, path, &volume);
    return error != FSE_OK ? error : card_error(mount(storage, volume));
}

FS_Error sd_unmount(Storage* storage, const char* path) {
    StorageData* volume = nullptr;
    const FS_Error error = volume_for_change(storage, path, &volume);
    return error != FSE_OK ? error : card_error(unmount(storage, volume));
}

FS_Error sd_info(Storage* storage, SASDInfo* args) {
    // Any path on a volume is accepted here, unlike format or mount, which need the volume's root.
    StorageData* volume = volume_of(storage, args->path);
    if(volume == nullptr) {
        return FSE_INVALID_NAME;
    }
    if(volume->status != StorageStatusOK) {
        return FSE_NOT_READY;
    }
    SdCardVolumeInfo info{};
    SdCardInfo card{};
    SdCardResult result = sdcard_volume_info(storage->card, volume->volume, &info);
    if(result == SdCardResultOk) {
        result = sdcard_get_card_info(storage->card, &card);
    }
    if(result != SdCardResultOk) {
        return card_error(result);
    }
    SDInfo* out = args->info;
    memset(out, 0, sizeof(*out));
    const uint64_t cluster_bytes = static_cast<uint64_t>(info.sectors_per_cluster) * info.sector_size;
    out->fs_type = static_cast<SDFsType>(info.fs_type);
    // Sizes are reported in KiB and cut to 32 bits.
    out->kb_total = static_cast<uint32_t>(info.total_clusters * cluster_bytes / 1024);
    out->kb_free = static_cast<uint32_t>(info.free_clusters * cluster_bytes / 1024);
    out->cluster_size = static_cast<uint16_t>(info.sectors_per_cluster);
    out->sector_size = static_cast<uint16_t>(info.sector_size);
    snprintf(out->label, sizeof(out->label), "%s", info.label);
    out->manufacturer_id = card.manufacturer_id;
    snprintf(out->oem_id, sizeof(out->oem_id), "%s", card.oem_id);
    snprintf(out->product_name, sizeof(out->product_name), "%s", card.product_name);
    out->product_revision_major = card.product_revision_major;
    out->product_revision_minor = card.product_revision_minor;
    out->product_serial_number = card.product_serial_number;
    out->manufacturing_month = card.manufacturing_month;
    out->manufacturing_year = card.manufacturing_year;
    return FSE_OK;
}

FS_Error sd_status(Storage* storage, const char* path) {
    const StorageData* volume = volume_of(storage, path);
    if(volume == nullptr) {
        return FSE_INVALID_NAME;
    }
    // Every status but OK and NotReady, such as NoFS or NotMounted, reports FSE_INTERNAL.
    switch(volume->status) {
    case StorageStatusOK:
        return FSE_OK;
    case StorageStatusNotReady:
        return FSE_NOT_READY;
    default:
        return FSE_INTERNAL;
    }
}

// A volume's first mount; `name` leads the log line of a failure.
bool mount_at_start(Storage* storage, StorageData* volume, const char* name) {
    mount(storage, volume);
    if(volume->status == StorageStatusOK) {
        return true;
    }
    TAVI_LOG_E(STORAGE_TAG, "%s mount failed: %s", name, storage_status_get_desc(volume->status));
    return false;
}

} // namespace

// ---- The service ----

extern "C" Storage* storage_alloc(SdCard* card) {
    tavi_check(card);
    auto* storage = static_cast<Storage*>(tavi_malloc(sizeof(Storage)));
    storage->message_queue = tavi_message_queue_alloc(STORAGE_QUEUE_SIZE, sizeof(StorageMessage));
    storage->gate = tavi_event_flag_alloc();
    // The gate starts open, so requests are served from the first loop.
    tavi_event_flag_set(storage->gate, STORAGE_GATE_OPEN);
    storage->pubsub = tavi_pubsub_alloc();
    for(char*& buffer : storage->path_buffer) {
        buffer = static_cast<char*>(tavi_malloc(STORAGE_PATH_SIZE));
    }
    storage->card = card;
    const uint32_t now = tavi_hal_rtc_get_timestamp();
    // Both volumes start writable and not ready; storage_mount_volumes mounts them and makes the
    // backup read-only.
    storage->storage[ST_BKP] = {SdCardVolumeBackup, STORAGE_BKP_PATH_PREFIX, StorageStatusNotReady, nullptr, now, false};
    storage->storage[ST_EXT] = {SdCardVolumeExternal, STORAGE_EXT_PATH_PREFIX, StorageStatusNotReady, nullptr, now, false};
    return storage;
}

extern "C" void storage_free(Storage* storage) {
    tavi_check(storage);
    for(StorageData& volume : storage->storage) {
        // Each entry is closed on the card and unlinked; the Files that clients hold are not freed
        // here.
        while(volume.files != nullptr) {
            StorageFile* entry = volume.files;
            if(entry->card_file != nullptr) {
                sdcard_file_close(entry->card_file);
            }
            if(entry->card_dir != nullptr) {
                sdcard_dir_close(entry->card_dir);
            }
            remove_entry(&volume, entry);
        }
    }
    tavi_message_queue_free(storage->message_queue);
    tavi_event_flag_free(storage->gate);
    tavi_pubsub_free(storage->pubsub);
    for(char* buffer : storage->path_buffer) {
        tavi_free(buffer);
    }
    tavi_free(storage);
}

extern "C" void storage_mount_volumes(Storage* storage) {
    // A failed card init returns before anything is mounted, leaving both volumes not ready and
    // the backup writable.
    const int32_t code = sdcard_init_card(storage->card);
    if(code != 0) {
        TAVI_LOG_E(STORAGE_TAG, "Storage bsp init failed: %d", (int)code);
        return;
    }
    StorageData* backup = &storage->storage[ST_BKP];
    StorageData* external = &storage->storage[ST_EXT];
    if(mount_at_start(storage, backup, "Backup")) {
        SdCardVolumeInfo info{};
        const SdCardResult result = sdcard_volume_info(storage->card, backup->volume, &info);
        if(result != SdCardResultOk) {
            TAVI_LOG_E(STORAGE_TAG, "Backup check failed: %s", storage_status_get_desc(status_after_mount(result)));
            unmount(storage, backup);
        } else {
            const uint64_t size =
                info.total_clusters * info.sectors_per_cluster * static_cast<uint64_t>(info.sector_size);
            if(size > STORAGE_BACKUP_MAX_BYTES) {
                TAVI_LOG_E(
                    STORAGE_TAG,
                    "Backup partition is too big, probably old partition table, size: %lluMiB",
                    (unsigned long long)(size >> 20));
                unmount(storage, backup);
                return;
            }
        }
    }
    // The backup becomes read-only whether or not its mount and check succeeded.
    backup->read_only = true;
    mount_at_start(storage, external, "External");
}

extern "C" void storage_process_message(Storage* storage, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    switch(message->command) {
    case StorageCommandFileOpen:
        ret->bool_value = file_open(storage, &data->fopen);
        break;
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        ret->bool_value = file_close(storage, data->file.file);
        break;
    case StorageCommandFileRead:
        ret->uint16_value = file_read(storage, &data->fread);
        break;
    case StorageCommandFileWrite:
        ret->uint16_value = file_write(storage, &data->fwrite);
        break;
    case StorageCommandFileSeek:
        ret->bool_value = file_seek(storage, &data->fseek);
        break;
    case StorageCommandFileTell:
    case StorageCommandFileSize: {
        StorageFile* entry = open_handle(storage, data->file.file, false);
        // An unknown handle reads as 0; its error was already set by open_handle.
        ret->uint64_value = 0;
        if(entry != nullptr) {
            ret->uint64_value = message->command == StorageCommandFileTell ? sdcard_file_tell(entry->card_file)
                                                                            : sdcard_file_size(entry->card_file);
            set_error(data->file.file, FSE_OK, 0);
        }
        break;
    }
    case StorageCommandFileTruncate:
    case StorageCommandFileSync: {
        StorageFile* entry = file_for_change(storage, data->file.file);
        const bool truncate = message->command == StorageCommandFileTruncate;
        ret->bool_value = entry != nullptr &&
                          card_done(data->file.file, truncate ? sdcard_file_truncate(entry->card_file)
                                                              : sdcard_file_sync(entry->card_file));
        break;
    }
    case StorageCommandFileEof: {
        StorageFile* entry = open_handle(storage, data->file.file, false);
        // An unknown handle reports end of file.
        ret->bool_value = entry == nullptr || sdcard_file_eof(entry->card_file);
        if(entry != nullptr) {
            set_error(data->file.file, FSE_OK, 0);
        }
        break;
    }
    case StorageCommandDirOpen:
        ret->bool_value = dir_open(storage, &data->dopen);
        break;
    case StorageCommandDirRead:
        ret->bool_value = dir_read(storage, &data->dread);
        break;
    case StorageCommandDirRewind: {
        StorageFile* entry = open_handle(storage, data->file.file, true);
        ret->bool_value = entry != nullptr && card_done(data->file.file, sdcard_dir_rewind(entry->card_dir));
        break;
    }
    case StorageCommandCommonTimestamp:
        ret->error_value = common_timestamp(storage, &data->ctimestamp);
        break;
    case StorageCommandCommonStat:
        ret->error_value = common_stat(storage, &data->cstat);
        break;
    case StorageCommandCommonRemove:
        ret->error_value = common_remove(storage, &data->cpath);
        break;
    case StorageCommandCommonMkDir:
        ret->error_value = common_mkdir(storage, &data->cpath);
        break;
    case StorageCommandCommonFSInfo:
        ret->error_value = common_fs_info(storage, &data->cfsinfo);
        break;
    case StorageCommandSDFormat:
        ret->error_value = sd_format(storage, data->cpath.path);
        break;
    case StorageCommandSDMakePartitions:
        ret->error_value = sd_make_partitions(storage, data->cpath.path);
        break;
    case StorageCommandSDUnmount:
        ret->error_value = sd_unmount(storage, data->cpath.path);
        break;
    case StorageCommandSDMount:
        ret->error_value = sd_mount(storage, data->cpath.path);
        break;
    case StorageCommandSDInfo:
        ret->error_value = sd_info(storage, &data->sdinfo);
        break;
    case StorageCommandSDStatus:
        ret->error_value = sd_status(storage, data->cpath.path);
        break;
    case StorageCommandCommonResolvePath:
        common_resolve_path(storage, &data->cresolvepath);
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = common_equivalent_path(storage, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        // Nothing is written to the return data for this command.
        storage->storage[ST_BKP].read_only = data->backup.readonly;
        break;
    case StorageCommandCommonShutdown:
        common_shutdown(storage);
        break;
    case StorageCommandCommonRename:
        ret->error_value = common_rename(storage, &data->crename);
        break;
    case StorageCommandStop:
        // The loop ends after this message has been answered.
        storage->stopped = true;
        break;
    }
}

extern "C" void storage_run(Storage* storage) {
    StorageMessage message;
    while(!storage->stopped) {
        // NoClear leaves the bit set, so the gate stays open for the next request.
        tavi_event_flag_wait(storage->gate, STORAGE_GATE_OPEN, TaviFlagWaitAny | TaviFlagNoClear, TaviWaitForever);
        tavi_check(tavi_message_queue_get(storage->message_queue, &message, TaviWaitForever) == TaviStatusOk);
        storage_process_message(storage, &message);
        // Both buffers are cleared after each request, so no path carries over into the next one.
        memset(storage->path_buffer[0], 0, STORAGE_PATH_SIZE);
        memset(storage->path_buffer[1], 0, STORAGE_PATH_SIZE);
        // The last touch of the request: its caller may free the flag and the message at once.
        api_lock_unlock(message.lock);
    }
}

extern "C" int32_t storage_srv(void* context) {
    (void)context;
    // Volumes are mounted and the POSIX layer set up before the record is published, so the first
    // clients find mounted volumes.
    Storage* storage = storage_alloc(sdcard_get_default());
    storage_mount_volumes(storage);
    storage_posix_init(storage);
    tavi_record_create(RECORD_STORAGE, storage);
    storage_run(storage);
    return 0; // storage_run ends only on a test's request
}
