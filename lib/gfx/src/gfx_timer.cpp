// Timers and animations, both run from gfx_timer_handler under the toolkit lock.
#include "gfx_i.h"

// Allocates a zeroed timer and pushes it at the head of the list, so the newest timer comes first
// in the next walk. It returns nullptr if allocation fails. Because last_run is set to now, the
// first run comes one full period after creation.
GfxTimer* gfx_timer_create(GfxTimerCallback cb, uint32_t period_ms, void* user_data) {
    auto* t = static_cast<GfxTimer*>(gfx_mem_zalloc(sizeof(GfxTimer)));
    if(t == nullptr) return nullptr;
    t->cb = cb;
    t->period = period_ms;
    t->user_data = user_data;
    t->repeat_count = GFX_TIMER_REPEAT_FOREVER;
    t->last_run = gfx_tick_get();
    t->next = gfx_ctx.timers;
    gfx_ctx.timers = t;
    // Raising this flag makes a gfx_timer_handler walk that is in progress restart from the head,
    // so a timer created inside a callback is seen. It is not due in that pass unless its period
    // is 0.
    gfx_ctx.timer_list_changed = true;
    return t;
}

// Unlinks through a pointer-to-pointer walk and then frees. A timer that is not in the list is
// still freed.
void gfx_timer_delete(GfxTimer* timer) {
    if(timer == nullptr) return;
    for(GfxTimer** pp = &gfx_ctx.timers; *pp != nullptr; pp = &(*pp)->next) {
        if(*pp == timer) {
            *pp = timer->next;
            break;
        }
    }
    // When a callback deletes its own timer, timer_run must not touch it afterwards; this flag
    // tells it so.
    if(gfx_ctx.timer_running == timer) gfx_ctx.timer_deleted_running = true;
    gfx_ctx.timer_list_changed = true;
    gfx_mem_free(timer);
}

void gfx_timer_pause(GfxTimer* t) { t->paused = true; }
void gfx_timer_resume(GfxTimer* t) { t->paused = false; }
void gfx_timer_set_period(GfxTimer* t, uint32_t period_ms) { t->period = period_ms; }
void gfx_timer_set_repeat_count(GfxTimer* t, int32_t repeat_count) { t->repeat_count = repeat_count; }
// Backdates last_run by one period, so the next handler call finds elapsed >= period and runs the
// timer.
void gfx_timer_ready(GfxTimer* t) { t->last_run = gfx_tick_get() - t->period; }
// Restarts the full period from now. For example, with a period of 100 the timer runs 100 ms after
// this call.
void gfx_timer_reset(GfxTimer* t) { t->last_run = gfx_tick_get(); }
void* gfx_timer_get_user_data(const GfxTimer* t) { return t->user_data; }
void gfx_timer_set_user_data(GfxTimer* t, void* user_data) { t->user_data = user_data; }
bool gfx_timer_is_paused(const GfxTimer* t) { return t->paused; }

// The due test uses unsigned subtraction, so tick wraparound is harmless. For example, last_run
// 0xFFFFFFF0 and now 0x10 give 0x20 elapsed. Returns true only when the callback ran.
static bool timer_run(GfxTimer* t, uint32_t now) {
    if(t->paused || now - t->last_run < t->period) return false;
    // Setting last_run to now instead of adding the period means a late run causes no catch-up
    // bursts.
    t->last_run = now;
    // Only positive counts are decremented, before the callback. A count of 1 therefore drops to
    // 0, runs once, and is deleted at the end.
    if(t->repeat_count > 0) t->repeat_count--;
    gfx_ctx.timer_running = t;
    gfx_ctx.timer_deleted_running = false;
    if(t->cb != nullptr) t->cb(t);
    gfx_ctx.timer_running = nullptr;
    // The deleted flag is tested first, and the && short-circuits, so repeat_count of a timer
    // freed in its callback is never read.
    if(!gfx_ctx.timer_deleted_running && t->repeat_count == 0) gfx_timer_delete(t);
    return true;
}

