// Drawing primitives: rounded rectangles with gradients and borders, coverage masks and pictures,
// into RGB888, L8 or premultiplied ARGB8888 buffers with opacity and blend modes.
#include "gfx_i.h"

namespace {

// Pixels are stored blue, green, red. Full opacity with normal blending stores the colour
// directly; anything else goes through gfx_put_u8 for each channel.
struct PxRgb888 {
    static constexpr uint32_t size = 3;
    static inline void put(uint8_t* p, GfxColor c, uint8_t a, GfxBlendMode m) {
        if(a == 255 && m == GfxBlendModeNormal) {
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
            return;
        }
        p[0] = gfx_put_u8(c.blue, p[0], a, m);
        p[1] = gfx_put_u8(c.green, p[1], a, m);
        p[2] = gfx_put_u8(c.red, p[2], a, m);
    }
};

// One grey byte per pixel; blue is used because to_target has already made all channels equal.
struct PxL8 {
    static constexpr uint32_t size = 1;
    // The caller passes colours already turned grey (all channels equal).
    static inline void put(uint8_t* p, GfxColor c, uint8_t a, GfxBlendMode m) {
        p[0] = (a == 255 && m == GfxBlendModeNormal) ? c.blue : gfx_put_u8(c.blue, p[0], a, m);
    }
};

// Colour channels always go through gfx_put_u8. Alpha becomes 255 mixed over the old alpha with
// weight a, so painting onto a transparent pixel leaves alpha following a.
struct PxArgbPremul {
    static constexpr uint32_t size = 4;
    static inline void put(uint8_t* p, GfxColor c, uint8_t a, GfxBlendMode m) {
        p[0] = gfx_put_u8(c.blue, p[0], a, m);
        p[1] = gfx_put_u8(c.green, p[1], a, m);
        p[2] = gfx_put_u8(c.red, p[2], a, m);
        p[3] = gfx_mix_u8(255, p[3], a);
    }
};

// For L8 targets the colour is replaced by its luma in every channel, which lets PxL8 read any
// single channel.
inline GfxColor to_target(GfxColor c, GfxColorFormat cf) {
    if(cf == GfxColorFormatL8) {
        uint8_t g = gfx_color_luma(c);
        return {g, g, g};
    }
    return c;
}

// Mixes fg over bg channel by channel with weight t through gfx_mix_u8.
inline GfxColor mix_color(GfxColor fg, GfxColor bg, uint8_t t) {
    return {gfx_mix_u8(fg.blue, bg.blue, t), gfx_mix_u8(fg.green, bg.green, t), gfx_mix_u8(fg.red, bg.red, t)};
}

// Columns [*xl, *xr] of row y inside a rounded rectangle; false when the row is empty.
inline void row_span(const GfxArea* a, GfxCoord r, GfxCoord y, GfxCoord* xl, GfxCoord* xr) {
    *xl = a->x1;
    *xr = a->x2;
    // With no radius the span is the full width of the rectangle.
    if(r <= 0) return;
    // e is the distance from the row to the nearer of the top and bottom edges; rows at least r
    // away are not cut by a corner.
    GfxCoord e = y - a->y1 < a->y2 - y ? y - a->y1 : a->y2 - y;
    if(e >= r) return;
    // Works in doubled coordinates to test pixel centres against the corner circle; k is how many
    // columns are cut from each side. For r=4 on the edge row (e=0): ddy=7 and lim=15; k=0 gives
    // 49 and k=1 gives 25, both above 15, while k=2 gives 9, so two columns are cut.
    int32_t ddy = 2 * (r - e) - 1;
    int32_t lim = 4 * r * r - ddy * ddy;
    GfxCoord k = 0;
    while(k < r) {
        int32_t ddx = 2 * (r - k) - 1;
        if(ddx * ddx <= lim) break;
        k++;
    }
    *xl = a->x1 + k;
    *xr = a->x2 - k;
}

// Visits only the clipped rows and trims each to its rounded span and the clip. A solid fill uses
// one colour and opacity. A gradient runs across the width (horizontal) or height (otherwise),
// going from bg_color at main_opa to grad_color at grad_opa, scaled by base.
template <class P>
void fill_rect(GfxDrawCtx* ctx, const GfxArea* area, const GfxArea* clip, GfxCoord radius, const GfxDrawRect* r) {
    uint8_t base = gfx_opa_mul(r->bg_opa, ctx->opa);
    GfxColor solid = to_target(r->bg_color, ctx->cf);
    GfxCoord gw = gfx_area_w(area) - 1, gh = gfx_area_h(area) - 1;
    for(GfxCoord y = clip->y1; y <= clip->y2; y++) {
        GfxCoord xl, xr;
        row_span(area, radius, y, &xl, &xr);
        if(xl < clip->x1) xl = clip->x1;
        if(xr > clip->x2) xr = clip->x2;
        uint8_t* p = ctx->buf + (uint32_t)y * ctx->stride + (uint32_t)xl * P::size;
        if(r->grad_dir == GfxGradDirNone) {
            for(GfxCoord x = xl; x <= xr; x++, p += P::size) P::put(p, solid, base, ctx->blend);
            continue;
        }
        for(GfxCoord x = xl; x <= xr; x++, p += P::size) {
            int32_t pos, len;
            if(r->grad_dir == GfxGradDirHor) {
                pos = x - area->x1;
                len = gw;
            } else {
                pos = y - area->y1;
                len = gh;
            }
            // For a width of 101 pixels len is 100, so x 50 gives t = 50*255/100 = 127. A
            // one-pixel extent has len 0 and uses t 0.
            uint8_t t = len > 0 ? (uint8_t)(pos * 255 / len) : 0;
            GfxColor c = to_target(mix_color(r->grad_color, r->bg_color, t), ctx->cf);
            uint8_t a = gfx_opa_mul(gfx_mix_u8(r->grad_opa, r->main_opa, t), base);
            P::put(p, c, a, ctx->blend);
        }
    }
}

// Paints the ring between the outer rounded rectangle and an inner one inset by border_width,
// whose radius shrinks by the same amount but not below 0. Rows outside the inner rectangle, or
// every row when the border fills the shape, get their whole span.
template <class P>
void border(GfxDrawCtx* ctx, const GfxArea* area, const GfxArea* clip, GfxCoord radius, const GfxDrawRect* r) {
    uint8_t a = gfx_opa_mul(r->border_opa, ctx->opa);
    GfxColor c = to_target(r->border_color, ctx->cf);
    GfxArea in = {area->x1 + r->border_width, area->y1 + r->border_width, area->x2 - r->border_width,
                  area->y2 - r->border_width};
    GfxCoord rin = radius - r->border_width;
    if(rin < 0) rin = 0;
    bool has_in = in.x1 <= in.x2 && in.y1 <= in.y2;
    for(GfxCoord y = clip->y1; y <= clip->y2; y++) {
        GfxCoord xl, xr;
        row_span(area, radius, y, &xl, &xr);
        // il greater than ir means the inner span is empty, so the whole row is painted.
        GfxCoord il = xr + 1, ir = xr;  // empty inner span
        if(has_in && y >= in.y1 && y <= in.y2) row_span(&in, rin, y, &il, &ir);
        uint8_t* row = ctx->buf + (uint32_t)y * ctx->stride;
        for(GfxCoord x = xl > clip->x1 ? xl : clip->x1; x <= xr && x <= clip->x2; x++) {
            if(x >= il && x <= ir) {
                // Jumps to the end of the inner span; the loop's x++ then resumes at ir + 1.
                x = ir;
                continue;
            }
            P::put(row + (uint32_t)x * P::size, c, a, ctx->blend);
        }
    }
}

// The mask holds one coverage byte per pixel, with rows stride bytes apart, indexed from the
// area's top-left. Zero coverage is skipped, 255 uses opa as it is, and other values are
// multiplied with opa.
template <class P>
void mask(GfxDrawCtx* ctx, const GfxArea* area, const GfxArea* clip, const uint8_t* m, uint32_t stride, GfxColor c,
          uint8_t opa) {
    c = to_target(c, ctx->cf);
    for(GfxCoord y = clip->y1; y <= clip->y2; y++) {
        const uint8_t* mrow = m + (uint32_t)(y - area->y1) * stride;
        uint8_t* p = ctx->buf + (uint32_t)y * ctx->stride + (uint32_t)clip->x1 * P::size;
        for(GfxCoord x = clip->x1; x <= clip->x2; x++, p += P::size) {
            uint8_t v = mrow[x - area->x1];
            if(v == 0) continue;
            P::put(p, c, v == 255 ? opa : gfx_opa_mul(v, opa), ctx->blend);
        }
    }
}

// Returns the source pixel at column sx as a colour and an alpha, reading bytes in blue, green,
// red order. A8 yields the recolor colour with the stored alpha. Formats not listed give alpha 0,
// so the caller skips them.
inline void read_px(const GfxImageDsc* img, const uint8_t* row, GfxCoord sx, GfxColor recolor, GfxColor* c,
                    uint8_t* a) {
    switch((GfxColorFormat)img->header.cf) {
    case GfxColorFormatRgb888: {
        const uint8_t* p = row + sx * 3;
        *c = {p[0], p[1], p[2]};
        *a = 255;
        break;
    }
    case GfxColorFormatArgb8888:
    case GfxColorFormatXrgb8888: {
        const uint8_t* p = row + sx * 4;
        *c = {p[0], p[1], p[2]};
        *a = img->header.cf == GfxColorFormatXrgb8888 ? 255 : p[3];
        break;
    }
    case GfxColorFormatArgb8888Premultiplied: {
        const uint8_t* p = row + sx * 4;
        *a = p[3];
        if(p[3] == 0) {
            *c = {0, 0, 0};
        } else {
            // Undoes the premultiplication with rounding: v 64 at alpha 128 gives (64*255 + 64) /
            // 128 = 128.
            auto un = [&](uint8_t v) { return (uint8_t)(((uint32_t)v * 255u + p[3] / 2u) / p[3]); };
            *c = {un(p[0]), un(p[1]), un(p[2])};
        }
        break;
    }
    case GfxColorFormatL8:
        *c = {row[sx], row[sx], row[sx]};
        *a = 255;
        break;
    case GfxColorFormatA8:
        *c = recolor;
        *a = row[sx];
        break;
    default:
        *a = 0;
        break;
    }
}

// Integer nearest-neighbour scaling: each source pixel covers scale×scale target pixels. With
// scale 2 and x0 10, target column 15 reads source column 2.
template <class P>
void image(GfxDrawCtx* ctx, GfxCoord x0, GfxCoord y0, const GfxArea* clip, const GfxImageDsc* img, uint8_t opa,
           GfxColor recolor, uint8_t recolor_opa, uint8_t scale) {
    bool alpha_only = img->header.cf == GfxColorFormatA8;
    for(GfxCoord y = clip->y1; y <= clip->y2; y++) {
        const uint8_t* srow = img->data + (uint32_t)((y - y0) / scale) * img->header.stride;
        uint8_t* p = ctx->buf + (uint32_t)y * ctx->stride + (uint32_t)clip->x1 * P::size;
        for(GfxCoord x = clip->x1; x <= clip->x2; x++, p += P::size) {
            GfxColor c;
            uint8_t a;
            read_px(img, srow, (x - x0) / scale, recolor, &c, &a);
            if(a == 0) continue;
            // Recolouring mixes each pixel toward recolor by recolor_opa. A8 is left out because
            // read_px already returns recolor as its colour.
            if(recolor_opa != 0 && !alpha_only) c = mix_color(recolor, c, recolor_opa);
            P::put(p, to_target(c, ctx->cf), a == 255 ? opa : gfx_opa_mul(a, opa), ctx->blend);
        }
    }
}

}  // namespace

