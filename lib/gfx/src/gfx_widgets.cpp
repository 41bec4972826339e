// Canvas (an image over the caller's buffer), bar (value with an indicator part) and QR code.
#include "gfx_i.h"

#include <qrencode.h>

// ---------------------------------------------------------------------------------------------------------
// Canvas

namespace {

// as_canvas casts the object pointer straight to this struct, so img must stay the first member.
// dsc points into the caller's buffer, which the canvas does not free.
struct GfxCanvas {
    GfxImage img;
    GfxImageDsc dsc;
};

GfxCanvas* as_canvas(const GfxObj* obj) { return reinterpret_cast<GfxCanvas*>(const_cast<GfxObj*>(obj)); }

// Builds a draw context over the canvas buffer with its format, size and stride. It returns false
// when no buffer is set, so drawing helpers do nothing.
bool canvas_ctx(GfxObj* obj, GfxDrawCtx* ctx) {
    GfxCanvas* c = as_canvas(obj);
    if(c->dsc.data == nullptr) return false;
    gfx_draw_ctx_init(ctx, const_cast<uint8_t*>(c->dsc.data), (GfxColorFormat)c->dsc.header.cf, c->dsc.header.w,
                      c->dsc.header.h, c->dsc.header.stride);
    return true;
}

}  // namespace

// Has no callbacks of its own; drawing is left to the image class, which shows dsc.
const GfxObjClass gfx_canvas_class = {
    &gfx_image_class, "canvas", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, sizeof(GfxCanvas),
};

GfxObj* gfx_canvas_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_canvas_class, parent); }

void gfx_canvas_set_buffer(GfxObj* obj, uint8_t* buffer, uint16_t w, uint16_t h, GfxColorFormat cf) {
    GfxCanvas* c = as_canvas(obj);
    // Any other format is ignored, and the previous buffer stays in place.
    if(cf != GfxColorFormatRgb888 && cf != GfxColorFormatArgb8888Premultiplied) return;
    // Rows have no padding. For 72 pixels of Rgb888 the stride is 216, so the buffer must hold 216
    // × h bytes.
    uint32_t stride = (uint32_t)w * (gfx_color_format_bpp(cf) / 8);
    c->dsc.header = {(uint8_t)cf, 0, w, h, stride};
    c->dsc.data = buffer;
    c->dsc.data_size = stride * h;
    // A null buffer removes the image source, so nothing stale is shown.
    if(buffer == nullptr) gfx_image_clear_src(obj);
    else gfx_image_set_src_dsc(obj, &c->dsc);
    // A new buffer size can change the object's size.
    gfx_obj_mark_layout_dirty(obj);
}

uint8_t* gfx_canvas_get_buffer(const GfxObj* obj) { return const_cast<uint8_t*>(as_canvas(obj)->dsc.data); }
const GfxImageDsc* gfx_canvas_get_image(const GfxObj* obj) { return &as_canvas(obj)->dsc; }

// Out-of-range coordinates, or no buffer, are ignored silently.
void gfx_canvas_set_px(GfxObj* obj, GfxCoord x, GfxCoord y, GfxColor color, GfxOpa opa) {
    GfxCanvas* c = as_canvas(obj);
    if(c->dsc.data == nullptr || x < 0 || y < 0 || x >= c->dsc.header.w || y >= c->dsc.header.h) return;
    uint8_t* p = const_cast<uint8_t*>(c->dsc.data) + (uint32_t)y * c->dsc.header.stride;
    // Rgb888 pixels are stored blue, green, red, and blended with the existing bytes by opa.
    if(c->dsc.header.cf == GfxColorFormatRgb888) {
        p += x * 3;
        p[0] = gfx_mix_u8(color.blue, p[0], opa);
        p[1] = gfx_mix_u8(color.green, p[1], opa);
        p[2] = gfx_mix_u8(color.red, p[2], opa);
    } else {
        // Premultiplied: the colour channels carry the opacity.
        p += x * 4;
        // The pixel is replaced rather than blended with what was there.
        p[0] = gfx_opa_mul(color.blue, opa);
        p[1] = gfx_opa_mul(color.green, opa);
        p[2] = gfx_opa_mul(color.red, opa);
        p[3] = opa;
    }
    // Invalidates the whole object for each pixel.
    gfx_obj_invalidate(obj);
}

// Goes through set_px, so an opa below cover blends into old Rgb888 content rather than clearing
// it.
void gfx_canvas_fill_bg(GfxObj* obj, GfxColor color, GfxOpa opa) {
    GfxCanvas* c = as_canvas(obj);
    if(c->dsc.data == nullptr) return;
    for(GfxCoord y = 0; y < c->dsc.header.h; y++) {
        for(GfxCoord x = 0; x < c->dsc.header.w; x++) gfx_canvas_set_px(obj, x, y, color, opa);
    }
}

