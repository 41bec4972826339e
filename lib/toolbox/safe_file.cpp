// Whole-file replacement through a temporary file and a rename.
#include "safe_file.h"

#include <tavi/core/check.h>
#include <tavi/core/string.h>

extern "C" FS_Error safe_file_write(
    Storage* storage, const char* path, const void* data, size_t size, SafeFileStage* failed_stage) {
    tavi_check(storage && path && (data || size == 0));
    TaviString* temporary = tavi_string_alloc_printf("%s.tmp", path);
    SafeFileStage stage = SafeFileStageNone;
    FS_Error error = FSE_OK;

    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, tavi_string_get_cstr(temporary), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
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
        error = storage_common_rename(storage, tavi_string_get_cstr(temporary), path);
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