// The clip starts as the whole buffer, with full opacity and normal blending.
void gfx_draw_ctx_init(GfxDrawCtx* ctx, uint8_t* buf, GfxColorFormat cf, GfxCoord w, GfxCoord h, uint32_t stride) {
    ctx->buf = buf;
    ctx->cf = cf;
    ctx->w = w;
    ctx->h = h;
    ctx->stride = stride;
    ctx->clip = {0, 0, w - 1, h - 1};
    ctx->opa = GFX_OPA_COVER;
    ctx->blend = GfxBlendModeNormal;
}

// Zeroing leaves no gradient, border or radius, while every opacity starts at full cover.
void gfx_draw_rect_init(GfxDrawRect* r) {
    memset(r, 0, sizeof(*r));
    r->bg_opa = GFX_OPA_COVER;
    r->main_opa = GFX_OPA_COVER;
    r->grad_opa = GFX_OPA_COVER;
    r->border_opa = GFX_OPA_COVER;
}

// Picks the pixel writer for the target format; any other format draws nothing.
#define GFX_DISPATCH(fn, ...)                                                                     \
    switch(ctx->cf) {                                                                             \
    case GfxColorFormatRgb888: fn<PxRgb888>(ctx, __VA_ARGS__); break;                             \
    case GfxColorFormatL8: fn<PxL8>(ctx, __VA_ARGS__); break;                                     \
    case GfxColorFormatArgb8888Premultiplied: fn<PxArgbPremul>(ctx, __VA_ARGS__); break;          \
    default: break;                                                                               \
    }

