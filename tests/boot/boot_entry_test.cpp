// The boot entry points refuse to run twice: initialising the core or starting
// the scheduler once it runs, or from an interrupt, is a fatal check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavi/core/core.h>
#include <tavi/port/tavi_kernel_port.h>
#include <tavi/tavi.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"

// The system start proper is not part of this test.
extern "C" void dovra_init(void) {
}

namespace {

void start_scheduler() {
    zuvotest::start_core();
}

void in_interrupt(void (*entry)()) {
    tavi_hal_console_set_fd(2);
    kport_isr_enter("SVC_IRQ");
    entry();
}

TEST(BootEntry, InitOrRunOnceTheSchedulerRunsOrInAnInterruptIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        void (*action)();
    } cases[] = {
        {"tavi_init after the scheduler started",
            [] {
                start_scheduler();
                tavi_init();
            }},
        {"tavi_run after the scheduler started",
            [] {
                start_scheduler();
                tavi_run();
            }},
        {"tavi_init in an interrupt", [] { in_interrupt(tavi_init); }},
        {"tavi_run in an interrupt", [] { in_interrupt(tavi_run); }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.action(), ::testing::ExitedWithCode(TAVI_HOST_EXIT_CRASH),
            ::testing::HasSubstr("] tavi_check failed\r\n\tr0 : "));
    }
}

} // namespace
