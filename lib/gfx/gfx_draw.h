// Drawing primitives of the graphics toolkit, for classes that draw their own content and for canvases.
#pragma once

#include "gfx_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// A drawing target: a buffer of w × h pixels, the clip area (buffer coordinates), and the opacity and
// blend mode that every primitive drawn through it takes on.
struct GfxDrawCtx {
    uint8_t* buf;
    GfxColorFormat cf;  // RGB888, L8 or ARGB8888 premultiplied
    GfxCoord w;
    GfxCoord h;
    uint32_t stride;
    GfxArea clip;
    GfxOpa opa;
    GfxBlendMode blend;
};
typedef struct GfxDrawCtx GfxDrawCtx;

void gfx_draw_ctx_init(GfxDrawCtx* ctx, uint8_t* buf, GfxColorFormat cf, GfxCoord w, GfxCoord h, uint32_t stride);

typedef struct {
    GfxColor bg_color;
    GfxOpa bg_opa;
    GfxGradDir grad_dir;
    GfxColor grad_color;
    GfxOpa main_opa;   // opacity at the first gradient stop
    GfxOpa grad_opa;   // at the second
    GfxCoord radius;
    GfxCoord border_width;
    GfxColor border_color;
    GfxOpa border_opa;
} GfxDrawRect;

void gfx_draw_rect_init(GfxDrawRect* rect);
// Fill (with the gradient, when set) and border of a rectangle with rounded corners. A pixel belongs to a
// corner when its centre lies inside the corner's circle.
void gfx_draw_rect(GfxDrawCtx* ctx, const GfxArea* area, const GfxDrawRect* rect);
// A coverage map (one byte a pixel) in one colour, placed with its top-left at area.
void gfx_draw_mask(GfxDrawCtx* ctx, const GfxArea* area, const uint8_t* mask, uint32_t mask_stride, GfxColor color,
                   GfxOpa opa);
// A decoded picture with its top-left at x, y, enlarged by scale (1 or 2).
void gfx_draw_image(GfxDrawCtx* ctx, GfxCoord x, GfxCoord y, const GfxImageDsc* image, GfxOpa opa, GfxColor recolor,
                    GfxOpa recolor_opa, uint8_t scale);

// Colour arithmetic used by every primitive, so callers can compute expected pixels.
static inline uint8_t gfx_mix_u8(uint8_t fg, uint8_t bg, uint8_t a) {
    return (uint8_t)(((uint32_t)fg * a + (uint32_t)bg * (255u - a) + 127u) / 255u);
}
static inline uint8_t gfx_color_luma(GfxColor c) {
    return (uint8_t)(((uint32_t)c.red * 77u + (uint32_t)c.green * 151u + (uint32_t)c.blue * 28u + 128u) >> 8);
}
static inline uint8_t gfx_blend_u8(uint8_t fg, uint8_t bg, GfxBlendMode mode) {
    int32_t v;
    switch(mode) {
    case GfxBlendModeAdditive: v = (int32_t)fg + bg; return (uint8_t)(v > 255 ? 255 : v);
    case GfxBlendModeSubtractive: v = (int32_t)bg - fg; return (uint8_t)(v < 0 ? 0 : v);
    case GfxBlendModeMultiply: return (uint8_t)(((uint32_t)fg * bg + 127u) / 255u);
    case GfxBlendModeDifference: v = (int32_t)bg - fg; return (uint8_t)(v < 0 ? -v : v);
    default: return fg;
    }
}
// One channel drawn over a background channel with an opacity and a blend mode.
static inline uint8_t gfx_put_u8(uint8_t fg, uint8_t bg, uint8_t opa, GfxBlendMode mode) {
    return gfx_mix_u8(gfx_blend_u8(fg, bg, mode), bg, opa);
}
static inline uint8_t gfx_opa_mul(uint8_t a, uint8_t b) {
    return (uint8_t)(((uint32_t)a * b + 127u) / 255u);
}

#ifdef __cplusplus
}
#endif
