// Shared helpers of the event loop and primitive tests: runtime start-up, a
// scenario run on a TaviThread, and a trace of callback names.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tavi/core/core.h>
#include <tavi/port/tavi_kernel_port.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"

namespace looptest {

// The kernel tick, the release of finished threads and the log, as the boot
// sequence would set them up. Idempotent; also runs in death-test children.
inline void runtime_init() {
    static bool done = false;
    if(done) {
        return;
    }
    done = true;
    // Crash reports go to stderr, where death tests look for them.
    tavi_hal_console_set_fd(2);
    kport_init();
    kport_host_start_scheduler_detached();
    tavi_log_init();
    tavi_thread_init();
    kport_task_create("Init", 4096, TaviThreadPriorityInit, [](void*) { tavi_thread_scrub(); }, nullptr);
}

// Runs body on a TaviThread of its own and returns once the thread has ended.
inline void on_thread(const std::function<void()>& body, const char* name = "LoopTest") {
    TaviThread* thread = tavi_thread_alloc_ex(
        name, 8192,
        [](void* context) -> int32_t {
            (*static_cast<const std::function<void()>*>(context))();
            return 0;
        },
        const_cast<std::function<void()>*>(&body));
    tavi_thread_start(thread);
    tavi_thread_join(thread);
    tavi_thread_free(thread);
}

// Waits (polling the kernel tick) until done() holds, at most limit_ms.
inline bool wait_until(const std::function<bool()>& done, uint32_t limit_ms = 10000) {
    const uint32_t start = tavi_get_tick();
    while(!done()) {
        if(tavi_get_tick() - start > limit_ms) {
            return false;
        }
        tavi_delay_ms(1);
    }
    return true;
}

using Trace = std::vector<std::string>;

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        runtime_init();
    }
};

} // namespace looptest
