// Animations of the graphics toolkit: a value running from start to end, driven by the toolkit's timers.
#pragma once

#include "gfx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxAnim GfxAnim;
typedef void (*GfxAnimExecCallback)(void* var, int32_t value);
typedef void (*GfxAnimCompletedCallback)(GfxAnim* anim);
// Maps the elapsed share (0..1024) to the progress share (0..1024).
typedef int32_t (*GfxAnimPathCallback)(const GfxAnim* anim, int32_t t);

#define GFX_ANIM_REPEAT_INFINITE 0xFFFFu
#define GFX_ANIM_RESOLUTION 1024

// Fill with gfx_anim_init and the setters, then gfx_anim_start copies it into the running list.
struct GfxAnim {
    void* var;
    GfxAnimExecCallback exec_cb;
    GfxAnimCompletedCallback completed_cb;
    GfxAnimPathCallback path_cb;
    void* user_data;
    int32_t start_value;
    int32_t end_value;
    int32_t current_value;
    uint32_t duration;
    uint32_t delay;           // before the first run
    uint32_t playback_duration;  // 0: no way back
    uint32_t playback_delay;
    uint32_t repeat_delay;
    uint16_t repeat_count;    // runs in all (1 by default), or GFX_ANIM_REPEAT_INFINITE
    // Running state.
    int32_t act_time;
    uint32_t last_tick;
    uint8_t playback_now;
    uint8_t run_round;
    GfxAnim* next;
};

int32_t gfx_anim_path_linear(const GfxAnim* anim, int32_t t);
int32_t gfx_anim_path_ease_in(const GfxAnim* anim, int32_t t);
int32_t gfx_anim_path_ease_out(const GfxAnim* anim, int32_t t);
int32_t gfx_anim_path_ease_in_out(const GfxAnim* anim, int32_t t);

void gfx_anim_init(GfxAnim* anim);
void gfx_anim_set_var(GfxAnim* anim, void* var);
void gfx_anim_set_exec_cb(GfxAnim* anim, GfxAnimExecCallback exec_cb);
void gfx_anim_set_values(GfxAnim* anim, int32_t start, int32_t end);
void gfx_anim_set_duration(GfxAnim* anim, uint32_t duration_ms);
void gfx_anim_set_delay(GfxAnim* anim, uint32_t delay_ms);
void gfx_anim_set_playback_duration(GfxAnim* anim, uint32_t duration_ms);
void gfx_anim_set_playback_delay(GfxAnim* anim, uint32_t delay_ms);
void gfx_anim_set_repeat_count(GfxAnim* anim, uint16_t count);
void gfx_anim_set_repeat_delay(GfxAnim* anim, uint32_t delay_ms);
void gfx_anim_set_path_cb(GfxAnim* anim, GfxAnimPathCallback path_cb);
void gfx_anim_set_completed_cb(GfxAnim* anim, GfxAnimCompletedCallback completed_cb);
void gfx_anim_set_user_data(GfxAnim* anim, void* user_data);

// Starts a copy of the descriptor (an animation of the same variable and callback is replaced) and returns it.
GfxAnim* gfx_anim_start(const GfxAnim* anim);
// Deletes the running animations of var with exec_cb (NULL exec_cb: all of var). True when one was deleted.
bool gfx_anim_delete(void* var, GfxAnimExecCallback exec_cb);
GfxAnim* gfx_anim_get(void* var, GfxAnimExecCallback exec_cb);
uint32_t gfx_anim_count_running(void);

#ifdef __cplusplus
}
#endif
