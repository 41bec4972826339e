// The core runtime started for a test as the host runs the firmware, firmware threads for a test's code, and
// waits on the kernel's clock. For tests that link tavi_core and tavi_host_platform.
#pragma once

#include <cstdint>
#include <functional>

#include <tavi/core/core.h>
#include <tavi/port/tavi_kernel_port.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"

namespace zuvotest {

// The scheduler started without the boot sequence: the core then brings up the release of finished threads,
// the records and the log, with the console's handler. Crash reports and the console go to standard error,
// where death tests look. Idempotent; a death test's child runs it again in its own process.
inline void start_core() {
    tavi_hal_console_set_fd(2);
    kport_init();
    tavi_host_start_detached();
}

// One more task releasing finished threads, as the boot's init thread runs.
inline void start_init_task() {
    kport_task_create("Init", 4096, TaviThreadPriorityInit, [](void*) { tavi_thread_scrub(); }, nullptr);
}

// As start_core(), with one more init task. Runs once per process.
inline void start_core_with_init_task() {
    static const bool started = [] {
        start_core();
        start_init_task();
        return true;
    }();
    (void)started;
}

// As start_core(), then the log set up afresh (no handler, so the console stays quiet, at level Info) and one
// more init task. Runs once per process.
inline void start_core_quiet() {
    static const bool started = [] {
        start_core();
        tavi_log_init();
        tavi_thread_init();
        tavi_record_init();
        start_init_task();
        return true;
    }();
    (void)started;
}

// Runs body on a TaviThread of its own (with this appid when one is given) and returns once the thread has
// ended. The firmware's blocking calls need such a thread.
inline void run_on_thread(const std::function<void()>& body, const char* name, uint32_t stack = 8192,
                          const char* appid = nullptr) {
    TaviThread* thread = tavi_thread_alloc_ex(
        name, stack,
        [](void* context) -> int32_t {
            (*static_cast<const std::function<void()>*>(context))();
            return 0;
        },
        const_cast<std::function<void()>*>(&body));
    if(appid != nullptr) tavi_thread_set_appid(thread, appid);
    tavi_thread_start(thread);
    tavi_thread_join(thread);
    tavi_thread_free(thread);
}

// Starts entry (a service's main function) on a thread of its own that runs until the process ends.
inline TaviThread* start_thread(TaviThreadCallback entry, const char* name, uint32_t stack,
                                const char* appid = nullptr) {
    TaviThread* thread = tavi_thread_alloc_ex(name, stack, entry, nullptr);
    if(appid != nullptr) tavi_thread_set_appid(thread, appid);
    tavi_thread_start(thread);
    return thread;
}

// Starts a service as start_thread() does and returns its record once the service has created it.
template <typename Record>
Record* start_service(TaviThreadCallback entry, const char* name, uint32_t stack, const char* record,
                      const char* appid = nullptr) {
    start_thread(entry, name, stack, appid);
    return static_cast<Record*>(tavi_record_open(record));
}

// Checks done() on the kernel's clock until it holds, with a firmware delay of poll_ms between checks, for at
// most limit_ms. Whether done() held.
inline bool wait_on_kernel_clock(const std::function<bool()>& done, uint32_t limit_ms, uint32_t poll_ms) {
    const uint32_t start = tavi_get_tick();
    while(!done()) {
        if(tavi_get_tick() - start > limit_ms) return false;
        tavi_delay_ms(poll_ms);
    }
    return true;
}

} // namespace zuvotest
