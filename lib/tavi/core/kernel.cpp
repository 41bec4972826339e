// Kernel services: ticks, delays and critical sections.
#include "kernel.h"
#include "check.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

uint32_t tavi_get_tick(void) {
    return kport_get_tick();
}

// Ticks equal milliseconds, which matches the fixed 1000 Hz tick frequency reported below.
uint32_t tavi_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

uint32_t tavi_kernel_get_tick_frequency(void) {
    return 1000;
}

bool tavi_kernel_is_running(void) {
    return kport_is_running();
}

bool tavi_kernel_is_irq_or_masked(void) {
    return kport_in_isr() || kport_irq_masked();
}

// Must not run in an interrupt. Zero ticks yields the CPU to other ready tasks instead of
// sleeping.
void tavi_delay_tick(uint32_t ticks) {
    tavi_check(!kport_in_isr());
    if(ticks == 0) {
        kport_task_yield();
    } else {
        kport_task_delay(ticks);
    }
}

// The scheduler can only be used outside interrupts, with interrupts unmasked, and once the kernel
// is running.
void tavi_delay_ms(uint32_t milliseconds) {
    if(!kport_in_isr() && !kport_irq_masked() && kport_is_running()) {
        // At least n full milliseconds: the current tick is already partly gone.
        tavi_delay_tick(milliseconds == 0 ? 0 : milliseconds + 1);
    } else {
        // Busy-waits instead. The product wraps in 32 bits above 4294967 ms.
        tavi_hal_cortex_delay_us(milliseconds * 1000u);
    }
}

void tavi_delay_us(uint32_t microseconds) {
    tavi_hal_cortex_delay_us(microseconds);
}

// The interrupt and kernel state are sampled before the critical section is entered, so they
// describe the caller's own context.
__TaviCriticalInfo __tavi_critical_enter(void) {
    __TaviCriticalInfo info = {};
    info.from_isr = kport_in_isr();
    info.kernel_running = kport_is_running();
    kport_critical_enter();
    return info;
}

void __tavi_critical_exit(__TaviCriticalInfo info) {
    (void)info;
    kport_critical_exit();
}
