// A file stream with a cache. The cache holds either bytes read ahead (the file
// is past them) or bytes not yet written (the file is before them), never both.
#include "buffered_file_stream.h"
#include "file_stream.h"
#include "stream_i.h"

#include <tavi/core/check.h>
#include <tavi/core/memmgr.h>

#include <cstring>

namespace {

// Puts a 512-byte cache in front of an inner file stream, which it owns and frees, and tracks
// whether the cache is empty, holds read-ahead or holds pending writes. Each operation that must
// reach the file first calls settle, which writes out pending bytes or seeks back over unread
// read-ahead, so the inner file sits at the logical position. Small writes collect in the cache,
// and reads refill it 512 bytes at a time. Transfers of 512 bytes or more bypass the cache. A lost
// write is remembered until the next open and is reported by sync and close.
constexpr size_t kCacheSize = 512;

enum class CacheState : uint8_t {
    Empty,
    Reading,
    Writing,
};

struct BufferedFileStream {
    Stream stream;
    Stream* file_stream;
    uint8_t cache[kCacheSize];
    size_t cache_size; // valid bytes
    size_t cache_position; // next byte to hand out (reading)
    CacheState state;
    // Set by settle when a flush comes up short; only buffered_file_stream_open clears it.
    bool write_failed; // cached bytes were lost
};

extern const StreamVTable buffered_file_stream_vtable;

// The cast is valid because Stream is the first member; the vtable check refuses any other kind of
// stream.
BufferedFileStream* to_buffered(Stream* stream) {
    tavi_check(stream && stream->vtable == &buffered_file_stream_vtable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

// Brings the file to the logical position with nothing cached.
bool settle(BufferedFileStream* s) {
    bool ok = true;
    if(s->state == CacheState::Writing) {
        const size_t written = stream_write(s->file_stream, s->cache, s->cache_size);
        if(written != s->cache_size) {
            s->write_failed = true;
            ok = false;
        }
    } else if(s->state == CacheState::Reading) {
        // Example: 512 bytes cached, 200 handed out, so the file is seeked back 312 bytes to sit
        // just after the last byte the caller saw.
        const size_t unread = s->cache_size - s->cache_position;
        if(unread) ok = stream_seek(s->file_stream, -(int32_t)unread, StreamOffsetFromCurrent);
    }
    // The cache is dropped even when the flush failed, which is why write_failed has to record the
    // loss.
    s->state = CacheState::Empty;
    s->cache_size = 0;
    s->cache_position = 0;
    return ok;
}

void bfs_free(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    settle(s);
    stream_free(s->file_stream);
    tavi_free(s);
}

bool bfs_eof(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    // Unread read-ahead means the end is not reached; pending writes are flushed first so the file
    // answers for its real length.
    if(s->state == CacheState::Reading && s->cache_position < s->cache_size) return false;
    if(s->state == CacheState::Writing) settle(s);
    return stream_eof(s->file_stream);
}

void bfs_clean(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    settle(s);
    stream_clean(s->file_stream);
}

bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* s = to_buffered(stream);
    // Example: 512 cached and position 100; offset -50 gives 50, and +412 gives 512, the end of
    // the cache. Seeks from the start or the end always settle.
    if(s->state == CacheState::Reading && offset_type == StreamOffsetFromCurrent) {
        // Moves inside the read-ahead need no request.
        const int64_t target = (int64_t)s->cache_position + offset;
        if(target >= 0 && target <= (int64_t)s->cache_size) {
            s->cache_position = (size_t)target;
            return true;
        }
    }
    bool settled = settle(s);
    // The seek is still tried after a failed settle, but the result is then false.
    return stream_seek(s->file_stream, offset, offset_type) && settled;
}

size_t bfs_tell(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    const size_t file_position = stream_tell(s->file_stream);
    switch(s->state) {
    case CacheState::Reading:
        // While reading, the file is ahead of the caller by the unread bytes (file at 512,
        // position 100, logical 100). While writing, it is behind by the cached bytes.
        return file_position - (s->cache_size - s->cache_position);
    case CacheState::Writing:
        return file_position + s->cache_size;
    default:
        return file_position;
    }
}

size_t bfs_size(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    if(s->state == CacheState::Writing) settle(s);
    return stream_size(s->file_stream);
}

size_t bfs_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* s = to_buffered(stream);
    if(s->state == CacheState::Reading && !settle(s)) return 0;
    // Data that would overflow the cache flushes it first. A write of 600 bytes behind 10 cached
    // ones therefore reaches the file after them, keeping the order.
    if(s->state == CacheState::Writing && s->cache_size + size > kCacheSize) {
        if(!settle(s)) return 0;
    }
    // A write of 512 bytes or more goes straight to the file, and its return value is whatever the
    // file accepted.
    if(size >= kCacheSize) {
        return stream_write(s->file_stream, data, size);
    }
    std::memcpy(s->cache + s->cache_size, data, size);
    s->cache_size += size;
    s->state = CacheState::Writing;
    return size;
}

size_t bfs_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* s = to_buffered(stream);
    if(s->state == CacheState::Writing && !settle(s)) return 0;
    size_t total = 0;
    while(total < size) {
        if(s->state == CacheState::Reading && s->cache_position < s->cache_size) {
            const size_t available = s->cache_size - s->cache_position;
            const size_t count = size - total < available ? size - total : available;
            std::memcpy(data + total, s->cache + s->cache_position, count);
            s->cache_position += count;
            total += count;
            continue;
        }
        // Reached only once the read-ahead is used up. A pending write was already settled above.
        settle(s);
        // A remainder of 512 bytes or more is read directly into the caller's buffer.
        if(size - total >= kCacheSize) {
            total += stream_read(s->file_stream, data + total, size - total);
            break;
        }
        s->cache_size = stream_read(s->file_stream, s->cache, kCacheSize);
        s->cache_position = 0;
        s->state = CacheState::Reading;
        // An empty refill means the end of the file, and the short total tells the caller so.
        if(s->cache_size == 0) break;
    }
    return total;
}

bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    BufferedFileStream* s = to_buffered(stream);
    // The inner stream rewrites the file from its own position, so nothing may stay cached.
    if(!settle(s)) return false;
    return stream_delete_and_insert(s->file_stream, delete_size, write_callback, context);
}

const StreamVTable buffered_file_stream_vtable = {
    bfs_free,
    bfs_eof,
    bfs_clean,
    bfs_seek,
    bfs_tell,
    bfs_size,
    bfs_write,
    bfs_read,
    bfs_delete_and_insert,
};

} // namespace

extern "C" {

Stream* buffered_file_stream_alloc(Storage* storage) {
    auto* s = static_cast<BufferedFileStream*>(tavi_malloc(sizeof(BufferedFileStream)));
    s->stream.vtable = &buffered_file_stream_vtable;
    s->file_stream = file_stream_alloc(storage);
    s->cache_size = 0;
    s->cache_position = 0;
    s->state = CacheState::Empty;
    s->write_failed = false;
    return &s->stream;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* s = to_buffered(stream);
    // Pending writes go to the file that was open before, not the new one.
    settle(s);
    s->write_failed = false;
    return file_stream_open(s->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    // False if the flush fails now or if an earlier one already lost data.
    return settle(s) && !s->write_failed;
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* s = to_buffered(stream);
    const bool synced = buffered_file_stream_sync(stream);
    // The file is closed even when syncing failed.
    return file_stream_close(s->file_stream) && synced;
}

FS_Error buffered_file_stream_get_error(Stream* stream) {
    return file_stream_get_error(to_buffered(stream)->file_stream);
}

} // extern "C"
