// A stream kept in memory.
#include "string_stream.h"
#include "stream_i.h"

#include <tavi/core/check.h>
#include <tavi/core/memmgr.h>

#include <cstring>

namespace {

struct StringStream {
    Stream stream;
    uint8_t* data; // size bytes and a terminator
    size_t size;
    size_t capacity;
    size_t position;
};

extern const StreamVTable string_stream_vtable;

StringStream* to_string_stream(Stream* stream) {
    tavi_check(stream && stream->vtable == &string_stream_vtable);
    return reinterpret_cast<StringStream*>(stream);
}

// Grows the capacity through 31, 63, 127 and so on, always one less than a power of two, and
// allocates one byte more for the terminator. For example, reserving 100 from 31 goes to 63, then
// 127, and allocates 128 bytes. The buffer never shrinks, so clean and failed edits keep their
// capacity.
void reserve(StringStream* s, size_t size) {
    if(size <= s->capacity) return;
    size_t capacity = s->capacity ? s->capacity : 31;
    while(capacity < size) capacity = capacity * 2 + 1;
    // The buffer may move here, so a pointer from string_stream_get_cstr taken before any growth
    // no longer points at the content.
    s->data = static_cast<uint8_t*>(tavi_realloc(s->data, capacity + 1));
    s->capacity = capacity;
}

void ss_free(Stream* stream) {
    StringStream* s = to_string_stream(stream);
    tavi_free(s->data);
    tavi_free(s);
}

bool ss_eof(Stream* stream) {
    StringStream* s = to_string_stream(stream);
    return s->position >= s->size;
}

// Keeps the buffer. data always exists because string_stream_alloc reserves it at once, so the
// terminator store is valid even on a new stream.
void ss_clean(Stream* stream) {
    StringStream* s = to_string_stream(stream);
    s->size = 0;
    s->position = 0;
    s->data[0] = 0;
}

// On failure the position is still moved, to 0 or to the end, so tell afterwards reports the
// clamped place.
bool ss_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    StringStream* s = to_string_stream(stream);
    uint64_t target;
    bool ok = toolbox::stream_seek_target(s->position, s->size, offset, offset_type, &target);
    s->position = (size_t)target;
    return ok;
}

size_t ss_tell(Stream* stream) {
    return to_string_stream(stream)->position;
}

size_t ss_size(Stream* stream) {
    return to_string_stream(stream)->size;
}

// Overwrites from the position and extends the size only when it writes past the end. For "abcdef"
// at position 4, writing "XYZ" gives end 7 and "abcdXYZ" of size 7.
size_t ss_write(Stream* stream, const uint8_t* data, size_t size) {
    StringStream* s = to_string_stream(stream);
    const size_t end = s->position + size;
    reserve(s, end);
    std::memmove(s->data + s->position, data, size);
    s->position = end;
    if(end > s->size) {
        s->size = end;
        // A write that ends inside the content leaves the old terminator at size in place, so it
        // is set only here.
        s->data[end] = 0;
    }
    return size;
}

// position never exceeds size, so available cannot wrap; at the end count is 0.
size_t ss_read(Stream* stream, uint8_t* data, size_t size) {
    StringStream* s = to_string_stream(stream);
    const size_t available = s->size - s->position;
    const size_t count = size < available ? size : available;
    std::memcpy(data, s->data + s->position, count);
    s->position += count;
    return count;
}

bool ss_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    StringStream* s = to_string_stream(stream);
    const size_t position = s->position;
    const size_t remaining = s->size - position;
    if(delete_size > remaining) delete_size = remaining;

    // The insertion is written at the position of a stream that holds only the
    // head; the tail is kept aside and the original restored if the writer fails.
    const size_t tail_size = remaining - delete_size;
    // Snapshots the whole content, so both the tail and a full restore come from one copy, at the
    // cost of size + 1 extra bytes while the callback runs.
    auto* original = static_cast<uint8_t*>(tavi_malloc(s->size + 1));
    std::memcpy(original, s->data, s->size);
    const size_t original_size = s->size;

    // With the size cut to the position, the callback's writes append after the head, and a seek
    // from the end inside the callback lands at the insertion point.
    s->size = position;
    s->data[position] = 0;
    // A null callback counts as success, which makes the call a plain delete.
    bool ok = write_callback ? write_callback(stream, context) : true;
    if(ok) {
        const size_t new_position = s->position;
        // The callback may have moved or written anywhere; the insertion ends
        // at its final position.
        s->size = new_position;
        // For "abcdefg" at 2, deleting 3 with "XY" inserted: tail_size is 2, the callback leaves
        // the position at 4, and "fg" from original + 5 lands at 4, giving "abXYfg" of size 6 with
        // the position at 4.
        reserve(s, new_position + tail_size);
        std::memcpy(s->data + new_position, original + position + delete_size, tail_size);
        s->size = new_position + tail_size;
        s->data[s->size] = 0;
        s->position = new_position;
    } else {
        // Restores the bytes, the size and the position from before the call, undoing whatever the
        // callback wrote.
        reserve(s, original_size);
        std::memcpy(s->data, original, original_size);
        s->size = original_size;
        s->data[original_size] = 0;
        s->position = position;
    }
    tavi_free(original);
    return ok;
}

// The entries are positional, so they must stay in the field order of StreamVTable.
const StreamVTable string_stream_vtable = {
    ss_free,
    ss_eof,
    ss_clean,
    ss_seek,
    ss_tell,
    ss_size,
    ss_write,
    ss_read,
    ss_delete_and_insert,
};

} // namespace

extern "C" {

// Reserves at once so that data is never null and string_stream_get_cstr on a fresh stream returns
// a terminated empty buffer.
Stream* string_stream_alloc(void) {
    auto* s = static_cast<StringStream*>(tavi_malloc(sizeof(StringStream)));
    s->stream.vtable = &string_stream_vtable;
    s->data = nullptr;
    s->size = 0;
    s->capacity = 0;
    s->position = 0;
    reserve(s, 31);
    s->data[0] = 0;
    return &s->stream;
}

const char* string_stream_get_cstr(Stream* stream) {
    return reinterpret_cast<const char*>(to_string_stream(stream)->data);
}

} // extern "C"
