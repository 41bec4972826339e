// Kernel services: ticks, delays, critical sections.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t tavi_get_tick(void);
uint32_t tavi_ms_to_ticks(uint32_t milliseconds);
uint32_t tavi_kernel_get_tick_frequency(void);
bool tavi_kernel_is_running(void);
bool tavi_kernel_is_irq_or_masked(void);
void tavi_delay_tick(uint32_t ticks);
void tavi_delay_ms(uint32_t milliseconds);
void tavi_delay_us(uint32_t microseconds);

// The info returned by enter must be passed unchanged to the exit call that closes the same
// section.
typedef struct {
    uint32_t isr_mask;
    bool from_isr;
    bool kernel_running;
} __TaviCriticalInfo;

__TaviCriticalInfo __tavi_critical_enter(void);
void __tavi_critical_exit(__TaviCriticalInfo info);
// These macros keep callers to the public names.
#define tavi_critical_enter() __tavi_critical_enter()
#define tavi_critical_exit(info) __tavi_critical_exit(info)

#ifdef __cplusplus
}

namespace tavi {
// Scoped critical section.
class CriticalSection {
public:
    // Enters in the constructor and exits in the destructor, so the section ends on every path out
    // of the scope.
    CriticalSection()
        : info_(__tavi_critical_enter()) {
    }
    ~CriticalSection() {
        __tavi_critical_exit(info_);
    }
    // Copying is deleted, so each enter is matched by exactly one exit.
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    __TaviCriticalInfo info_;
};
} // namespace tavi
#endif