// Runs every due timer against one snapshot of the tick under the lock. Then it returns the ms
// until the nearest unpaused timer is due: 0 when one is already due, 0xFFFFFFFF when none is
// unpaused.
uint32_t gfx_timer_handler(void) {
    gfx_lock();
    uint32_t now = gfx_tick_get();
    // A callback may create or delete timers: then walk again from the head (timers that ran are not due).
    bool again = true;
    // The guard caps restarts at 64. Callbacks that keep changing the list, or period-0 timers
    // that are due again on each restart, then stop here and wait for the next handler call.
    for(int guard = 0; again && guard < 64; guard++) {
        again = false;
        gfx_ctx.timer_list_changed = false;
        for(GfxTimer* t = gfx_ctx.timers; t != nullptr;) {
            // Read before running, because the callback may free t.
            GfxTimer* next = t->next;
            if(timer_run(t, now) && gfx_ctx.timer_list_changed) {
                again = true;
                break;
            }
            t = next;
        }
    }
    uint32_t wait = 0xFFFFFFFFu;
    // A fresh tick lets the returned wait count the time spent inside callbacks.
    now = gfx_tick_get();
    for(GfxTimer* t = gfx_ctx.timers; t != nullptr; t = t->next) {
        if(t->paused) continue;
        uint32_t el = now - t->last_run;
        // With period 100 and 30 ms elapsed, left is 70. Once elapsed reaches the period, left is
        // 0.
        uint32_t left = el >= t->period ? 0 : t->period - el;
        if(left < wait) wait = left;
    }
    gfx_unlock();
    return wait;
}

// ---------------------------------------------------------------------------------------------------------
// Animations

static uint8_t anim_round;

// Each path maps progress t in 0..GFX_ANIM_RESOLUTION (R) onto eased progress in the same range.
// anim_step then scales that onto the value span.
int32_t gfx_anim_path_linear(const GfxAnim*, int32_t t) { return t; }

int32_t gfx_anim_path_ease_in(const GfxAnim*, int32_t t) {
    // Computes t³/R² in 64 bits so the cube cannot overflow. At t = R/2 it gives R/8.
    return (int32_t)((int64_t)t * t * t / (GFX_ANIM_RESOLUTION * GFX_ANIM_RESOLUTION));
}

int32_t gfx_anim_path_ease_out(const GfxAnim*, int32_t t) {
    // Mirror of ease-in. At t = R/2 it gives R − R/8 = 7R/8.
    int64_t u = GFX_ANIM_RESOLUTION - t;
    return GFX_ANIM_RESOLUTION - (int32_t)(u * u * u / (GFX_ANIM_RESOLUTION * GFX_ANIM_RESOLUTION));
}

int32_t gfx_anim_path_ease_in_out(const GfxAnim*, int32_t t) {
    const int64_t r = GFX_ANIM_RESOLUTION;
    // The first half is 4t³/R², which reaches R/2 at t = R/2.
    if(t < r / 2) return (int32_t)(4 * (int64_t)t * t * t / (r * r));
    // The second half has u = 2(R − t). At t = R/2, u = R and the result is R − R/2 = R/2, which
    // joins the first half. At t = R, u = 0 and the result is R.
    int64_t u = 2 * (r - t);
    return (int32_t)(r - u * u * u / (2 * r * r));
}

