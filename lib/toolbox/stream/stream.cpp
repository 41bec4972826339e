// Operations common to every stream.
#include "stream_i.h"

#include <tavi/core/check.h>

#include <cstring>

namespace {

// Forwards each primitive to the stream's vtable after checking its arguments, and builds insert,
// delete, formatted writes, line reading and copying on those primitives so that every stream kind
// gets them. Reads and writes of zero bytes return 0 without reaching the implementation. Insert
// and delete both go through delete_and_insert. Insert deletes nothing and passes a callback that
// writes its bytes. Delete passes no callback.
constexpr size_t kCopyBlock = 512;

struct InsertData {
    const uint8_t* data;
    size_t size;
};

// A short write returns false, so delete_and_insert abandons the change.
bool write_insert_data(Stream* stream, const void* context) {
    const auto* insert = static_cast<const InsertData*>(context);
    return stream_write(stream, insert->data, insert->size) == insert->size;
}

} // namespace

extern "C" {

void stream_free(Stream* stream) {
    tavi_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    tavi_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    tavi_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    tavi_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    tavi_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    tavi_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    tavi_check(stream);
    tavi_check(data || size == 0);
    if(size == 0) return 0;
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    tavi_check(stream);
    tavi_check(data || size == 0);
    if(size == 0) return 0;
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    tavi_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

bool stream_insert(Stream* stream, const uint8_t* data, size_t size) {
    tavi_check(data || size == 0);
    InsertData insert = {data, size};
    // Inserts at the current position, deleting nothing.
    return stream_delete_and_insert(stream, 0, write_insert_data, &insert);
}

bool stream_delete(Stream* stream, size_t size) {
    return stream_delete_and_insert(stream, size, nullptr, nullptr);
}

size_t stream_write_char(Stream* stream, char c) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>(&c), 1);
}

size_t stream_write_string(Stream* stream, const TaviString* string) {
    tavi_check(string);
    return stream_write(
        stream, reinterpret_cast<const uint8_t*>(tavi_string_get_cstr(string)), tavi_string_size(string));
}

size_t stream_write_cstring(Stream* stream, const char* string) {
    tavi_check(string);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(string), std::strlen(string));
}

size_t stream_write_vaformat(Stream* stream, const char* format, va_list args) {
    // The text is formatted into a temporary string first. The count returned is the bytes the
    // stream accepted.
    TaviString* text = tavi_string_alloc_vprintf(format, args);
    size_t written = stream_write_string(stream, text);
    tavi_string_free(text);
    return written;
}

size_t stream_write_format(Stream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t written = stream_write_vaformat(stream, format, args);
    va_end(args);
    return written;
}

bool stream_read_line(Stream* stream, TaviString* line) {
    tavi_check(stream && line);
    // Reads 64 bytes at a time and stops at the first '\n', which stays in the line.
    tavi_string_reset(line);
    uint8_t buffer[64];
    bool any = false;
    for(;;) {
        size_t count = stream_read(stream, buffer, sizeof(buffer));
        if(count == 0) break;
        any = true;
        for(size_t i = 0; i < count; i++) {
            tavi_string_push_back(line, (char)buffer[i]);
            if(buffer[i] == '\n') {
                // Give back what was read past the line end.
                stream_seek(stream, -(int32_t)(count - i - 1), StreamOffsetFromCurrent);
                return true;
            }
        }
        // A short read is taken as the end of the data.
        if(count < sizeof(buffer)) break;
    }
    // True whenever anything was read, so a last line without '\n' is still returned.
    return any;
}

// Copies in 512-byte steps and stops at the first short read or short write. The result counts the
// bytes actually written.
size_t stream_copy(Stream* from, Stream* to, size_t size) {
    tavi_check(from && to);
    uint8_t buffer[kCopyBlock];
    size_t total = 0;
    while(total < size) {
        const size_t want = size - total < kCopyBlock ? size - total : kCopyBlock;
        const size_t got = stream_read(from, buffer, want);
        const size_t put = stream_write(to, buffer, got);
        total += put;
        if(got != want || put != got) break;
    }
    return total;
}

size_t stream_copy_full(Stream* from, Stream* to) {
    tavi_check(from && to);
    stream_rewind(from);
    stream_rewind(to);
    // Copies the whole of `from` to the start of `to`.
    return stream_copy(from, to, stream_size(from));
}

} // extern "C"
