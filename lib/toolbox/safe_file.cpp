// Whole-file replacement through a temporary file of the save's own and a rename.
#include "safe_file.h"

#include <tavi/core/check.h>
#include <tavi/core/string.h>

#include <atomic>

namespace {

// Names already used by an earlier run are passed over, but only a few: a directory full of them is
// better reported than searched.
constexpr uint32_t kTemporaryNameTries = 16;

// Numbers the temporary files of this run, so that two saves of one file never share one.
std::atomic<uint32_t> next_temporary{0};

// Creates "<path>.<n>.tmp", a file no other save uses, and opens it for writing.
bool create_temporary(File* file, const char* path, TaviString* temporary) {
    for(uint32_t tries = 0; tries < kTemporaryNameTries; tries++) {
        tavi_string_printf(temporary, "%s.%lu.tmp", path, (unsigned long)next_temporary.fetch_add(1));
        if(storage_file_open(file, tavi_string_get_cstr(temporary), FSAM_WRITE, FSOM_CREATE_NEW)) {
            return true;
        }
        if(storage_file_get_error(file) != FSE_EXIST) {
            return false;
        }
    }
    return false;
}

} // namespace

extern "C" FS_Error safe_file_write(
    Storage* storage, const char* path, const void* data, size_t size, SafeFileStage* failed_stage) {
    tavi_check(storage && path && (data || size == 0));
    TaviString* temporary = tavi_string_alloc();
    SafeFileStage stage = SafeFileStageNone;
    FS_Error error = FSE_OK;

    File* file = storage_file_alloc(storage);
    if(!create_temporary(file, path, temporary)) {
        stage = SafeFileStageOpen;
        error = storage_file_get_error(file);
    } else {
        const size_t written = size ? storage_file_write(file, data, size) : 0;
        if(written != size) {
            stage = SafeFileStageWrite;
            error = storage_file_get_error(file);
        }
        if(!storage_file_close(file) && stage == SafeFileStageNone) {
            stage = SafeFileStageWrite;
            error = storage_file_get_error(file);
        }
    }
    storage_file_free(file);

    if(stage == SafeFileStageNone) {
        // Waits for a reader of the old file as a plain write would.
        error = storage_common_replace(storage, tavi_string_get_cstr(temporary), path);
        if(error != FSE_OK) stage = SafeFileStageReplace;
    }
    if(stage != SafeFileStageNone) {
        if(error == FSE_OK) error = FSE_INTERNAL;
        if(stage != SafeFileStageOpen) storage_simply_remove(storage, tavi_string_get_cstr(temporary));
    }
    tavi_string_free(temporary);
    if(failed_stage) *failed_stage = stage;
    return error;
}