// Draws the fill, then the border on top of it. A step whose own opacity or the context opacity is
// zero is skipped.
void gfx_draw_rect(GfxDrawCtx* ctx, const GfxArea* area, const GfxDrawRect* r) {
    GfxArea clip;
    if(!gfx_area_intersect(&clip, area, &ctx->clip)) return;
    GfxCoord w = gfx_area_w(area), h = gfx_area_h(area);
    GfxCoord radius = r->radius;
    // The radius is capped at half of each side: a 20×10 rectangle with radius 8 gets 5.
    if(radius > w / 2) radius = w / 2;
    if(radius > h / 2) radius = h / 2;
    if(radius < 0) radius = 0;
    if(r->bg_opa > 0 && ctx->opa > 0) GFX_DISPATCH(fill_rect, area, &clip, radius, r);
    if(r->border_width > 0 && r->border_opa > 0 && ctx->opa > 0) GFX_DISPATCH(border, area, &clip, radius, r);
}

void gfx_draw_mask(GfxDrawCtx* ctx, const GfxArea* area, const uint8_t* m, uint32_t stride, GfxColor color,
                   GfxOpa opa) {
    GfxArea clip;
    uint8_t a = gfx_opa_mul(opa, ctx->opa);
    if(a == 0 || !gfx_area_intersect(&clip, area, &ctx->clip)) return;
    GFX_DISPATCH(mask, area, &clip, m, stride, color, a);
}

void gfx_draw_image(GfxDrawCtx* ctx, GfxCoord x, GfxCoord y, const GfxImageDsc* img, GfxOpa opa, GfxColor recolor,
                    GfxOpa recolor_opa, uint8_t scale) {
    if(scale == 0) scale = 1;
    // The area covers the scaled image, w*scale by h*scale pixels, starting at x, y.
    GfxArea area = {x, y, x + img->header.w * scale - 1, y + img->header.h * scale - 1};
    GfxArea clip;
    uint8_t a = gfx_opa_mul(opa, ctx->opa);
    if(a == 0 || img->data == nullptr || !gfx_area_intersect(&clip, &area, &ctx->clip)) return;
    GFX_DISPATCH(image, x, y, &clip, img, a, recolor, recolor_opa, scale);
}
