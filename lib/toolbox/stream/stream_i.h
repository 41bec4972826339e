// The operation table behind a Stream, for stream implementations.
#pragma once

#include "stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);
} StreamVTable;

// Every stream starts with its table.
struct Stream {
    const StreamVTable* vtable;
};

#ifdef __cplusplus
}

namespace toolbox {

// The seek rule shared by every stream: the absolute target for offset, or
// false with *target set to where the stream must go instead (0 or the end).
inline bool stream_seek_target(
    uint64_t position, uint64_t size, int64_t offset, StreamOffset offset_type, uint64_t* target) {
    int64_t base;
    switch(offset_type) {
    case StreamOffsetFromCurrent:
        base = (int64_t)position;
        break;
    case StreamOffsetFromStart:
        base = 0;
        break;
    case StreamOffsetFromEnd:
        base = (int64_t)size;
        break;
    default:
        *target = 0;
        return false;
    }
    const int64_t wanted = base + offset;
    if(wanted < 0) {
        *target = 0;
        return false;
    }
    if((uint64_t)wanted > size) {
        *target = size;
        return false;
    }
    *target = (uint64_t)wanted;
    return true;
}

} // namespace toolbox
#endif
