// A small POSIX-style file layer over the storage service, for library code that opens files by name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Open flags, with the values of the device's C library.
#define STORAGE_O_RDONLY 0x0000
#define STORAGE_O_WRONLY 0x0001
#define STORAGE_O_RDWR 0x0002
#define STORAGE_O_ACCMODE 0x0003
#define STORAGE_O_APPEND 0x0008
#define STORAGE_O_CREAT 0x0200
#define STORAGE_O_TRUNC 0x0400
#define STORAGE_O_EXCL 0x0800

#define STORAGE_SEEK_SET 0
#define STORAGE_SEEK_CUR 1
#define STORAGE_SEEK_END 2

#define STORAGE_S_IFREG 0100000

// Descriptors are the lowest free number from 0 upward; at most this many are open at once.
#define STORAGE_POSIX_MAX_OPEN 65535

typedef struct {
    uint32_t st_mode; // STORAGE_S_IFREG
    uint64_t st_size;
} StoragePosixStat;

// Access: write-only → FSAM_WRITE, read-write → FSAM_READ_WRITE, else FSAM_READ. Open mode: truncate →
// FSOM_CREATE_ALWAYS, else exclusive → FSOM_CREATE_NEW, else append → FSOM_OPEN_APPEND, else create →
// FSOM_OPEN_ALWAYS, else FSOM_OPEN_EXISTING. Returns the descriptor, or −1.
int _open(const char* name, int flags);
int _close(int fd);
// Bytes transferred, or −1.
int _read(int fd, void* buffer, size_t count);
int _write(int fd, const void* buffer, size_t count);
// The new position, or −1 (also for a negative or unreachable position).
int64_t _lseek(int fd, int64_t offset, int whence);
int _fstat(int fd, StoragePosixStat* st);
int _isatty(int fd);

#ifdef __cplusplus
}
#endif