// border_width starts at 0, so no border appears until it is set.
void gfx_canvas_rect_init(GfxCanvasRect* r) {
    memset(r, 0, sizeof(*r));
    r->bg_opa = GFX_OPA_COVER;
    r->border_opa = GFX_OPA_COVER;
}

// Draws into the canvas buffer, not the screen. The area is inclusive: x = 2 and w = 10 give x1 =
// 2 and x2 = 11.
void gfx_canvas_draw_rect(GfxObj* obj, GfxCoord x, GfxCoord y, GfxCoord w, GfxCoord h, const GfxCanvasRect* rect) {
    GfxDrawCtx ctx;
    if(w <= 0 || h <= 0 || !canvas_ctx(obj, &ctx)) return;
    GfxDrawRect r;
    gfx_draw_rect_init(&r);
    r.bg_color = rect->bg_color;
    r.bg_opa = rect->bg_opa;
    r.border_color = rect->border_color;
    r.border_opa = rect->border_opa;
    r.border_width = rect->border_width;
    r.radius = rect->radius;
    GfxArea a = {x, y, x + w - 1, y + h - 1};
    gfx_draw_rect(&ctx, &a, &r);
    gfx_obj_invalidate(obj);
}

// ---------------------------------------------------------------------------------------------------------
// Bar

namespace {

// bar functions cast GfxObj* to this struct, so obj must stay first. value is kept in 0..100.
struct GfxBar {
    GfxObj obj;
    int32_t value;
};

// Draws only the indicator, over the content area (coords minus padding), with a width
// proportional to value. A content width of 60 and value 40 give 24 pixels.
void bar_draw(GfxObj* obj, GfxDrawCtx* ctx) {
    auto* bar = reinterpret_cast<GfxBar*>(obj);
    GfxArea a = {obj->coords.x1 + gfx_obj_get_style_pad_left(obj, GfxPartMain),
                 obj->coords.y1 + gfx_obj_get_style_pad_top(obj, GfxPartMain),
                 obj->coords.x2 - gfx_obj_get_style_pad_right(obj, GfxPartMain),
                 obj->coords.y2 - gfx_obj_get_style_pad_bottom(obj, GfxPartMain)};
    GfxCoord w = gfx_area_w(&a) * bar->value / 100;
    // A value of 0 draws nothing, as does a padding larger than the height.
    if(w <= 0 || a.y2 < a.y1) return;
    a.x2 = a.x1 + w - 1;
    // Starts from the indicator's fill, then copies the gradient settings of the same part.
    GfxDrawRect r = gfx_obj_part_fill(obj, GfxPartIndicator);
    r.grad_dir = gfx_obj_get_style_bg_grad_dir(obj, GfxPartIndicator);
    r.grad_color = gfx_obj_get_style_bg_grad_color(obj, GfxPartIndicator);
    r.main_opa = gfx_obj_get_style_bg_main_opa(obj, GfxPartIndicator);
    r.grad_opa = gfx_obj_get_style_bg_grad_opa(obj, GfxPartIndicator);
    gfx_draw_rect(ctx, &a, &r);
}

void bar_constructor(const GfxObjClass*, GfxObj* obj) { obj->flags &= ~(uint32_t)GfxObjFlagScrollable; }

}  // namespace

const GfxObjClass gfx_bar_class = {
    &gfx_obj_class, "bar", bar_constructor, nullptr, nullptr, bar_draw, nullptr, nullptr, 60, 8, sizeof(GfxBar),
};

GfxObj* gfx_bar_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_bar_class, parent); }

void gfx_bar_set_value(GfxObj* obj, int32_t value) {
    auto* bar = reinterpret_cast<GfxBar*>(obj);
    // Clamps to 0..100, so 150 is stored as 100.
    value = value < 0 ? 0 : (value > 100 ? 100 : value);
    // An unchanged value causes no redraw.
    if(bar->value == value) return;
    bar->value = value;
    gfx_obj_invalidate(obj);
}

int32_t gfx_bar_get_value(const GfxObj* obj) { return reinterpret_cast<const GfxBar*>(obj)->value; }

// ---------------------------------------------------------------------------------------------------------
// QR code

