// Replacing a file's whole content so that a failure leaves the old content.
#pragma once

#include <stddef.h>
#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SafeFileStageNone = 0, // success
    SafeFileStageOpen = 1, // the temporary file could not be created
    SafeFileStageWrite = 2, // writing or closing it failed
    SafeFileStageReplace = 3, // it could not be renamed over the old file
} SafeFileStage;

// Writes data to a temporary file of this save's own beside path ("<path>.<n>.tmp") and renames it
// over path, waiting while another thread holds path open, as a plain write waits. On failure the
// temporary file is removed and path keeps its old content; failed_stage (optional) tells which step
// failed.
FS_Error safe_file_write(Storage* storage, const char* path, const void* data, size_t size, SafeFileStage* failed_stage);

#ifdef __cplusplus
}
#endif
