// Toolkit set-up, the global lock, memory, ticks, logging and file access through the port.
#include "gfx_i.h"

#include <cstdarg>
#include <cstdio>

// Shared state for the whole toolkit: the copied port, the optional lock, the display and timer
// lists, the file drivers and the scratch buffer. gfx_init and gfx_deinit both zero it, so every
// field starts at zero or null.
GfxCtx gfx_ctx;

// Returns without doing anything when already initialised or when alloc, release or tick_ms is
// missing, because gfx_mem_alloc, gfx_mem_free and gfx_tick_get call those without checks; the
// mutex functions and log are optional.
void gfx_init(const GfxPort* port) {
    if(gfx_ctx.inited || port == nullptr || port->alloc == nullptr || port->release == nullptr ||
       port->tick_ms == nullptr) {
        return;
    }
    memset(&gfx_ctx, 0, sizeof(gfx_ctx));
    // The port is copied by value, so the caller's struct need not outlive this call.
    gfx_ctx.port = *port;
    gfx_ctx.inited = true;
    // Without mutex.create the lock stays null, and gfx_lock, gfx_lock_timeout and gfx_unlock then
    // do nothing.
    if(port->mutex.create != nullptr) gfx_ctx.lock = port->mutex.create(port->ctx);
    gfx_ctx.cache_size = GFX_IMAGE_CACHE_SIZE_DEFAULT;
    gfx_anim_init_module();
    gfx_image_decoder_register(&gfx_image_decoder_png);
    gfx_image_decoder_register(&gfx_image_decoder_bin);
}

// Tears down in a fixed order: displays with their objects and refresh timers, then animations,
// any remaining timers, the image cache and scratch. The lock goes last, then the context is
// zeroed so gfx_init can run again.
void gfx_deinit(void) {
    if(!gfx_ctx.inited) return;
    while(gfx_ctx.displays != nullptr) gfx_display_delete(gfx_ctx.displays);
    gfx_anim_deinit_module();
    while(gfx_ctx.timers != nullptr) gfx_timer_delete(gfx_ctx.timers);
    gfx_image_cache_clear_all();
    if(gfx_ctx.scratch != nullptr) gfx_mem_free(gfx_ctx.scratch);
    if(gfx_ctx.lock != nullptr && gfx_ctx.port.mutex.destroy != nullptr) {
        gfx_ctx.port.mutex.destroy(gfx_ctx.lock, gfx_ctx.port.ctx);
    }
    memset(&gfx_ctx, 0, sizeof(gfx_ctx));
}

bool gfx_is_initialized(void) { return gfx_ctx.inited; }

void gfx_lock(void) {
    if(gfx_ctx.lock != nullptr) gfx_ctx.port.mutex.take(gfx_ctx.lock, GFX_WAIT_FOREVER, gfx_ctx.port.ctx);
}

// With no lock the wait counts as successful and true is returned at once.
bool gfx_lock_timeout(uint32_t timeout_ms) {
    if(gfx_ctx.lock == nullptr) return true;
    return gfx_ctx.port.mutex.take(gfx_ctx.lock, timeout_ms, gfx_ctx.port.ctx);
}

void gfx_unlock(void) {
    if(gfx_ctx.lock != nullptr) gfx_ctx.port.mutex.give(gfx_ctx.lock, gfx_ctx.port.ctx);
}

uint32_t gfx_tick_get(void) { return gfx_ctx.port.tick_ms(gfx_ctx.port.ctx); }

// Unsigned subtraction stays right across a wrap of the tick counter: a prev_tick of 0xFFFFFFF0
// and a current tick of 0x10 give 0x20.
uint32_t gfx_tick_elaps(uint32_t prev_tick) { return gfx_tick_get() - prev_tick; }

void* gfx_mem_alloc(size_t size) {
    // A zero-size request becomes one byte, so the port allocator never sees a size of zero.
    if(size == 0) size = 1;
    return gfx_ctx.port.alloc(size, gfx_ctx.port.ctx);
}

void* gfx_mem_zalloc(size_t size) {
    void* p = gfx_mem_alloc(size);
    if(p != nullptr) memset(p, 0, size);
    return p;
}

void gfx_mem_free(void* ptr) {
    // gfx_deinit zeroes the port, so frees that arrive after it are ignored instead of calling a
    // null release.
    if(ptr != nullptr && gfx_ctx.inited) gfx_ctx.port.release(ptr, gfx_ctx.port.ctx);
}

void gfx_log(GfxLogLevel level, const char* format, ...) {
    if(gfx_ctx.port.log == nullptr) return;
    char line[192];
    va_list args;
    va_start(args, format);
    // At most 190 characters plus the terminator are written, which leaves one byte for the
    // newline added below. Longer messages are cut, and strlen measures the text actually stored
    // rather than n.
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if(n < 0) return;
    size_t len = strlen(line);
    line[len] = '\n';
    line[len + 1] = '\0';
    gfx_ctx.port.log(level, line, gfx_ctx.port.ctx);
}

// One shared buffer that only grows: a request no larger than the current size reuses it. Contents
// are not kept when it grows. If allocation fails, null is returned and the size drops to 0, so
// the next call tries again.
uint8_t* gfx_scratch(uint32_t size) {
    if(size > gfx_ctx.scratch_size) {
        gfx_mem_free(gfx_ctx.scratch);
        gfx_ctx.scratch = static_cast<uint8_t*>(gfx_mem_alloc(size));
        gfx_ctx.scratch_size = gfx_ctx.scratch != nullptr ? size : 0;
    }
    return gfx_ctx.scratch;
}

