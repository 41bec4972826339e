// Internals of the storage service: the service record, volumes, open entries and request messages.
#pragma once

#include "storage.h"

#include "tavi/port/sdcard.h"
#include "tavi/core/core.h"

#define STORAGE_TAG "Storage"
#define STORAGE_GATE_OPEN (1u << 0)
#define STORAGE_QUEUE_SIZE 8
#define STORAGE_CHUNK_MAX 65535u
#define STORAGE_FORMAT_LABEL "Dovra SD"
// A backup volume above this size belongs to an old partition table.
#define STORAGE_BACKUP_MAX_BYTES 0x200FFFFFull

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_COUNT = 2,
} StorageType;

struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id; // the card's own result
    Storage* storage;
};

// An open file or directory, or a handle being opened.
typedef struct StorageFile {
    struct StorageFile* next;
    File* file;
    uint32_t id;
    SdCardFile* card_file;
    SdCardDir* card_dir;
    TaviString* path; // as requested, alias resolved
    TaviString* key;  // the volume's form of the path, for the conflict rule
    uint8_t access_mode; // 0 for directories
    TaviThreadId thread_id; // the opener: a conflict with its own handle is not worth waiting for
} StorageFile;

typedef struct {
    SdCardVolume volume;
    const char* prefix;
    StorageStatus status;
    StorageFile* files;
    uint32_t timestamp;
    bool read_only;
} StorageData;

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    // A rename within one volume, in one step.
    StorageCommandCommonRename = 29,
    // Ends the service loop (tests only; the device's service never ends).
    StorageCommandStop = 30,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    TaviThreadId thread_id;
    bool held_by_caller; // answer: the refusing handle is the caller's own
} SAFileOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SAFileRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SAFileWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SAFileSeek;

typedef struct {
    File* file;
} SAFile;

typedef struct {
    File* file;
    const char* path;
    TaviThreadId thread_id;
    bool held_by_caller; // answer: the refusing handle is the caller's own
} SADirOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADirRead;

typedef struct {
    const char* path;
    TaviThreadId thread_id;
} SACommonPath;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    TaviThreadId thread_id;
} SACommonTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    TaviThreadId thread_id;
} SACommonStat;

typedef struct {
    const char* old_path;
    const char* new_path;
    TaviThreadId thread_id;
    bool held_by_caller; // answer: a refusing handle is the caller's own
} SACommonRename;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    TaviThreadId thread_id;
} SACommonFSInfo;

typedef struct {
    const char* path;
    SDInfo* info;
} SASDInfo;

typedef struct {
    TaviString* path;
    TaviThreadId thread_id;
} SACommonResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool truncate;
    TaviThreadId thread_id;
} SACommonEquivalentPath;

typedef struct {
    bool readonly;
} SABackupReadOnly;

typedef union {
    SAFileOpen fopen;
    SAFileRead fread;
    SAFileWrite fwrite;
    SAFileSeek fseek;
    SAFile file;
    SADirOpen dopen;
    SADirRead dread;
    SACommonPath cpath;
    SACommonTimestamp ctimestamp;
    SACommonStat cstat;
    SACommonRename crename;
    SACommonFSInfo cfsinfo;
    SASDInfo sdinfo;
    SACommonResolvePath cresolvepath;
    SACommonEquivalentPath cequivpath;
    SABackupReadOnly backup;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
} SAReturn;

typedef struct {
    TaviApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

struct Storage {
    TaviMessageQueue* message_queue;
    TaviEventFlag* gate;
    TaviPubSub* pubsub;
    StorageData storage[ST_COUNT];
    char* path_buffer[2]; // STORAGE_PATH_SIZE each, for the paths of one request
    SdCard* card;
    uint32_t next_file_id;
    bool stopped;
};

#ifdef __cplusplus
extern "C" {
#endif

// The service without its record: queue, gate, hub and volumes (not yet mounted).
Storage* storage_alloc(SdCard* card);
// Tests only: after storage_run has returned.
void storage_free(Storage* storage);
// Initialises the card and mounts the volumes; runs on the storage thread.
void storage_mount_volumes(Storage* storage);
// Serves requests until a StorageCommandStop.
void storage_run(Storage* storage);
void storage_process_message(Storage* storage, StorageMessage* message);
// Tests only: makes storage_run return.
void storage_stop(Storage* storage);
// Makes the POSIX-style layer use this storage.
void storage_posix_init(Storage* storage);

#ifdef __cplusplus
}
#endif
