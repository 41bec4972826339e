// Private state shared by the toolkit's source files.
#pragma once

#include "gfx.h"

#include <cstring>

// Capacity of each display's inv array of invalidated areas; inv_count, a uint8_t, counts the
// entries in use.
#define GFX_INV_MAX 16

// Timer node, chained to other timers through next.
struct GfxTimer {
    GfxTimerCallback cb;
    uint32_t period;
    uint32_t last_run;
    int32_t repeat_count;
    bool paused;
    void* user_data;
    GfxTimer* next;
};

// Per-display state, chained through next; inv holds up to GFX_INV_MAX areas and inv_count says
// how many are used.
struct GfxDisplay {
    GfxCoord w;
    GfxCoord h;
    GfxColorFormat cf;
    uint8_t* buf;
    uint32_t buf_size;
    GfxDisplayFlushCallback flush_cb;
    bool flushing;
    bool layout_dirty;
    bool rendering;
    GfxObj* layer_bottom;
    GfxObj* screen;
    GfxObj* layer_top;
    GfxObj* layer_sys;
    GfxArea inv[GFX_INV_MAX];
    uint8_t inv_count;
    GfxTimer* refr_timer;
    GfxTheme* theme;
    void* user_data;
    GfxObjEventDsc* events;
    uint16_t event_count;
    GfxDisplay* next;
};

// objs is a heap array of exactly count pointers, regrown by one in gfx_group_add_obj and freed by
// gfx_group_remove_all_objs. The group code keeps focused either null or one of them.
struct GfxGroup {
    GfxObj** objs;
    uint32_t count;
    GfxObj* focused;
};

struct GfxImageCacheEntry;

// Instance of the image class (the canvas class extends it).
struct GfxImage {
    // Must stay the first member: the image code turns a GfxObj pointer into a GfxImage pointer by
    // reinterpret_cast.
    GfxObj obj;
    GfxImageSrc src;
    // Heap copy of a file source's path; src.path points at it, so the caller's string need not
    // outlive the call.
    char* path;
    GfxImageHeader header;
    uint8_t scale;
};

struct GfxCtx {
    bool inited;
    GfxPort port;
    void* lock;
    GfxTimer* timers;
    bool timer_list_changed;
    bool timer_deleted_running;
    GfxTimer* timer_running;
    GfxAnim* anims;
    GfxTimer* anim_timer;
    bool anim_list_changed;
    GfxDisplay* displays;
    GfxDisplay* default_display;
    // Registration order is priority: lookups scan from the last entry down, and a ninth
    // registration is dropped.
    const GfxImageDecoder* decoders[8];
    uint8_t decoder_count;
    GfxImageCacheEntry* cache;
    uint32_t cache_size;
    // Sum of data_size over cached entries, kept at or below cache_size by eviction.
    uint32_t cache_used;
    // Bumped on every cache hit and insert; the entry with the lowest last_used is evicted first.
    uint32_t cache_tick;
    const GfxFsDriver* fs[8];
    uint8_t fs_count;
    uint8_t* scratch;
    uint32_t scratch_size;
};

extern GfxCtx gfx_ctx;

// Internal helpers.
uint8_t* gfx_scratch(uint32_t size);
void gfx_obj_mark_layout_dirty(const GfxObj* obj);
void gfx_display_layout(GfxDisplay* disp);
void gfx_obj_draw_tree(GfxObj* obj, GfxDrawCtx* ctx);
void gfx_layout_obj_tree(GfxObj* obj);
void gfx_obj_resolve_size(GfxObj* obj, GfxCoord avail_w, GfxCoord avail_h, GfxCoord* w, GfxCoord* h);
void gfx_image_cache_clear_all(void);
void gfx_anim_init_module(void);
void gfx_anim_deinit_module(void);
void gfx_scroll_anim_delete(GfxObj* obj);
void gfx_group_obj_deleted(GfxObj* obj);
// A rectangle filled as a part's style says: background colour and opacity, and radius.
GfxDrawRect gfx_obj_part_fill(const GfxObj* obj, GfxPart part);

// Coordinates are inclusive at both ends: x1 = 0 and x2 = 9 give a width of 10.
static inline GfxCoord gfx_area_w(const GfxArea* a) { return a->x2 - a->x1 + 1; }
static inline GfxCoord gfx_area_h(const GfxArea* a) { return a->y2 - a->y1 + 1; }
// Writes the overlap into out even when there is none; out then has x1 > x2 or y1 > y2, and false
// is returned.
static inline bool gfx_area_intersect(GfxArea* out, const GfxArea* a, const GfxArea* b) {
    out->x1 = a->x1 > b->x1 ? a->x1 : b->x1;
    out->y1 = a->y1 > b->y1 ? a->y1 : b->y1;
    out->x2 = a->x2 < b->x2 ? a->x2 : b->x2;
    out->y2 = a->y2 < b->y2 ? a->y2 : b->y2;
    return out->x1 <= out->x2 && out->y1 <= out->y2;
}
// Smallest area holding both a and b, which need not overlap.
static inline void gfx_area_join(GfxArea* out, const GfxArea* a, const GfxArea* b) {
    out->x1 = a->x1 < b->x1 ? a->x1 : b->x1;
    out->y1 = a->y1 < b->y1 ? a->y1 : b->y1;
    out->x2 = a->x2 > b->x2 ? a->x2 : b->x2;
    out->y2 = a->y2 > b->y2 ? a->y2 : b->y2;
}
static inline bool gfx_area_eq(const GfxArea* a, const GfxArea* b) {
    return a->x1 == b->x1 && a->y1 == b->y1 && a->x2 == b->x2 && a->y2 == b->y2;
}

// Classes used across files.
extern const GfxObjClass gfx_screen_class;
