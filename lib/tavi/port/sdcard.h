/* The SD card driver the storage service is written against: the card, its two FAT volumes, files,
 * directories and names. The host build implements it over host directories (targets/host/sdcard); a
 * board build implements it over the SD/MMC driver and its FAT file system. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Paths are volume-relative: "" or "/" is the volume root, otherwise "/" followed by names separated by
 * single "/" ("/apps_data/time/settings.json"). A path can never leave its volume: ".", "..", empty names
 * (so "//" and a trailing "/"), backslashes, control characters and FAT's forbidden characters are refused
 * with SdCardResultInvalidName before anything is touched. Names are compared without regard to case and
 * keep the case they were created with; trailing dots and blanks of a name are dropped as FAT drops them;
 * a name holds at most 255 characters. Directory listings come in creation order.
 *
 * Every function may be called from any thread; calls on one card are serialised.
 */

typedef struct SdCard SdCard;
typedef struct SdCardFile SdCardFile;
typedef struct SdCardDir SdCardDir;

/*
 * Results. The values are those of the storage service's FS_Error, one to one:
 *
 *   SdCardResultOk               0  FSE_OK
 *   SdCardResultNotReady         1  FSE_NOT_READY          card not initialised, volume not mounted
 *   SdCardResultExist            2  FSE_EXIST              the name is taken
 *   SdCardResultNotExist         3  FSE_NOT_EXIST          no such file or path, no file system, end of a listing
 *   SdCardResultInvalidParameter 4  FSE_INVALID_PARAMETER  bad argument, handle invalidated by unmount or format
 *   SdCardResultDenied           5  FSE_DENIED             wrong access, directory not empty, volume full, a host's link
 *   SdCardResultInvalidName      6  FSE_INVALID_NAME       the path breaks the naming rules above
 *   SdCardResultInternal         7  FSE_INTERNAL           card or driver failure, damaged volume, injected write failure
 *   SdCardResultNotImplemented   8  FSE_NOT_IMPLEMENTED
 *   SdCardResultAlreadyOpen      9  FSE_ALREADY_OPEN       a writer holds the file, or it is open and cannot be removed
 */
typedef enum {
    SdCardResultOk = 0,
    SdCardResultNotReady = 1,
    SdCardResultExist = 2,
    SdCardResultNotExist = 3,
    SdCardResultInvalidParameter = 4,
    SdCardResultDenied = 5,
    SdCardResultInvalidName = 6,
    SdCardResultInternal = 7,
    SdCardResultNotImplemented = 8,
    SdCardResultAlreadyOpen = 9,
} SdCardResult;

/* Volume numbers; the backup volume is the first partition. */
typedef enum {
    SdCardVolumeBackup = 0,
    SdCardVolumeExternal = 1,
} SdCardVolume;

#define SDCARD_VOLUME_COUNT 2

/* File-system types, with the values of SDFsType. SdCardFsTypeNone: no file system on the volume. */
typedef enum {
    SdCardFsTypeNone = 0,
    SdCardFsTypeFat12 = 1,
    SdCardFsTypeFat16 = 2,
    SdCardFsTypeFat32 = 3,
    SdCardFsTypeExFat = 4,
} SdCardFsType;

/* Access bits, with the values of FS_AccessMode. */
typedef enum {
    SdCardAccessRead = 1,
    SdCardAccessWrite = 2,
    SdCardAccessReadWrite = 3,
} SdCardAccess;

/* How to open, with the values of FS_OpenMode; exactly one is given. */
typedef enum {
    SdCardOpenExisting = 1,  /* fails when missing */
    SdCardOpenAlways = 2,    /* opens or creates */
    SdCardOpenAppend = 4,    /* opens or creates, positioned at the end */
    SdCardCreateNew = 8,     /* fails when it exists */
    SdCardCreateAlways = 16, /* creates or truncates */
} SdCardOpenMode;