namespace {

// size is the side in pixels. modules holds count × count bytes row by row, allocated with gfx_mem
// and freed by the destructor or the next update.
struct GfxQrcode {
    GfxObj obj;
    GfxCoord size;
    GfxColor dark;
    GfxColor light;
    uint8_t* modules;  // one byte a module, 1 = dark
    uint32_t count;
};

GfxQrcode* as_qr(const GfxObj* obj) { return reinterpret_cast<GfxQrcode*>(const_cast<GfxObj*>(obj)); }

void qr_constructor(const GfxObjClass*, GfxObj* obj) {
    GfxQrcode* q = as_qr(obj);
    q->size = 100;
    q->dark = gfx_color_black();
    q->light = gfx_color_white();
    obj->flags &= ~(uint32_t)GfxObjFlagScrollable;
}

void qr_destructor(const GfxObjClass*, GfxObj* obj) {
    gfx_mem_free(as_qr(obj)->modules);
    as_qr(obj)->modules = nullptr;
}

// Both branches give size, so the content is always square.
void qr_content_size(GfxObj* obj, GfxCoord* w, GfxCoord* h) {
    if(*w < 0) *w = as_qr(obj)->size;
    else *h = as_qr(obj)->size;
}

// Paints a light size × size square at the content origin, then each dark module as a px × px
// square at a whole-pixel scale.
void qr_draw(GfxObj* obj, GfxDrawCtx* ctx) {
    GfxQrcode* q = as_qr(obj);
    GfxCoord x0 = obj->coords.x1 + gfx_obj_get_style_pad_left(obj, GfxPartMain);
    GfxCoord y0 = obj->coords.y1 + gfx_obj_get_style_pad_top(obj, GfxPartMain);
    GfxDrawRect r;
    gfx_draw_rect_init(&r);
    r.bg_color = q->light;
    GfxArea all = {x0, y0, x0 + q->size - 1, y0 + q->size - 1};
    gfx_draw_rect(ctx, &all, &r);
    if(q->modules == nullptr || q->count == 0) return;
    // With size 100 and 21 modules, px is 4, the code uses 84 pixels, and ofs 8 centres it.
    GfxCoord px = q->size / (GfxCoord)q->count;
    // When there are more modules than pixels, only the light square is drawn.
    if(px < 1) return;
    GfxCoord ofs = (q->size - px * (GfxCoord)q->count) / 2;
    r.bg_color = q->dark;
    for(uint32_t y = 0; y < q->count; y++) {
        for(uint32_t x = 0; x < q->count; x++) {
            if(!q->modules[y * q->count + x]) continue;
            GfxArea m = {x0 + ofs + (GfxCoord)x * px, y0 + ofs + (GfxCoord)y * px, 0, 0};
            m.x2 = m.x1 + px - 1;
            m.y2 = m.y1 + px - 1;
            gfx_draw_rect(ctx, &m, &r);
        }
    }
}

}  // namespace

const GfxObjClass gfx_qrcode_class = {
    &gfx_obj_class, "qrcode", qr_constructor, qr_destructor, nullptr, qr_draw, qr_content_size, nullptr,
    GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, sizeof(GfxQrcode),
};

GfxObj* gfx_qrcode_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_qrcode_class, parent); }

void gfx_qrcode_set_size(GfxObj* obj, GfxCoord size) {
    // Negative sizes become 0.
    as_qr(obj)->size = size > 0 ? size : 0;
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}

void gfx_qrcode_set_dark_color(GfxObj* obj, GfxColor c) {
    as_qr(obj)->dark = c;
    gfx_obj_invalidate(obj);
}

void gfx_qrcode_set_light_color(GfxObj* obj, GfxColor c) {
    as_qr(obj)->light = c;
    gfx_obj_invalidate(obj);
}

// The old code is dropped before encoding, so on failure the object shows only the light square
// and count is 0.
bool gfx_qrcode_update(GfxObj* obj, const void* data, uint32_t len) {
    GfxQrcode* q = as_qr(obj);
    gfx_mem_free(q->modules);
    q->modules = nullptr;
    q->count = 0;
    gfx_obj_invalidate(obj);
    // The encoder allocates on its own; the result is copied into toolkit memory at once.
    QRcode* code = (len > 0 && len <= 2953) ? QRcode_encodeData((int)len, static_cast<const unsigned char*>(data), 0,
                                                                  QR_ECLEVEL_L)
                                            : nullptr;
    if(code == nullptr) return false;
    uint32_t n = (uint32_t)code->width;
    q->modules = static_cast<uint8_t*>(gfx_mem_alloc(n * n));
    if(q->modules != nullptr) {
        // libqrencode marks a dark module by the low bit of each byte.
        for(uint32_t i = 0; i < n * n; i++) q->modules[i] = code->data[i] & 1;
        q->count = n;
    }
    // The encoder result is freed whether or not the copy succeeded.
    QRcode_free(code);
    // Returns false when the copy could not be allocated.
    return q->modules != nullptr;
}

// Returns 0 until an update succeeds.
uint32_t gfx_qrcode_get_module_count(const GfxObj* obj) { return as_qr(obj)->count; }
