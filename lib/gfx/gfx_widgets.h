// Canvas, bar and QR-code objects of the graphics toolkit.
#pragma once

#include "gfx_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// Canvas: an image over the caller's buffer (RGB888 or premultiplied ARGB8888).
extern const GfxObjClass gfx_canvas_class;
GfxObj* gfx_canvas_create(GfxObj* parent);
void gfx_canvas_set_buffer(GfxObj* canvas, uint8_t* buffer, uint16_t width, uint16_t height, GfxColorFormat cf);
uint8_t* gfx_canvas_get_buffer(const GfxObj* canvas);
const GfxImageDsc* gfx_canvas_get_image(const GfxObj* canvas);
// RGB888: the colour is mixed over the pixel by opa. Premultiplied ARGB8888: the pixel is replaced by the colour
// at that opacity. Pixels outside the canvas are ignored.
void gfx_canvas_set_px(GfxObj* canvas, GfxCoord x, GfxCoord y, GfxColor color, GfxOpa opa);
void gfx_canvas_fill_bg(GfxObj* canvas, GfxColor color, GfxOpa opa);

typedef struct {
    GfxColor bg_color;
    GfxOpa bg_opa;
    GfxColor border_color;
    GfxOpa border_opa;
    GfxCoord border_width;
    GfxCoord radius;
} GfxCanvasRect;
void gfx_canvas_rect_init(GfxCanvasRect* rect);
// Draws a rectangle of width × height at x, y: the fill, then the border inside its edge.
void gfx_canvas_draw_rect(GfxObj* canvas, GfxCoord x, GfxCoord y, GfxCoord w, GfxCoord h, const GfxCanvasRect* rect);

// Bar: value 0..100; the indicator part covers that share of the padded area from the left.
extern const GfxObjClass gfx_bar_class;
GfxObj* gfx_bar_create(GfxObj* parent);
void gfx_bar_set_value(GfxObj* bar, int32_t value);
int32_t gfx_bar_get_value(const GfxObj* bar);

// QR code: a square of size pixels; the modules are whole pixels, the symbol centred.
extern const GfxObjClass gfx_qrcode_class;
GfxObj* gfx_qrcode_create(GfxObj* parent);
void gfx_qrcode_set_size(GfxObj* qrcode, GfxCoord size);
void gfx_qrcode_set_dark_color(GfxObj* qrcode, GfxColor color);
void gfx_qrcode_set_light_color(GfxObj* qrcode, GfxColor color);
// False when the text cannot be encoded (too long); the code then shows nothing.
bool gfx_qrcode_update(GfxObj* qrcode, const void* data, uint32_t data_len);
uint32_t gfx_qrcode_get_module_count(const GfxObj* qrcode);  // modules a side, 0 without data

#ifdef __cplusplus
}
#endif
