// Displays of the graphics toolkit: one full-frame buffer drawn in direct mode, four layers, a flush callback.
#pragma once

#include "gfx_obj.h"
#include "gfx_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxTheme GfxTheme;

// Called with the whole frame buffer after every refresh; area is the union of what changed.
// The callee must call gfx_display_flush_ready (it may do so before returning).
typedef void (*GfxDisplayFlushCallback)(GfxDisplay* display, const GfxArea* area, uint8_t* buffer);

#define GFX_DISPLAY_REFRESH_PERIOD_MS 16

GfxDisplay* gfx_display_create(GfxCoord width, GfxCoord height);
void gfx_display_delete(GfxDisplay* display);
void gfx_display_set_default(GfxDisplay* display);
GfxDisplay* gfx_display_get_default(void);

// The frame buffer must hold width × height pixels of the colour format (RGB888 or L8), row by row.
void gfx_display_set_color_format(GfxDisplay* display, GfxColorFormat cf);
GfxColorFormat gfx_display_get_color_format(const GfxDisplay* display);
void gfx_display_set_buffer(GfxDisplay* display, uint8_t* buffer, uint32_t size);
uint8_t* gfx_display_get_buffer(const GfxDisplay* display);
void gfx_display_set_flush_cb(GfxDisplay* display, GfxDisplayFlushCallback flush_cb);
void gfx_display_flush_ready(GfxDisplay* display);
void gfx_display_set_user_data(GfxDisplay* display, void* user_data);
void* gfx_display_get_user_data(const GfxDisplay* display);
GfxCoord gfx_display_get_width(const GfxDisplay* display);
GfxCoord gfx_display_get_height(const GfxDisplay* display);

// Drawn in this order: bottom layer, active screen, top layer, system layer.
GfxObj* gfx_display_get_screen_active(const GfxDisplay* display);
GfxObj* gfx_display_get_layer_bottom(const GfxDisplay* display);
GfxObj* gfx_display_get_layer_top(const GfxDisplay* display);
GfxObj* gfx_display_get_layer_sys(const GfxDisplay* display);

// Display events: GfxEventRefreshReady after each flush.
void gfx_display_add_event_cb(GfxDisplay* display, GfxEventCallback cb, GfxEventCode filter, void* user_data);
bool gfx_display_remove_event_cb(GfxDisplay* display, GfxEventCallback cb);

GfxTimer* gfx_display_get_refresh_timer(const GfxDisplay* display);
// Lays out and redraws what changed at once, without waiting for the refresh timer.
void gfx_display_refresh_now(GfxDisplay* display);
void gfx_display_invalidate(GfxDisplay* display);  // the whole display

// Themes: apply_cb runs for every object created on the display after its constructors.
struct GfxTheme {
    void (*apply_cb)(GfxTheme* theme, GfxObj* obj);
    GfxDisplay* display;
    const GfxFont* font_small;
    const GfxFont* font_normal;
    const GfxFont* font_large;
    void* user_data;
};
// Applies to the active screen and every object created afterwards; the layers stay without styles.
void gfx_display_set_theme(GfxDisplay* display, GfxTheme* theme);
GfxTheme* gfx_display_get_theme(const GfxDisplay* display);
GfxTheme* gfx_theme_get_from_obj(const GfxObj* obj);

#ifdef __cplusplus
}
#endif
