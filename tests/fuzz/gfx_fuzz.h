// Shared by the graphics harnesses: the toolkit on host memory with one drive, 'M', whose every file holds the
// current input, as a file on the card would.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "gfx.h"

namespace zuvofuzz {

// No block the toolkit asks for may be larger: the device's whole heap is 8 MiB (where a request it cannot
// serve is fatal), a decoded picture is at most the 1 MiB cache, a font file at most 512 KiB.
inline constexpr size_t kGfxAllocMax = 4u * 1024u * 1024u;

struct MemoryFile {
    std::span<const uint8_t> bytes;
    uint32_t position;
};

inline std::span<const uint8_t>& memory_drive_content() {
    static std::span<const uint8_t> content;
    return content;
}

inline GfxFsDriver memory_drive() {
    GfxFsDriver drive = {};
    drive.letter = 'M';
    drive.open = [](const char*, GfxFsMode mode, void*) -> void* {
        if(mode != GfxFsModeRead) return nullptr;
        return new MemoryFile{memory_drive_content(), 0};
    };
    drive.close = [](void* file, void*) {
        delete static_cast<MemoryFile*>(file);
        return true;
    };
    drive.read = [](void* raw, void* buffer, uint32_t length, uint32_t* read, void*) {
        auto* file = static_cast<MemoryFile*>(raw);
        const size_t left = file->bytes.size() - file->position;
        const uint32_t count = length < left ? length : static_cast<uint32_t>(left);
        if(count > 0) std::memcpy(buffer, file->bytes.data() + file->position, count);
        file->position += count;
        if(read) *read = count;
        return true;
    };
    drive.write = [](void*, const void*, uint32_t, uint32_t*, void*) { return false; };
    drive.seek = [](void* raw, uint32_t position, GfxFsWhence whence, void*) {
        auto* file = static_cast<MemoryFile*>(raw);
        uint64_t target = position;
        if(whence == GfxFsWhenceCur) target += file->position;
        if(whence == GfxFsWhenceEnd) target += file->bytes.size();
        if(target > file->bytes.size()) return false;
        file->position = static_cast<uint32_t>(target);
        return true;
    };
    drive.tell = [](void* raw, uint32_t* position, void*) {
        *position = static_cast<MemoryFile*>(raw)->position;
        return true;
    };
    drive.dir_open = [](const char*, void*) -> void* { return nullptr; };
    drive.dir_read = [](void*, char*, uint32_t, void*) { return false; };
    drive.dir_close = [](void*, void*) { return false; };
    return drive;
}

// The toolkit, once per process, with the memory drive registered.
inline void start_gfx() {
    static const bool started = [] {
        GfxPort port = {};
        port.alloc = [](size_t size, void*) -> void* {
            if(size > kGfxAllocMax) {
                std::fprintf(stderr, "zuvo-fuzz: a block of %zu bytes\n", size);
                fail("the toolkit asked for a block larger than the device's heap could give");
            }
            return size == 0 ? nullptr : std::malloc(size);
        };
        port.release = [](void* p, void*) { std::free(p); };
        port.tick_ms = [](void*) { return uint32_t{0}; };
        port.log = [](GfxLogLevel, const char*, void*) {};
        // One thread only: locks are never contended.
        port.mutex.create = [](void*) -> void* { return reinterpret_cast<void*>(1); };
        port.mutex.destroy = [](void*, void*) {};
        port.mutex.take = [](void*, uint32_t, void*) { return true; };
        port.mutex.give = [](void*, void*) {};
        gfx_init(&port);
        static const GfxFsDriver drive = memory_drive();
        gfx_fs_register(&drive);
        return true;
    }();
    (void)started;
}

// Decodes the input as the file at path (on the memory drive) through the cache, as an image object would, and
// checks that the picture is what the header promised.
inline void decode_through_cache(std::span<const uint8_t> content, const char* path) {
    memory_drive_content() = content;
    const GfxImageSrc src = {GfxImageSrcFile, path, nullptr};
    GfxImageHeader header = {};
    const bool known = gfx_image_decoder_get_info(&src, &header) == GfxResultOk;
    const GfxImageDsc* picture = gfx_image_cache_open(&src);
    if(picture != nullptr) {
        if(!known || picture->header.w != header.w || picture->header.h != header.h || picture->data == nullptr ||
           picture->data_size < static_cast<uint64_t>(picture->header.stride) * picture->header.h ||
           picture->data_size > gfx_image_cache_get_size()) {
            std::abort();
        }
        // Every byte of the picture is readable (the sanitizer checks the block's bounds).
        volatile uint8_t sum = 0;
        for(uint32_t i = 0; i < picture->data_size; i++) sum = sum + picture->data[i];
    }
    gfx_image_cache_drop_path(path);
    memory_drive_content() = {};
}

} // namespace zuvofuzz
