// A file stream with a 512-byte cache in front of it, for many small reads or
// writes (line by line, byte by byte).
#pragma once

#include "stream.h"
#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes out cached data and closes; false when the cached data could not be written.
bool buffered_file_stream_close(Stream* stream);
// Writes out cached data; false when it could not be written.
bool buffered_file_stream_sync(Stream* stream);
FS_Error buffered_file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
