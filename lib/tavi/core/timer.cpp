// TaviTimer: software timers on the kernel timer thread.
#include "timer.h"
#include "check.h"
#include "memmgr.h"

#include "tavi/port/tavi_kernel_port.h"

// Created in tavi_timer_alloc and deleted in tavi_timer_free.
struct TaviTimer {
    KportTimer* timer;
};

extern "C" {

// Only TaviTimerTypePeriodic makes the kernel timer repeat. Any other value makes it one-shot.
TaviTimer* tavi_timer_alloc(TaviTimerCallback callback, TaviTimerType type, void* context) {
    tavi_check(!kport_in_isr());
    tavi_check(callback);
    auto* timer = static_cast<TaviTimer*>(tavi_malloc(sizeof(TaviTimer)));
    timer->timer = kport_timer_create(callback, type == TaviTimerTypePeriodic, context);
    return timer;
}

void tavi_timer_free(TaviTimer* timer) {
    tavi_check(!kport_in_isr());
    tavi_check(timer);
    kport_timer_delete(timer->timer);
    tavi_free(timer);
}

// The tick count must be below TaviWaitForever. The shown code returns TaviStatusOk on every path.
TaviStatus tavi_timer_start(TaviTimer* timer, uint32_t ticks) {
    tavi_check(!kport_in_isr());
    tavi_check(timer);
    tavi_check(ticks < TaviWaitForever);
    kport_timer_start(timer->timer, ticks);
    return TaviStatusOk;
}

TaviStatus tavi_timer_stop(TaviTimer* timer) {
    tavi_check(!kport_in_isr());
    tavi_check(timer);
    kport_timer_stop(timer->timer);
    return TaviStatusOk;
}

// Unlike the other calls here, this one has no ISR check.
bool tavi_timer_is_running(TaviTimer* timer) {
    tavi_check(timer);
    return kport_timer_is_active(timer->timer);
}

} // extern "C"
