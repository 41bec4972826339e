// The storage service: files and directories on the SD card's two volumes, for every thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavi/core/pubsub.h"
#include "tavi/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

#define EXT_PATH(path) STORAGE_EXT_PATH_PREFIX "/" path
#define BKP_PATH(path) STORAGE_BKP_PATH_PREFIX "/" path
#define APP_DATA_PATH(path) STORAGE_APP_DATA_PATH_PREFIX "/" path
#define APP_ASSETS_PATH(path) STORAGE_APP_ASSETS_PATH_PREFIX "/" path

// Every path, with its alias resolved, fits this many bytes including the end.
#define STORAGE_PATH_SIZE 256

typedef struct Storage Storage;

typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum {
    FSAM_READ = (1 << 0),
    FSAM_WRITE = (1 << 1),
    FSAM_READ_WRITE = FSAM_READ | FSAM_WRITE,
} FS_AccessMode;

typedef enum {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode;

typedef enum {
    FSF_DIRECTORY = (1 << 0),
} FS_Flags;

typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

// A file or directory handle, allocated by its client.
typedef struct File File;

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

#define SD_LABEL_LENGTH 34

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors per cluster
    uint16_t sector_size;  // 512
    char label[SD_LABEL_LENGTH];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

// The service thread (entry of the service table).
int32_t storage_srv(void* context);

// ---- Files ----

File* storage_file_alloc(Storage* storage);
// Closes the handle first when it is open.
void storage_file_free(File* file);
// Waits while another thread's handle holds the path in a conflicting way (a writer, or any handle
// when this one writes), then opens. A conflicting handle of the calling thread itself is
// FSE_ALREADY_OPEN at once: that wait would never end.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
// Reading past the end gives fewer bytes with FSE_OK.
size_t storage_file_read(File* file, void* buffer, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buffer, size_t bytes_to_write);
// from_start false: relative to the current position, forward only.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
int32_t storage_file_get_internal_error(File* file);
const char* storage_file_get_error_desc(File* file);
// True for an existing file (not a directory).
bool storage_file_exists(Storage* storage, const char* path);

// ---- Directories ----

// Waits while another thread holds the directory open, then opens; open by the calling thread itself,
// FSE_ALREADY_OPEN at once.
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// The next entry; false at the end (error FSE_NOT_EXIST). fileinfo and name may be null.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);
bool storage_dir_exists(Storage* storage, const char* path);

// ---- Common ----

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// Removes a file or an empty directory; an open path is FSE_ALREADY_OPEN (no waiting).
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
// Renames a file or a directory. On one volume the rename is a single step that replaces an existing
// destination file; across volumes the source is copied first and the destination is replaced only
// once the copy is complete. A directory cannot move onto a file, onto itself or into its own subtree
// (FSE_INVALID_NAME); a file renamed onto itself is left as it is.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
// Replaces new_path by old_path in one step, both on one volume (else FSE_NOT_IMPLEMENTED), as a save
// does: while another thread holds either path open, waits for it to close, as an opener waits. A path
// the calling thread holds itself is FSE_ALREADY_OPEN at once.
FS_Error storage_common_replace(Storage* storage, const char* old_path, const char* new_path);
// Copies a file or a directory tree; an existing destination file is an error (FSE_EXIST, also for a
// file copied onto itself). A failed copy leaves no partial destination behind.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
bool storage_common_exists(Storage* storage, const char* path);
// Sizes in bytes; any output may be null.
FS_Error storage_common_fs_info(
    Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only);
// The real-time-clock seconds of the last change on the path's volume.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
// Whether two paths name the same entry (case ignored, aliases resolved). With truncate, whether
// path2 is path1 or lies below it.
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool truncate);
// Replaces an alias at the start of the path by what it stands for, and creates the application's
// directory of a "/data" path.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, TaviString* path);
// Syncs every file open for writing and stops serving requests until the device restarts.
void storage_common_shutdown(Storage* storage);
const char* storage_error_get_desc(FS_Error error_id);
const char* storage_status_get_desc(StorageStatus status);
TaviPubSub* storage_get_pubsub(Storage* storage);

// ---- Volumes ----

// path: "/ext" or "/bkp".
FS_Error storage_sd_format(Storage* storage, const char* path);
// path: "/". Writes the partition table (256 MiB backup volume, the rest external) and new file
// systems on both volumes. The device is restarted afterwards.
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
const char* sd_api_get_fs_type_text(SDFsType fs_type);
void storage_backup_set_readonly(Storage* storage, bool readonly);

// ---- Helpers ----

// True also when the path did not exist.
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
// True also when the directory existed.
bool storage_simply_mkdir(Storage* storage, const char* path);
// Clears the buffer and reads at most size − 1 bytes, so the content is always terminated. Returns the
// bytes read (0 for a buffer of size 0, which is left untouched).
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t size);
// Creates or truncates the file and writes the buffer.
bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length);
// A name for a new file in dirname: the name itself, or the name followed by the first number n = 1, 2,
// … for which dirname/name<n><extension> does not exist. The result (without the extension) is shorter
// than max_len, so that it fits a buffer of max_len bytes with its end; false, with nextfilename empty,
// when no free name fits.
bool storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    TaviString* nextfilename,
    uint8_t max_len);

#ifdef __cplusplus
}
#endif
