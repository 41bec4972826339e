// The ".anim" reader's byte source over a storage file.
#include "anim_file_storage.h"

#include "storage.h"
#include "tavi/core/core.h"

namespace {

size_t file_read(void* context, void* buffer, size_t size) {
    return storage_file_read(static_cast<File*>(context), buffer, size);
}

bool file_seek(void* context, uint64_t offset) {
    // storage_file_seek takes a 32-bit offset, so a larger offset is refused here instead of being
    // cut down to a different position.
    if(offset > UINT32_MAX) return false;
    return storage_file_seek(static_cast<File*>(context), static_cast<uint32_t>(offset), true);
}

uint64_t file_size(void* context) {
    return storage_file_size(static_cast<File*>(context));
}

// Closing also frees the File: anim_file_alloc_io calls close when opening fails and
// anim_file_free calls it later, and nothing else releases the File opened below.
void file_close(void* context) {
    auto* file = static_cast<File*>(context);
    storage_file_close(file);
    storage_file_free(file);
}

constexpr AnimFileIo kStorageIo = {file_read, file_seek, file_size, file_close};

} // namespace

extern "C" AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    tavi_check(storage != nullptr && path != nullptr);
    File* file = storage_file_alloc(storage);
    // When the file cannot be opened the reader never sees it, so the File is freed here and the
    // same "Load error" line is logged as for a bad file.
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVI_LOG_E("AnimFile", "Load error");
        storage_file_free(file);
        return nullptr;
    }
    // From here the reader holds the File, and kStorageIo's close releases it.
    return anim_file_alloc_io(&kStorageIo, file);
}
