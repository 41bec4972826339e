// TaviTimer: software timers on the kernel timer thread.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives the context given to tavi_timer_alloc.
typedef void (*TaviTimerCallback)(void* context);

// Only Periodic repeats; every other value fires once.
typedef enum {
    TaviTimerTypeOnce = 0,
    TaviTimerTypePeriodic = 1,
} TaviTimerType;

typedef struct TaviTimer TaviTimer;

TaviTimer* tavi_timer_alloc(TaviTimerCallback callback, TaviTimerType type, void* context);
void tavi_timer_free(TaviTimer* timer);
// The delay is counted in kernel ticks and must be below TaviWaitForever.
TaviStatus tavi_timer_start(TaviTimer* timer, uint32_t ticks);
TaviStatus tavi_timer_stop(TaviTimer* timer);
bool tavi_timer_is_running(TaviTimer* timer);

#ifdef __cplusplus
}
#endif