// Fills a descriptor with defaults: 500 ms, 0 to 100, one run, linear. gfx_anim_start copies it,
// so it may live on the stack.
void gfx_anim_init(GfxAnim* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->end_value = 100;
    a->repeat_count = 1;
    a->path_cb = gfx_anim_path_linear;
}
void gfx_anim_set_var(GfxAnim* a, void* var) { a->var = var; }
void gfx_anim_set_exec_cb(GfxAnim* a, GfxAnimExecCallback cb) { a->exec_cb = cb; }
void gfx_anim_set_values(GfxAnim* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->end_value = end;
    a->current_value = start;
}
void gfx_anim_set_duration(GfxAnim* a, uint32_t ms) { a->duration = ms; }
void gfx_anim_set_delay(GfxAnim* a, uint32_t ms) { a->delay = ms; }
void gfx_anim_set_playback_duration(GfxAnim* a, uint32_t ms) { a->playback_duration = ms; }
void gfx_anim_set_playback_delay(GfxAnim* a, uint32_t ms) { a->playback_delay = ms; }
// GFX_ANIM_REPEAT_INFINITE is never decremented by anim_ready.
void gfx_anim_set_repeat_count(GfxAnim* a, uint16_t count) { a->repeat_count = count; }
void gfx_anim_set_repeat_delay(GfxAnim* a, uint32_t ms) { a->repeat_delay = ms; }
// anim_step calls path_cb without a null check, so null falls back to linear.
void gfx_anim_set_path_cb(GfxAnim* a, GfxAnimPathCallback cb) { a->path_cb = cb != nullptr ? cb : gfx_anim_path_linear; }
void gfx_anim_set_completed_cb(GfxAnim* a, GfxAnimCompletedCallback cb) { a->completed_cb = cb; }
void gfx_anim_set_user_data(GfxAnim* a, void* user_data) { a->user_data = user_data; }

// The animation being stepped, and whether a callback deleted it meanwhile.
static GfxAnim* anim_running;
static bool anim_running_deleted;

// Only unlinks; the caller frees. The changed flag makes anim_timer_cb restart its walk.
static void anim_unlink(GfxAnim* a) {
    for(GfxAnim** pp = &gfx_ctx.anims; *pp != nullptr; pp = &(*pp)->next) {
        if(*pp == a) {
            *pp = a->next;
            break;
        }
    }
    gfx_ctx.anim_list_changed = true;
}

// The end of one way: turn back for playback, start the next repeat, or finish.
static void anim_ready(GfxAnim* a) {
    // After the forward way, a non-zero playback duration turns the animation back once. The
    // negative act_time counts the playback delay down.
    if(a->playback_duration > 0 && !a->playback_now) {
        a->playback_now = 1;
        a->act_time = -(int32_t)a->playback_delay;
        return;
    }
    a->playback_now = 0;
    // With repeat_count 2, the first end gives 1 and restarts; the second end gives 0 and
    // finishes. With playback on, one repeat covers both ways.
    if(a->repeat_count != GFX_ANIM_REPEAT_INFINITE && a->repeat_count > 0) a->repeat_count--;
    if(a->repeat_count > 0) {
        a->act_time = -(int32_t)a->repeat_delay;
        return;
    }
    // Unlinking comes before completed_cb, so gfx_anim_get no longer finds the animation. The
    // pointer handed to the callback is freed right after it returns.
    anim_unlink(a);
    if(a->completed_cb != nullptr) a->completed_cb(a);
    gfx_mem_free(a);
}

// Adds the ms since the last step to act_time; a negative act_time is still inside a delay. Then
// it maps act_time onto t in 0..R, eases t, and interpolates between the ends, which are swapped
// during playback.
static void anim_step(GfxAnim* a, uint32_t now) {
    uint32_t el = now - a->last_tick;
    a->last_tick = now;
    a->act_time += (int32_t)el;
    if(a->act_time < 0) return;
    uint32_t dur = a->playback_now ? a->playback_duration : a->duration;
    // With dur 500 and act_time 250, t = R/2. A dur of 0 always takes the first branch, since
    // act_time >= 0 here, so it never divides by zero.
    int32_t t = (uint32_t)a->act_time >= dur ? GFX_ANIM_RESOLUTION
                                              : (int32_t)((int64_t)a->act_time * GFX_ANIM_RESOLUTION / dur);
    int32_t p = a->path_cb(a, t);
    int32_t from = a->playback_now ? a->end_value : a->start_value;
    int32_t to = a->playback_now ? a->start_value : a->end_value;
    // With start 0, end 100, a linear path and t = R/2, v = 50. The product is taken in 64 bits.
    int32_t v = from + (int32_t)((int64_t)(to - from) * p / GFX_ANIM_RESOLUTION);
    // exec_cb fires only when the interpolated value changes.
    if(v != a->current_value) {
        a->current_value = v;
        anim_running = a;
        anim_running_deleted = false;
        if(a->exec_cb != nullptr) a->exec_cb(a->var, v);
        anim_running = nullptr;
        // If exec_cb deleted this animation, a is freed and must not reach anim_ready.
        if(anim_running_deleted) return;
    }
    if(t >= GFX_ANIM_RESOLUTION) anim_ready(a);
}

