// Displays: layers, invalid areas, the refresh timer, rendering the object tree and flushing.
#include "gfx_i.h"

static void refresh(GfxDisplay* disp);

// The display pointer arrives as the timer's user data, set in gfx_display_create.
static void refr_timer_cb(GfxTimer* t) { refresh(static_cast<GfxDisplay*>(gfx_timer_get_user_data(t))); }

// Makes disp the default display only for the gfx_obj_create call, then restores the previous
// default. The new root then covers the whole display and has scrolling turned off.
static GfxObj* create_root(GfxDisplay* disp) {
    GfxDisplay* prev = gfx_ctx.default_display;
    gfx_ctx.default_display = disp;
    GfxObj* o = gfx_obj_create(nullptr);
    gfx_ctx.default_display = prev;
    if(o == nullptr) return nullptr;
    o->coords = {0, 0, disp->w - 1, disp->h - 1};
    o->flags &= ~(uint32_t)GfxObjFlagScrollable;
    return o;
}

// Creates four roots, drawn back to front in the order bottom, screen, top, sys. The first display
// created becomes the default. Layout is marked dirty and the whole screen is invalidated, so the
// first refresh lays out and draws everything. The format defaults to RGB888, and refresh does
// nothing until gfx_display_set_buffer provides a buffer.
GfxDisplay* gfx_display_create(GfxCoord width, GfxCoord height) {
    auto* d = static_cast<GfxDisplay*>(gfx_mem_zalloc(sizeof(GfxDisplay)));
    if(d == nullptr) return nullptr;
    d->w = width;
    d->h = height;
    d->cf = GfxColorFormatRgb888;
    d->layer_bottom = create_root(d);
    d->screen = create_root(d);
    d->layer_top = create_root(d);
    d->layer_sys = create_root(d);
    d->refr_timer = gfx_timer_create(refr_timer_cb, GFX_DISPLAY_REFRESH_PERIOD_MS, d);
    d->next = gfx_ctx.displays;
    gfx_ctx.displays = d;
    if(gfx_ctx.default_display == nullptr) gfx_ctx.default_display = d;
    d->layout_dirty = true;
    gfx_display_invalidate(d);
    return d;
}

// The display is unlinked first, so the default falls back to the remaining list head, or null
// when none is left.
void gfx_display_delete(GfxDisplay* disp) {
    for(GfxDisplay** pp = &gfx_ctx.displays; *pp != nullptr; pp = &(*pp)->next) {
        if(*pp == disp) {
            *pp = disp->next;
            break;
        }
    }
    if(gfx_ctx.default_display == disp) gfx_ctx.default_display = gfx_ctx.displays;
    gfx_obj_delete(disp->layer_sys);
    gfx_obj_delete(disp->layer_top);
    gfx_obj_delete(disp->screen);
    gfx_obj_delete(disp->layer_bottom);
    gfx_timer_delete(disp->refr_timer);
    gfx_mem_free(disp->events);
    gfx_mem_free(disp);
}

void gfx_display_set_default(GfxDisplay* d) { gfx_ctx.default_display = d; }
GfxDisplay* gfx_display_get_default(void) { return gfx_ctx.default_display; }
void gfx_display_set_color_format(GfxDisplay* d, GfxColorFormat cf) {
    d->cf = cf;
    gfx_display_invalidate(d);
}
GfxColorFormat gfx_display_get_color_format(const GfxDisplay* d) { return d->cf; }
void gfx_display_set_buffer(GfxDisplay* d, uint8_t* buffer, uint32_t size) {
    d->buf = buffer;
    d->buf_size = size;
    gfx_display_invalidate(d);
}
uint8_t* gfx_display_get_buffer(const GfxDisplay* d) { return d->buf; }
void gfx_display_set_flush_cb(GfxDisplay* d, GfxDisplayFlushCallback cb) { d->flush_cb = cb; }
// Clears the flag that refresh sets before calling flush_cb. Until this is called, every refresh
// is skipped.
void gfx_display_flush_ready(GfxDisplay* d) { d->flushing = false; }
void gfx_display_set_user_data(GfxDisplay* d, void* u) { d->user_data = u; }
void* gfx_display_get_user_data(const GfxDisplay* d) { return d->user_data; }
GfxCoord gfx_display_get_width(const GfxDisplay* d) { return d->w; }
GfxCoord gfx_display_get_height(const GfxDisplay* d) { return d->h; }
GfxObj* gfx_display_get_screen_active(const GfxDisplay* d) { return d->screen; }
GfxObj* gfx_display_get_layer_bottom(const GfxDisplay* d) { return d->layer_bottom; }
GfxObj* gfx_display_get_layer_top(const GfxDisplay* d) { return d->layer_top; }
GfxObj* gfx_display_get_layer_sys(const GfxDisplay* d) { return d->layer_sys; }
GfxTimer* gfx_display_get_refresh_timer(const GfxDisplay* d) { return d->refr_timer; }

