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
#include "test_support/core.h"

namespace looptest {

// The kernel tick, the release of finished threads and the log, as the boot
// sequence would set them up. Idempotent; also runs in death-test children.
inline void runtime_init() {
    zuvotest::start_core_quiet();
}

// Runs body on a TaviThread of its own and returns once the thread has ended.
inline void on_thread(const std::function<void()>& body, const char* name = "LoopTest") {
    zuvotest::run_on_thread(body, name);
}

// Waits (polling the kernel tick) until done() holds, at most limit_ms.
inline bool wait_until(const std::function<bool()>& done, uint32_t limit_ms = 10000) {
    return zuvotest::wait_on_kernel_clock(done, limit_ms, 1);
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