// Flips anim_round and steps each animation whose run_round differs, marking it first. Walks
// restarted after a list change therefore skip animations already stepped, so each is stepped at
// most once a tick.
static void anim_timer_cb(GfxTimer*) {
    uint32_t now = gfx_tick_get();
    anim_round ^= 1;
    bool again = true;
    while(again) {
        again = false;
        for(GfxAnim* a = gfx_ctx.anims; a != nullptr;) {
            GfxAnim* next = a->next;
            if(a->run_round != anim_round) {
                a->run_round = anim_round;
                // Cleared before each step, so only a change made by this step forces the restart.
                // That includes an animation finishing and unlinking itself.
                gfx_ctx.anim_list_changed = false;
                anim_step(a, now);
                if(gfx_ctx.anim_list_changed) {
                    again = true;
                    break;
                }
            }
            a = next;
        }
    }
}

void gfx_anim_init_module(void) {
    // Animations step on every handler run, so values follow the clock as closely as the handler is called.
    gfx_ctx.anim_timer = gfx_timer_create(anim_timer_cb, 1, nullptr);
}

// Frees every animation without calling completed callbacks.
void gfx_anim_deinit_module(void) {
    while(gfx_ctx.anims != nullptr) {
        GfxAnim* a = gfx_ctx.anims;
        gfx_ctx.anims = a->next;
        gfx_mem_free(a);
    }
}

// Replaces any animation on the same var and exec_cb; a null exec_cb replaces all of them for var.
// If allocation fails, nullptr is returned and the old animation is already gone.
GfxAnim* gfx_anim_start(const GfxAnim* desc) {
    gfx_anim_delete(desc->var, desc->exec_cb);
    auto* a = static_cast<GfxAnim*>(gfx_mem_alloc(sizeof(GfxAnim)));
    if(a == nullptr) return nullptr;
    *a = *desc;
    // The start delay is stored as a negative act_time, which anim_step counts up to 0.
    a->act_time = -(int32_t)desc->delay;
    a->last_tick = gfx_tick_get();
    a->playback_now = 0;
    // Matching the current round keeps an animation started inside a callback from being stepped
    // again in this round.
    a->run_round = anim_round;
    a->current_value = desc->start_value;
    a->next = gfx_ctx.anims;
    gfx_ctx.anims = a;
    gfx_ctx.anim_list_changed = true;
    // Without a delay, the start value is applied at once. With a delay, var stays untouched until
    // the delay ends.
    if(desc->delay == 0 && a->exec_cb != nullptr) a->exec_cb(a->var, a->start_value);
    return a;
}

// A null exec_cb matches every animation on var. completed_cb is not called.
bool gfx_anim_delete(void* var, GfxAnimExecCallback exec_cb) {
    bool deleted = false;
    for(GfxAnim** pp = &gfx_ctx.anims; *pp != nullptr;) {
        GfxAnim* a = *pp;
        if(a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) {
            *pp = a->next;
            // Tells anim_step that the animation whose exec_cb is running was freed.
            if(a == anim_running) anim_running_deleted = true;
            gfx_mem_free(a);
            deleted = true;
            gfx_ctx.anim_list_changed = true;
        } else {
            pp = &a->next;
        }
    }
    return deleted;
}

// Returns the first match, which is the most recently started, since starts push at the head.
GfxAnim* gfx_anim_get(void* var, GfxAnimExecCallback exec_cb) {
    for(GfxAnim* a = gfx_ctx.anims; a != nullptr; a = a->next) {
        if(a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) return a;
    }
    return nullptr;
}

// Counts every listed animation, including those still in their delay.
uint32_t gfx_anim_count_running(void) {
    uint32_t n = 0;
    for(GfxAnim* a = gfx_ctx.anims; a != nullptr; a = a->next) n++;
    return n;
}