// Grows the array by one through a new allocation and a copy. If the allocation fails, the
// callback is not added and the old array is kept.
void gfx_display_add_event_cb(GfxDisplay* d, GfxEventCallback cb, GfxEventCode filter, void* user_data) {
    auto* arr = static_cast<GfxObjEventDsc*>(gfx_mem_alloc(sizeof(GfxObjEventDsc) * (d->event_count + 1)));
    if(arr == nullptr) return;
    if(d->event_count) memcpy(arr, d->events, sizeof(GfxObjEventDsc) * d->event_count);
    arr[d->event_count] = {cb, filter, user_data};
    gfx_mem_free(d->events);
    d->events = arr;
    d->event_count++;
}

// Removes only the first entry with this callback and keeps the others in order; the array is not
// shrunk.
bool gfx_display_remove_event_cb(GfxDisplay* d, GfxEventCallback cb) {
    for(uint16_t i = 0; i < d->event_count; i++) {
        if(d->events[i].cb == cb) {
            memmove(d->events + i, d->events + i + 1, sizeof(GfxObjEventDsc) * (d->event_count - i - 1));
            d->event_count--;
            return true;
        }
    }
    return false;
}

// Replaces all pending areas with a single full-screen area.
void gfx_display_invalidate(GfxDisplay* d) {
    d->inv[0] = {0, 0, d->w - 1, d->h - 1};
    d->inv_count = 1;
}

void gfx_display_set_theme(GfxDisplay* d, GfxTheme* theme) {
    d->theme = theme;
    if(theme != nullptr) {
        theme->display = d;
        if(theme->apply_cb != nullptr) theme->apply_cb(theme, d->screen);
    }
    gfx_obj_report_style_change(nullptr);
}

GfxTheme* gfx_display_get_theme(const GfxDisplay* d) { return d->theme; }

GfxTheme* gfx_theme_get_from_obj(const GfxObj* obj) {
    return obj != nullptr && obj->display != nullptr ? obj->display->theme : nullptr;
}

