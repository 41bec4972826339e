// The toolkit's file-system driver over the storage service: files are only
// opened, never created, and read-only unless the toolkit asks to write.
#include "gfx_fs_storage.h"

#include "gfx/gfx_fs.h"
#include "storage.h"
#include "tavi/core/core.h"

namespace {

// The record is opened once, on the first call, and kept for the life of the program. Every file
// and directory handle below is allocated from it.
Storage* storage() {
    static Storage* record = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    return record;
}

// Read maps to read-only and every other mode to read-write. FSOM_OPEN_EXISTING makes opening a
// missing path fail, and in that case the handle is freed before null is returned.
void* fs_open(const char* path, GfxFsMode mode, void*) {
    File* file = storage_file_alloc(storage());
    FS_AccessMode access = mode == GfxFsModeRead ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// The handle is freed whether or not the close succeeded. The result reports only the close.
bool fs_close(void* raw, void*) {
    auto* file = static_cast<File*>(raw);
    bool closed = storage_file_close(file);
    storage_file_free(file);
    return closed;
}

// read may be null. The call reports success whatever the count, so a short count is the only sign
// of end of file.
bool fs_read(void* raw, void* buffer, uint32_t length, uint32_t* read, void*) {
    size_t count = storage_file_read(static_cast<File*>(raw), buffer, length);
    if(read) *read = (uint32_t)count;
    return true;
}

bool fs_write(void* raw, const void* buffer, uint32_t length, uint32_t* written, void*) {
    size_t count = storage_file_write(static_cast<File*>(raw), buffer, length);
    if(written) *written = (uint32_t)count;
    return true;
}

// Every whence is turned into an absolute offset for the one seek call. From the end, position
// counts backwards: a size of 100 and a position of 10 seek to 90, and a position past the size
// clamps to 0.
bool fs_seek(void* raw, uint32_t position, GfxFsWhence whence, void*) {
    auto* file = static_cast<File*>(raw);
    uint32_t target = position;
    if(whence == GfxFsWhenceCur) {
        target = (uint32_t)storage_file_tell(file) + position;
    } else if(whence == GfxFsWhenceEnd) {
        uint64_t size = storage_file_size(file);
        target = position <= size ? (uint32_t)(size - position) : 0;
    }
    return storage_file_seek(file, target, true);
}

bool fs_tell(void* raw, uint32_t* position, void*) {
    *position = (uint32_t)storage_file_tell(static_cast<File*>(raw));
    return true;
}

// A failed open is still closed before its handle is freed.
void* fs_dir_open(const char* path, void*) {
    File* dir = storage_file_alloc(storage());
    if(!storage_dir_open(dir, path)) {
        storage_dir_close(dir);
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

// On failure the name is emptied. A not-exist error is taken as the end of the listing and
// reported as success; any other error is reported as failure.
bool fs_dir_read(void* raw, char* name, uint32_t length, void*) {
    FileInfo info;
    if(!storage_dir_read(static_cast<File*>(raw), &info, name, (uint16_t)length)) {
        if(length) name[0] = '\0';
        return storage_file_get_error(static_cast<File*>(raw)) == FSE_NOT_EXIST;
    }
    return true;
}

bool fs_dir_close(void* raw, void*) {
    auto* dir = static_cast<File*>(raw);
    bool closed = storage_dir_close(dir);
    storage_file_free(dir);
    return closed;
}

// Paths go to the storage service unchanged, so the context stays null.
const GfxFsDriver kDriver = {
    'C', fs_open, fs_close, fs_read, fs_write, fs_seek, fs_tell, fs_dir_open, fs_dir_read, fs_dir_close, nullptr};

} // namespace

extern "C" void gfx_fs_storage_register(void) {
    gfx_fs_register(&kDriver);
}
