// Stream: a byte stream with a position, behind a table of operations (files,
// buffered files, memory).
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

// Writes the inserted content into `stream` for stream_delete_and_insert.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream.
void stream_clean(Stream* stream);
// A target before the start, or an unknown offset type, moves to 0 and fails; a
// target past the end moves to the end and fails.
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces delete_size bytes at the position (fewer when the stream ends
// sooner) by what write_callback writes (nothing when it is null); the position
// ends after the insertion. On failure the content is unchanged.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

bool stream_rewind(Stream* stream);
bool stream_insert(Stream* stream, const uint8_t* data, size_t size);
bool stream_delete(Stream* stream, size_t size);

size_t stream_write_char(Stream* stream, char c);
size_t stream_write_string(Stream* stream, const TaviString* string);
size_t stream_write_cstring(Stream* stream, const char* string);
size_t stream_write_format(Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t stream_write_vaformat(Stream* stream, const char* format, va_list args);

// Reads up to and including the next line feed. False when nothing was left.
bool stream_read_line(Stream* stream, TaviString* line);

// Copies up to size bytes from the position of `from` to the position of `to`
// in blocks of 512, stopping at the first short read or write. Returns the
// bytes written.
size_t stream_copy(Stream* from, Stream* to, size_t size);
// Rewinds both streams and copies the whole of `from`.
size_t stream_copy_full(Stream* from, Stream* to);

#ifdef __cplusplus
}
#endif