#define SDCARD_SECTOR_SIZE 512u
/* The backup partition of the standard layout: 256 MiB. */
#define SDCARD_BACKUP_PARTITION_SECTORS 0x80000u
/* A label holds at most 11 characters; the buffer takes 11 characters of up to 3 bytes and the end. */
#define SDCARD_LABEL_MAX_CHARS 11
#define SDCARD_LABEL_SIZE 34
#define SDCARD_NAME_MAX_CHARS 255

/* Card identification, as the card's identification register gives it. */
typedef struct {
    uint64_t sector_count;
    uint32_t sector_size; /* always SDCARD_SECTOR_SIZE */
    uint8_t manufacturer_id;
    char oem_id[3];       /* 2 characters */
    char product_name[6]; /* 5 characters */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month; /* 1..12 */
    uint16_t manufacturing_year;
} SdCardInfo;

/* A mounted volume's geometry and use. Bytes are clusters × sectors_per_cluster × sector_size. */
typedef struct {
    SdCardFsType fs_type;
    uint32_t sector_size;
    uint32_t sectors_per_cluster;
    uint64_t first_sector;  /* where the partition starts on the card */
    uint64_t sector_count;  /* partition size */
    uint64_t total_clusters;
    uint64_t free_clusters;
    char label[SDCARD_LABEL_SIZE];
} SdCardVolumeInfo;

#define SDCARD_FILE_INFO_DIRECTORY 1u

typedef struct {
    uint32_t flags; /* SDCARD_FILE_INFO_DIRECTORY */
    uint64_t size;  /* bytes; 0 for directories */
    int64_t modified; /* seconds since 1970-01-01 UTC */
} SdCardFileInfo;

/* ---- The card ---- */

/* The card the storage service uses. */
SdCard* sdcard_get_default(void);

/* Initialises the card; volumes stay unmounted. Returns 0, or the driver's non-zero code for a card that
 * cannot be used. */
int32_t sdcard_init_card(SdCard* card);

/* True when the card is initialised and answering. */
bool sdcard_alive(SdCard* card);
SdCardResult sdcard_get_card_info(SdCard* card, SdCardInfo* info);

/* ---- Volumes ---- */

/* Mounting a volume without a file system (or without a partition) is SdCardResultNotExist. Mounting a
 * mounted volume does nothing. */
SdCardResult sdcard_mount(SdCard* card, SdCardVolume volume);
/* Unmounting invalidates the volume's open handles (they can only be closed). */
SdCardResult sdcard_unmount(SdCard* card, SdCardVolume volume);
bool sdcard_is_mounted(SdCard* card, SdCardVolume volume);

/* Creates a new, empty file system: unmounts the volume, empties its directory, clears the label and
 * the damage. SdCardFsTypeNone picks a FAT type that suits the partition size. The volume must have a
 * partition. */
SdCardResult sdcard_mkfs(SdCard* card, SdCardVolume volume, SdCardFsType type);
/* Writes a new partition table: the backup partition of first_sectors sectors and the external one of
 * the remaining sectors. Both volumes are unmounted and emptied and have no file system afterwards. */
SdCardResult sdcard_make_partitions(SdCard* card, uint64_t first_sectors);

/* Geometry, free space and label of a mounted volume. */
SdCardResult sdcard_volume_info(SdCard* card, SdCardVolume volume, SdCardVolumeInfo* info);
/* Label of a volume that has a file system (mounted or not). FAT types keep labels in upper case. A
 * label is at most SDCARD_LABEL_MAX_CHARS characters and SDCARD_LABEL_SIZE − 1 bytes, without control
 * characters and without " * + , . / : ; < = > ? [ \ ] | ; an empty label removes it. */
SdCardResult sdcard_get_label(SdCard* card, SdCardVolume volume, char* label, size_t label_size);
SdCardResult sdcard_set_label(SdCard* card, SdCardVolume volume, const char* label);

/* ---- Files ---- */

