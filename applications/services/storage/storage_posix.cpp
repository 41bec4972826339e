// The POSIX-style file layer: numbered descriptors over storage file handles.
#include "storage_posix.h"

#include "storage_i.h"

namespace {

// The storage that every descriptor's File is allocated from; storage_posix_init sets it under
// posix_mutex, and _open refuses to run before that.
Storage* posix_storage = nullptr;
TaviMutex* posix_mutex = nullptr;
// Table indexed by descriptor number, where a null slot is free; take_descriptor grows it by
// doubling and nothing here shrinks it.
File** descriptors = nullptr;
size_t descriptor_capacity = 0;

// Yields null for a negative or out-of-range number and for a free slot, so each caller needs only
// one null check; the lock keeps the read from racing with a reallocation in take_descriptor.
File* file_of(int fd) {
    tavi_check(posix_mutex);
    tavi::MutexLock lock(posix_mutex);
    if(fd < 0 || static_cast<size_t>(fd) >= descriptor_capacity) {
        return nullptr;
    }
    return descriptors[fd];
}

// The lowest free descriptor, now holding the file; −1 when all are taken.
int take_descriptor(File* file) {
    tavi::MutexLock lock(posix_mutex);
    // Scans for the lowest null slot; when every slot up to the capacity is taken, fd ends equal
    // to the capacity and the table must grow.
    size_t fd = 0;
    while(fd < descriptor_capacity && descriptors[fd] != nullptr) {
        fd++;
    }
    // The limit is checked before growing, so a full set of STORAGE_POSIX_MAX_OPEN descriptors
    // yields −1 without allocating.
    if(fd >= STORAGE_POSIX_MAX_OPEN) {
        return -1;
    }
    if(fd == descriptor_capacity) {
        // Capacity goes 16, 32, 64 and so on; the new slots are nulled so later scans see them as
        // free.
        const size_t capacity = descriptor_capacity == 0 ? 16 : descriptor_capacity * 2;
        descriptors = static_cast<File**>(tavi_realloc(descriptors, capacity * sizeof(File*)));
        for(size_t i = descriptor_capacity; i < capacity; i++) {
            descriptors[i] = nullptr;
        }
        descriptor_capacity = capacity;
    }
    descriptors[fd] = file;
    return static_cast<int>(fd);
}

} // namespace

extern "C" void storage_posix_init(Storage* storage) {
    tavi_check(storage);
    // The mutex is made on the first call only; a later call just swaps the storage under the
    // lock.
    if(posix_mutex == nullptr) {
        posix_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    }
    tavi::MutexLock lock(posix_mutex);
    posix_storage = storage;
}

extern "C" int _open(const char* name, int flags) {
    tavi_check(posix_storage && name);
    FS_AccessMode access = FSAM_READ;
    if((flags & STORAGE_O_ACCMODE) == STORAGE_O_WRONLY) {
        access = FSAM_WRITE;
    } else if((flags & STORAGE_O_ACCMODE) == STORAGE_O_RDWR) {
        access = FSAM_READ_WRITE;
    }
    // The flags are tested in a fixed order, so truncate wins over exclusive. For example,
    // O_CREAT|O_EXCL gives FSOM_CREATE_NEW, and O_CREAT|O_TRUNC gives FSOM_CREATE_ALWAYS.
    FS_OpenMode mode = FSOM_OPEN_EXISTING;
    if(flags & STORAGE_O_TRUNC) {
        mode = FSOM_CREATE_ALWAYS;
    } else if(flags & STORAGE_O_EXCL) {
        mode = FSOM_CREATE_NEW;
    } else if(flags & STORAGE_O_APPEND) {
        mode = FSOM_OPEN_APPEND;
    } else if(flags & STORAGE_O_CREAT) {
        mode = FSOM_OPEN_ALWAYS;
    }
    File* file = storage_file_alloc(posix_storage);
    if(!storage_file_open(file, name, access, mode)) {
        storage_file_free(file);
        return -1;
    }
    // When no descriptor is free, the handle is freed and −1 goes back to the caller.
    const int fd = take_descriptor(file);
    if(fd < 0) {
        storage_file_free(file);
    }
    return fd;
}

extern "C" int _close(int fd) {
    File* file = nullptr;
    {
        tavi_check(posix_mutex);
        tavi::MutexLock lock(posix_mutex);
        // The slot is emptied under the lock so its number can be reused at once; the storage
        // close then runs outside the lock.
        if(fd < 0 || static_cast<size_t>(fd) >= descriptor_capacity || descriptors[fd] == nullptr) {
            return -1;
        }
        file = descriptors[fd];
        descriptors[fd] = nullptr;
    }
    const bool closed = storage_file_close(file);
    storage_file_free(file);
    return closed ? 0 : -1;
}

extern "C" int _read(int fd, void* buffer, size_t count) {
    File* file = file_of(fd);
    // Counts above the int range are refused, so the byte count always fits the int result.
    if(file == nullptr || count > 0x7FFFFFFF) {
        return -1;
    }
    const size_t done = storage_file_read(file, buffer, count);
    // A partial count is returned only while the handle reports FSE_OK; any error turns the result
    // into −1.
    return storage_file_get_error(file) == FSE_OK ? static_cast<int>(done) : -1;
}

extern "C" int _write(int fd, const void* buffer, size_t count) {
    File* file = file_of(fd);
    if(file == nullptr || count > 0x7FFFFFFF) {
        return -1;
    }
    const size_t done = storage_file_write(file, buffer, count);
    return storage_file_get_error(file) == FSE_OK ? static_cast<int>(done) : -1;
}

extern "C" int64_t _lseek(int fd, int64_t offset, int whence) {
    File* file = file_of(fd);
    if(file == nullptr) {
        return -1;
    }
    int64_t base = 0;
    switch(whence) {
    case STORAGE_SEEK_SET:
        break;
    case STORAGE_SEEK_CUR:
        base = static_cast<int64_t>(storage_file_tell(file));
        break;
    case STORAGE_SEEK_END:
        base = static_cast<int64_t>(storage_file_size(file));
        break;
    default:
        return -1;
    }
    // Offsets may be negative from the current position and from the end, as in POSIX.
    const int64_t target = base + offset;
    // For example, with size 100, SEEK_END and offset −30 give 70, while offset −130 gives −30 and
    // is refused.
    if(target < 0 || target > static_cast<int64_t>(UINT32_MAX)) {
        return -1;
    }
    // Every seek is made absolute from the start, with the target computed above.
    if(!storage_file_seek(file, static_cast<uint32_t>(target), true)) {
        return -1;
    }
    return static_cast<int64_t>(storage_file_tell(file));
}

extern "C" int _fstat(int fd, StoragePosixStat* st) {
    File* file = file_of(fd);
    if(file == nullptr || st == nullptr) {
        return -1;
    }
    // Every descriptor is reported as a regular file with its current size.
    st->st_mode = STORAGE_S_IFREG;
    st->st_size = storage_file_size(file);
    return 0;
}

// No descriptor here is a terminal.
extern "C" int _isatty(int fd) {
    (void)fd;
    return 0;
}