// Returns 0 for formats not listed; refresh treats a 0 result as an unusable display format.
uint8_t gfx_color_format_bpp(GfxColorFormat cf) {
    switch(cf) {
    case GfxColorFormatL8: case GfxColorFormatI8: case GfxColorFormatA8: return 8;
    case GfxColorFormatI1: case GfxColorFormatA1: return 1;
    case GfxColorFormatI2: case GfxColorFormatA2: return 2;
    case GfxColorFormatI4: case GfxColorFormatA4: return 4;
    case GfxColorFormatRgb888: case GfxColorFormatArgb8565: return 24;
    case GfxColorFormatArgb8888: case GfxColorFormatXrgb8888: case GfxColorFormatArgb8888Premultiplied: return 32;
    case GfxColorFormatRgb565: case GfxColorFormatAl88: return 16;
    case GfxColorFormatRgb565A8: return 16;  // colour plane; the alpha plane follows
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------------------
// File access

struct GfxFile {
    // The driver that opened the file; every later call goes through its function pointers and
    // ctx.
    const GfxFsDriver* drv;
    // Opaque value returned by the driver's open.
    void* handle;
};

// A driver with a letter already registered replaces the old one. Otherwise it is appended while
// the fixed table has room, and dropped silently once the table is full.
void gfx_fs_register(const GfxFsDriver* driver) {
    for(uint8_t i = 0; i < gfx_ctx.fs_count; i++) {
        if(gfx_ctx.fs[i]->letter == driver->letter) {
            gfx_ctx.fs[i] = driver;
            return;
        }
    }
    if(gfx_ctx.fs_count < sizeof(gfx_ctx.fs) / sizeof(gfx_ctx.fs[0])) gfx_ctx.fs[gfx_ctx.fs_count++] = driver;
}

void gfx_fs_unregister(char letter) {
    for(uint8_t i = 0; i < gfx_ctx.fs_count; i++) {
        if(gfx_ctx.fs[i]->letter == letter) {
            // The last driver is moved into the freed slot, so registration order is not kept.
            gfx_ctx.fs[i] = gfx_ctx.fs[--gfx_ctx.fs_count];
            return;
        }
    }
}

static const GfxFsDriver* fs_find(char letter) {
    for(uint8_t i = 0; i < gfx_ctx.fs_count; i++) {
        if(gfx_ctx.fs[i]->letter == letter) return gfx_ctx.fs[i];
    }
    return nullptr;
}

// A path such as "S:/fonts/a.font" (uppercase letter and colon) picks the driver for S and passes
// "/fonts/a.font" to it. Any other path goes whole to the driver of GFX_FS_DEFAULT_LETTER.
GfxFile* gfx_fs_open(const char* path, GfxFsMode mode) {
    if(path == nullptr) return nullptr;
    char letter = GFX_FS_DEFAULT_LETTER;
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        letter = path[0];
        path += 2;
    }
    const GfxFsDriver* drv = fs_find(letter);
    if(drv == nullptr || drv->open == nullptr) return nullptr;
    void* handle = drv->open(path, mode, drv->ctx);
    if(handle == nullptr) return nullptr;
    GfxFile* f = static_cast<GfxFile*>(gfx_mem_alloc(sizeof(GfxFile)));
    // If the wrapper cannot be allocated, the driver handle is closed so it does not stay open.
    if(f == nullptr) {
        drv->close(handle, drv->ctx);
        return nullptr;
    }
    f->drv = drv;
    f->handle = handle;
    return f;
}

// The wrapper is freed even when the driver's close fails, so file must not be used after this
// call.
bool gfx_fs_close(GfxFile* file) {
    if(file == nullptr) return false;
    bool ok = file->drv->close(file->handle, file->drv->ctx);
    gfx_mem_free(file);
    return ok;
}

bool gfx_fs_read(GfxFile* file, void* buf, uint32_t len, uint32_t* read_len) {
    uint32_t n = 0;
    bool ok = file->drv->read != nullptr && file->drv->read(file->handle, buf, len, &n, file->drv->ctx);
    // On failure the reported count is 0, whatever the driver put into n.
    if(read_len != nullptr) *read_len = ok ? n : 0;
    return ok;
}

bool gfx_fs_write(GfxFile* file, const void* buf, uint32_t len, uint32_t* written) {
    uint32_t n = 0;
    bool ok = file->drv->write != nullptr && file->drv->write(file->handle, buf, len, &n, file->drv->ctx);
    if(written != nullptr) *written = ok ? n : 0;
    return ok;
}

bool gfx_fs_seek(GfxFile* file, uint32_t pos, GfxFsWhence whence) {
    return file->drv->seek != nullptr && file->drv->seek(file->handle, pos, whence, file->drv->ctx);
}

bool gfx_fs_tell(GfxFile* file, uint32_t* pos) {
    return file->drv->tell != nullptr && file->drv->tell(file->handle, pos, file->drv->ctx);
}

// Finds the size by seeking to the end and telling, then seeks back to the saved position. The
// position is restored only if the first three steps succeed.
bool gfx_fs_size(GfxFile* file, uint32_t* size) {
    uint32_t cur = 0;
    if(!gfx_fs_tell(file, &cur) || !gfx_fs_seek(file, 0, GfxFsWhenceEnd) || !gfx_fs_tell(file, size)) return false;
    return gfx_fs_seek(file, cur, GfxFsWhenceSet);
}