// Runs up to four passes, repeating only while layout_dirty is set again during a pass. Each pass
// resets every root to cover the whole display before laying out its tree.
void gfx_display_layout(GfxDisplay* d) {
    GfxObj* roots[4] = {d->layer_bottom, d->screen, d->layer_top, d->layer_sys};
    for(int pass = 0; d->layout_dirty && pass < 4; pass++) {
        d->layout_dirty = false;
        for(GfxObj* r : roots) {
            r->coords = {0, 0, d->w - 1, d->h - 1};
            gfx_layout_obj_tree(r);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Rendering

static void draw_scrollbar(GfxObj* obj, GfxDrawCtx* ctx) {
    // Only a vertical scrollbar is drawn. Nothing is drawn when the mode is off or there is
    // nothing to scroll, and in Active mode only while scrolling is under way.
    if(obj->scrollbar_mode == GfxScrollbarModeOff || obj->scroll_max_y <= 0) return;
    if(obj->scrollbar_mode == GfxScrollbarModeActive && !obj->scrolling) return;
    GfxCoord w = gfx_obj_get_style_width(obj, GfxPartScrollbar);
    // A width carrying the GFX_COORD_SPECIAL bit is not a plain pixel count, so it is skipped like
    // a zero width.
    if(w <= 0 || (w & GFX_COORD_SPECIAL)) return;
    GfxCoord h = gfx_area_h(&obj->coords);
    GfxCoord total = h + obj->scroll_max_y;
    // The thumb length is the visible share of the content: h 100 and scroll_max_y 300 give
    // 100*100/400 = 25 pixels. It is never shorter than 2.
    GfxCoord bar_h = h * h / total;
    if(bar_h < 2) bar_h = 2;
    GfxCoord pos = obj->scroll_y < 0 ? 0 : (obj->scroll_y > obj->scroll_max_y ? obj->scroll_max_y : obj->scroll_y);
    GfxArea a;
    a.x2 = obj->coords.x2;
    a.x1 = a.x2 - w + 1;
    // The thumb moves over h - bar_h pixels: with pos 150 of 300, h 100 and bar_h 25 its top sits
    // 37 pixels below y1.
    a.y1 = obj->coords.y1 + (h - bar_h) * pos / obj->scroll_max_y;
    a.y2 = a.y1 + bar_h - 1;
    GfxDrawRect r = gfx_obj_part_fill(obj, GfxPartScrollbar);
    gfx_draw_rect(ctx, &a, &r);
}

// Reads only the styles it needs and returns early when neither the background nor the border is
// visible. Skipped gradient and border fields keep the defaults from gfx_draw_rect_init.
static void draw_main(GfxObj* obj, GfxDrawCtx* ctx) {
    GfxDrawRect r;
    gfx_draw_rect_init(&r);
    r.bg_opa = gfx_obj_get_style_bg_opa(obj, GfxPartMain);
    r.border_width = gfx_obj_get_style_border_width(obj, GfxPartMain);
    if(r.bg_opa == 0 && r.border_width == 0) return;
    r.bg_color = gfx_obj_get_style_bg_color(obj, GfxPartMain);
    r.grad_dir = gfx_obj_get_style_bg_grad_dir(obj, GfxPartMain);
    if(r.grad_dir != GfxGradDirNone) {
        r.grad_color = gfx_obj_get_style_bg_grad_color(obj, GfxPartMain);
        r.main_opa = gfx_obj_get_style_bg_main_opa(obj, GfxPartMain);
        r.grad_opa = gfx_obj_get_style_bg_grad_opa(obj, GfxPartMain);
    }
    r.radius = gfx_obj_get_style_radius(obj, GfxPartMain);
    if(r.border_width > 0) {
        r.border_color = gfx_obj_get_style_border_color(obj, GfxPartMain);
        r.border_opa = gfx_obj_get_style_border_opa(obj, GfxPartMain);
    }
    gfx_draw_rect(ctx, &obj->coords, &r);
}

// A hidden object, or one outside the clip, prunes its whole subtree. The copied context narrows
// the clip to the object, multiplies opacity down the tree and passes a non-normal blend mode to
// the children. Drawing order is background, class content, children in order (later ones on top),
// then the scrollbar.
void gfx_obj_draw_tree(GfxObj* obj, GfxDrawCtx* parent_ctx) {
    if(obj->flags & GfxObjFlagHidden) return;
    GfxDrawCtx ctx = *parent_ctx;
    if(!gfx_area_intersect(&ctx.clip, &parent_ctx->clip, &obj->coords)) return;
    ctx.opa = gfx_opa_mul(parent_ctx->opa, gfx_obj_get_style_opa(obj, GfxPartMain));
    if(ctx.opa == 0) return;
    GfxBlendMode blend = gfx_obj_get_style_blend_mode(obj, GfxPartMain);
    if(blend != GfxBlendModeNormal) ctx.blend = blend;
    draw_main(obj, &ctx);
    // Walks up the base classes and runs only the first draw_cb found; base-class drawing is not
    // chained.
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c->draw_cb != nullptr) {
            c->draw_cb(obj, &ctx);
            break;
        }
    }
    for(uint32_t i = 0; i < obj->child_count; i++) gfx_obj_draw_tree(obj->children[i], &ctx);
    draw_scrollbar(obj, &ctx);
}

// Zeroes each row of the area in whole bytes per pixel. refresh returns early for formats whose
// byte count is 0, so this never runs for them.
static void clear_area(GfxDrawCtx* ctx, const GfxArea* a) {
    uint32_t bpp = gfx_color_format_bpp(ctx->cf) / 8;
    for(GfxCoord y = a->y1; y <= a->y2; y++) {
        memset(ctx->buf + (uint32_t)y * ctx->stride + (uint32_t)a->x1 * bpp, 0, (uint32_t)gfx_area_w(a) * bpp);
    }
}

// Keeps joining any two pending areas that overlap, or whose bounding box is no larger than their
// summed areas, until no pair qualifies. Two 10×10 areas at (0,0) and (10,0) join into 20×10,
// since 200 ≤ 200; areas at (0,0) and (50,50) stay apart.
static void merge_areas(GfxDisplay* d) {
    bool merged = true;
    while(merged) {
        merged = false;
        for(uint8_t i = 0; i < d->inv_count && !merged; i++) {
            for(uint8_t j = i + 1; j < d->inv_count; j++) {
                GfxArea u, x;
                gfx_area_join(&u, &d->inv[i], &d->inv[j]);
                int64_t su = (int64_t)gfx_area_w(&u) * gfx_area_h(&u);
                int64_t sa = (int64_t)gfx_area_w(&d->inv[i]) * gfx_area_h(&d->inv[i]) +
                             (int64_t)gfx_area_w(&d->inv[j]) * gfx_area_h(&d->inv[j]);
                if(gfx_area_intersect(&x, &d->inv[i], &d->inv[j]) || su <= sa) {
                    d->inv[i] = u;
                    // The last area moves into slot j and the count shrinks. The break and the
                    // merged flag restart the scan from the first area after each join.
                    d->inv[j] = d->inv[--d->inv_count];
                    merged = true;
                    break;
                }
            }
        }
    }
}

// Skips the frame while a flush is pending, without a buffer, or when re-entered during rendering.
// The buffer must hold a full frame of w*h pixels, because it is addressed as one frame with a
// stride of w pixels.
static void refresh(GfxDisplay* d) {
    if(d->flushing || d->buf == nullptr || d->rendering) return;
    uint32_t bpp = gfx_color_format_bpp(d->cf) / 8;
    if(bpp == 0 || d->buf_size < (uint32_t)d->w * d->h * bpp) return;
    gfx_display_layout(d);
    if(d->inv_count == 0) return;
    d->rendering = true;
    merge_areas(d);
    GfxDrawCtx ctx;
    gfx_draw_ctx_init(&ctx, d->buf, d->cf, d->w, d->h, (uint32_t)d->w * bpp);
    GfxObj* roots[4] = {d->layer_bottom, d->screen, d->layer_top, d->layer_sys};
    // Gathers the bounding box of every rendered area; this is the region handed to flush_cb.
    GfxArea all = d->inv[0];
    for(uint8_t i = 0; i < d->inv_count; i++) {
        ctx.clip = d->inv[i];
        gfx_area_join(&all, &all, &d->inv[i]);
        // Each area is cleared to zero, then all four roots are redrawn clipped to that area.
        clear_area(&ctx, &d->inv[i]);
        for(GfxObj* r : roots) gfx_obj_draw_tree(r, &ctx);
    }
    d->inv_count = 0;
    d->rendering = false;
    if(d->flush_cb != nullptr) {
        // The flag is set before the call, so a flush_cb that calls gfx_display_flush_ready at
        // once clears it again.
        d->flushing = true;
        d->flush_cb(d, &all, d->buf);
    }
    // RefreshReady reaches matching callbacks after every rendered frame, whether or not a
    // flush_cb is set. Each callback gets its own user_data.
    GfxEvent e = {GfxEventRefreshReady, nullptr, nullptr, d, nullptr, nullptr};
    for(uint16_t i = 0; i < d->event_count; i++) {
        GfxObjEventDsc dsc = d->events[i];
        if(dsc.filter == GfxEventAll || dsc.filter == GfxEventRefreshReady) {
            e.user_data = dsc.user_data;
            dsc.cb(&e);
        }
    }
}

void gfx_display_refresh_now(GfxDisplay* d) { refresh(d); }
