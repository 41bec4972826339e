// Porting layer of the graphics toolkit: everything it needs from the system, set once at gfx_init.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Log levels of the toolkit's own messages.
typedef enum {
    GfxLogLevelTrace = 0,
    GfxLogLevelInfo = 1,
    GfxLogLevelWarn = 2,
    GfxLogLevelError = 3,
    GfxLogLevelUser = 4,
} GfxLogLevel;

// Thread priorities the toolkit may ask for.
typedef enum {
    GfxThreadPrioLowest = 0,
    GfxThreadPrioLow = 1,
    GfxThreadPrioMid = 2,
    GfxThreadPrioHigh = 3,
    GfxThreadPrioHighest = 4,
} GfxThreadPrio;

// Waiting without limit.
#define GFX_WAIT_FOREVER 0xFFFFFFFFu

typedef struct {
    // Returns an opaque mutex (normal, not recursive) or NULL.
    void* (*create)(void* ctx);
    void (*destroy)(void* mutex, void* ctx);
    // Takes the mutex, waiting at most timeout_ms (GFX_WAIT_FOREVER: no limit). True when taken.
    bool (*take)(void* mutex, uint32_t timeout_ms, void* ctx);
    void (*give)(void* mutex, void* ctx);
} GfxPortMutex;

typedef struct {
    // Starts a thread running entry(arg); returns an opaque handle or NULL.
    void* (*create)(const char* name, GfxThreadPrio prio, void (*entry)(void* arg), size_t stack_size, void* arg,
                    void* ctx);
} GfxPortThread;

// A one-shot wake-up between two threads; a signal that comes before the wait is kept.
typedef struct {
    void* (*create)(void* ctx);
    void (*destroy)(void* sync, void* ctx);
    void (*wait)(void* sync, void* ctx);
    void (*signal)(void* sync, void* ctx);
} GfxPortSync;

typedef enum {
    GfxFsModeRead = 1,
    GfxFsModeWrite = 2,
} GfxFsMode;

typedef enum {
    GfxFsWhenceSet = 0,
    GfxFsWhenceCur = 1,
    GfxFsWhenceEnd = 2,
} GfxFsWhence;

// A file-system driver, reached by its drive letter. Paths without "X:" go to the default drive 'C'
// unchanged. Every call returns true on success.
typedef struct {
    char letter;
    void* (*open)(const char* path, GfxFsMode mode, void* ctx);
    bool (*close)(void* file, void* ctx);
    bool (*read)(void* file, void* buf, uint32_t len, uint32_t* read_len, void* ctx);
    bool (*write)(void* file, const void* buf, uint32_t len, uint32_t* written, void* ctx);
    bool (*seek)(void* file, uint32_t pos, GfxFsWhence whence, void* ctx);
    bool (*tell)(void* file, uint32_t* pos, void* ctx);
    void* (*dir_open)(const char* path, void* ctx);
    // Writes the next entry name (terminated) or an empty name at the end.
    bool (*dir_read)(void* dir, char* name, uint32_t name_len, void* ctx);
    bool (*dir_close)(void* dir, void* ctx);
    void* ctx;
} GfxFsDriver;

typedef struct {
    // Memory. alloc may return NULL; the toolkit then reports a load error or skips the work.
    void* (*alloc)(size_t size, void* ctx);
    void (*release)(void* ptr, void* ctx);
    // Milliseconds since start, wrapping at 2^32.
    uint32_t (*tick_ms)(void* ctx);
    // One message line, ending in "\n".
    void (*log)(GfxLogLevel level, const char* line, void* ctx);
    GfxPortMutex mutex;
    GfxPortThread thread;  // optional: the toolkit renders on the calling thread
    GfxPortSync sync;      // optional, as thread
    void* ctx;             // passed to every hook
} GfxPort;

#ifdef __cplusplus
}
#endif
