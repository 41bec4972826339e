// The toolkit's operating-system bridge over the core runtime.
#include "gfx_tavi.h"

#include "tavi/core/core.h"

#include <cstring>

#define TAG "Gui"

namespace {

// The single thread-flag bit that sync_signal sets and sync_wait waits on.
constexpr uint32_t kSyncFlag = 1u << 0;

// sync_thread names a waiter to wake, and sync_pending keeps a signal that found no waiter. Both
// fields change only inside a critical section.
struct ThreadSync {
    TaviThreadId sync_thread;
    bool sync_pending;
};

// Carries the toolkit's entry function and argument through the single context pointer that
// thread_body receives.
struct ThreadStart {
    void (*entry)(void*);
    void* arg;
};

// A zero-size request returns null without touching the heap.
void* port_alloc(size_t size, void*) {
    return size ? tavi_malloc(size) : nullptr;
}

void port_release(void* pointer, void*) {
    tavi_free(pointer);
}

uint32_t port_tick(void*) {
    return tavi_get_tick();
}

// Toolkit lines end in a line feed, which the log adds itself.
void port_log(GfxLogLevel level, const char* line, void*) {
    // Any level other than info, warn and error is logged as debug.
    TaviLogLevel tavi_level;
    switch(level) {
    case GfxLogLevelInfo:
        tavi_level = TaviLogLevelInfo;
        break;
    case GfxLogLevelWarn:
        tavi_level = TaviLogLevelWarn;
        break;
    case GfxLogLevelError:
        tavi_level = TaviLogLevelError;
        break;
    default:
        tavi_level = TaviLogLevelDebug;
        break;
    }
    size_t length = std::strlen(line);
    // An empty line gives a copy of zero characters instead of a negative length.
    char* copy = tavi_strndup(line, length ? length - 1 : 0);
    tavi_log_print_format(tavi_level, TAG, "%s", copy);
    tavi_free(copy);
}

void* mutex_create(void*) {
    return tavi_mutex_alloc(TaviMutexTypeNormal);
}

void mutex_destroy(void* mutex, void*) {
    tavi_mutex_free(static_cast<TaviMutex*>(mutex));
}

// GFX_WAIT_FOREVER maps to the runtime's own forever value, and other timeouts pass through
// unchanged. Only TaviStatusOk counts as taken.
bool mutex_take(void* mutex, uint32_t timeout, void*) {
    return tavi_mutex_acquire(static_cast<TaviMutex*>(mutex), timeout == GFX_WAIT_FOREVER ? TaviWaitForever : timeout) ==
           TaviStatusOk;
}

// A failed release is not reported back to the toolkit; it goes through tavi_check instead.
void mutex_give(void* mutex, void*) {
    tavi_check(tavi_mutex_release(static_cast<TaviMutex*>(mutex)) == TaviStatusOk);
}

int32_t thread_body(void* context) {
    auto* start = static_cast<ThreadStart*>(context);
    start->entry(start->arg);
    // Toolkit threads live as long as the toolkit; ending one is not supported.
    tavi_crash("Toolkit thread ended");
}

void* thread_create(const char* name, GfxThreadPrio prio, void (*entry)(void*), size_t stack_size, void* arg, void*) {
    static constexpr TaviThreadPriority kPriorities[] = {TaviThreadPriorityLowest, TaviThreadPriorityLow,
        TaviThreadPriorityNormal, TaviThreadPriorityHigh, TaviThreadPriorityHighest};
    auto* start = static_cast<ThreadStart*>(tavi_malloc(sizeof(ThreadStart)));
    start->entry = entry;
    start->arg = arg;
    // The stack size is rounded up to a multiple of 4: 1001 becomes 1004, and 1024 stays 1024.
    TaviThread* thread = tavi_thread_alloc_ex(name, (uint32_t)((stack_size + 3) & ~(size_t)3), thread_body, start);
    // Priorities up to GfxThreadPrioHighest index the table directly. Larger ones use the entry
    // for GfxThreadPrioMid.
    tavi_thread_set_priority(thread, kPriorities[prio <= GfxThreadPrioHighest ? prio : GfxThreadPrioMid]);
    tavi_thread_start(thread);
    return thread;
}

void* sync_create(void*) {
    return tavi_malloc(sizeof(ThreadSync));
}

void sync_destroy(void* sync, void*) {
    tavi_free(sync);
}

// A signal that comes before the wait is kept.
void sync_wait(void* raw, void*) {
    auto* sync = static_cast<ThreadSync*>(raw);
    bool pending;
    {
        // Reading the pending flag and recording the waiter happen together. A signal therefore
        // lands either in sync_pending before this point or on the recorded thread after it.
        tavi::CriticalSection critical;
        pending = sync->sync_pending;
        sync->sync_pending = false;
        if(!pending) sync->sync_thread = tavi_thread_get_current_id();
    }
    // Waits only when no signal was pending. A pending signal is consumed and the call returns at
    // once.
    if(!pending) tavi_thread_flags_wait(kSyncFlag, TaviFlagWaitAny, TaviWaitForever);
}

void sync_signal(void* raw, void*) {
    auto* sync = static_cast<ThreadSync*>(raw);
    TaviThreadId thread;
    {
        tavi::CriticalSection critical;
        thread = sync->sync_thread;
        // Clearing the waiter means each recorded wait gets at most one flag set. Further signals
        // before the next wait only set sync_pending, and several of them count as one.
        sync->sync_thread = nullptr;
        if(!thread) sync->sync_pending = true;
    }
    if(thread) tavi_thread_flags_set(thread, kSyncFlag);
}

} // namespace

// Fields not set here stay zero from the empty initialiser. Thread gets only its create callback.
extern "C" GfxPort gfx_tavi_port(void) {
    GfxPort port = {};
    port.alloc = port_alloc;
    port.release = port_release;
    port.tick_ms = port_tick;
    port.log = port_log;
    port.mutex = {mutex_create, mutex_destroy, mutex_take, mutex_give};
    port.thread = {thread_create};
    port.sync = {sync_create, sync_destroy, sync_wait, sync_signal};
    return port;
}