/*
 * Opens a file. access is SdCardAccess bits, mode one SdCardOpenMode. Opening a directory fails as on
 * FAT: SdCardResultNotExist with SdCardOpenExisting, SdCardResultDenied with the creating modes. A file
 * open for writing cannot be opened again, and a file open at all cannot be opened for writing
 * (SdCardResultAlreadyOpen). Seeking past the end of a file open for writing extends it.
 */
SdCardResult sdcard_file_open(
    SdCard* card,
    SdCardVolume volume,
    const char* path,
    uint8_t access,
    uint8_t mode,
    SdCardFile** file);
/* Releases the handle in every case, also after an error. */
SdCardResult sdcard_file_close(SdCardFile* file);
/* Reading past the end gives fewer bytes and SdCardResultOk. */
SdCardResult sdcard_file_read(SdCardFile* file, void* buffer, size_t count, size_t* done);
/* A full volume (or FAT32's 4 GiB file limit) gives fewer bytes and SdCardResultOk. */
SdCardResult sdcard_file_write(SdCardFile* file, const void* buffer, size_t count, size_t* done);
SdCardResult sdcard_file_seek(SdCardFile* file, uint64_t position);
uint64_t sdcard_file_tell(SdCardFile* file);
uint64_t sdcard_file_size(SdCardFile* file);
bool sdcard_file_eof(SdCardFile* file);
/* Cuts the file at the current position. */
SdCardResult sdcard_file_truncate(SdCardFile* file);
SdCardResult sdcard_file_sync(SdCardFile* file);

/* ---- Directories ---- */

/* Opening a file as a directory is SdCardResultNotExist. */
SdCardResult sdcard_dir_open(SdCard* card, SdCardVolume volume, const char* path, SdCardDir** dir);
/* The next entry in creation order; SdCardResultNotExist at the end. The name is cut to name_size − 1
 * bytes and always terminated (name may be NULL when name_size is 0). info may be NULL. */
SdCardResult sdcard_dir_read(SdCardDir* dir, SdCardFileInfo* info, char* name, size_t name_size);
SdCardResult sdcard_dir_rewind(SdCardDir* dir);
/* Releases the handle in every case. */
SdCardResult sdcard_dir_close(SdCardDir* dir);

/* ---- Names ---- */

/* info may be NULL. The root is a directory. */
SdCardResult sdcard_stat(SdCard* card, SdCardVolume volume, const char* path, SdCardFileInfo* info);
SdCardResult sdcard_mkdir(SdCard* card, SdCardVolume volume, const char* path);
/* Removes a file or an empty directory; a directory with entries is SdCardResultDenied, an open one
 * SdCardResultAlreadyOpen. */
SdCardResult sdcard_unlink(SdCard* card, SdCardVolume volume, const char* path);
/*
 * Renames within one volume, atomically. A file renamed onto an existing file replaces it in one step
 * (the way to save a file safely: write a temporary file, then rename it over the old one). Renaming
 * onto an existing directory, a directory onto an existing file, or a directory into its own subtree
 * fails (SdCardResultExist, SdCardResultExist, SdCardResultInvalidName). A rename that only changes case
 * renames. Neither file may be open.
 */
SdCardResult sdcard_rename(SdCard* card, SdCardVolume volume, const char* from, const char* to);
/* Sets the modification time (seconds since 1970-01-01 UTC). */
SdCardResult sdcard_set_time(SdCard* card, SdCardVolume volume, const char* path, int64_t modified);

/* The form under which the volume compares a path: names upper-cased as the volume folds them,
 * trailing dots and blanks dropped, the root as "/". Two paths that name the same entry have the same
 * key. Fails with SdCardResultInvalidName for a path the volume refuses, and SdCardResultInvalidParameter
 * when the key does not fit key_size bytes. */
SdCardResult sdcard_path_key(const char* path, char* key, size_t key_size);

#ifdef __cplusplus
}
#endif
