// Timers of the graphics toolkit, run by gfx_timer_handler on the GUI thread under the toolkit lock.
#pragma once

#include "gfx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxTimer GfxTimer;
typedef void (*GfxTimerCallback)(GfxTimer* timer);

#define GFX_TIMER_REPEAT_FOREVER (-1)

// A timer runs its callback every period milliseconds, repeat_count times (default forever).
GfxTimer* gfx_timer_create(GfxTimerCallback cb, uint32_t period_ms, void* user_data);
void gfx_timer_delete(GfxTimer* timer);
void gfx_timer_pause(GfxTimer* timer);
void gfx_timer_resume(GfxTimer* timer);
void gfx_timer_set_period(GfxTimer* timer, uint32_t period_ms);
void gfx_timer_set_repeat_count(GfxTimer* timer, int32_t repeat_count);  // runs out: the timer deletes itself
void gfx_timer_ready(GfxTimer* timer);  // run at the next handler call
void gfx_timer_reset(GfxTimer* timer);  // a full period from now
void* gfx_timer_get_user_data(const GfxTimer* timer);
void gfx_timer_set_user_data(GfxTimer* timer, void* user_data);
bool gfx_timer_is_paused(const GfxTimer* timer);

// Takes the toolkit lock, runs every due timer, releases the lock. Returns milliseconds until the next one.
uint32_t gfx_timer_handler(void);

#ifdef __cplusplus
}
#endif
