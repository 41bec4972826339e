// Text layout (line breaking, recolour markup, alignment) and the label class with its long modes.
#include "gfx_i.h"

namespace {

constexpr uint32_t kDefaultScrollSpeed = 25;  // pixels a second when no duration is set

struct Markup {
    bool enabled;
    bool active;
    GfxColor color;
};

int hexval(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Consumes a markup sequence at text[*i]; true when one was consumed.
bool markup_step(const char* text, uint32_t* i, Markup* m) {
    if(!m->enabled || text[*i] != '#') return false;
    if(m->active) {
        m->active = false;
        (*i)++;
        return true;
    }
    int v[6];
    for(int k = 0; k < 6; k++) {
        if(text[*i + 1 + k] == '\0') return false;
        v[k] = hexval(text[*i + 1 + k]);
        if(v[k] < 0) return false;
    }
    if(text[*i + 7] != ' ') return false;
    m->active = true;
    m->color = gfx_color_make((uint8_t)(v[0] << 4 | v[1]), (uint8_t)(v[2] << 4 | v[3]), (uint8_t)(v[4] << 4 | v[5]));
    *i += 8;
    return true;
}

uint32_t peek_next(const char* text, uint32_t i) {
    uint32_t j = i;
    return text[j] != '\0' && text[j] != '\n' ? gfx_utf8_next(text, &j) : 0;
}

// One line from start: [start, *end) is drawn, *next starts the following line. max_w < 0: no wrapping.
GfxCoord next_line(const char* text, uint32_t start, const GfxFont* font, GfxCoord max_w, Markup m, uint32_t* end,
                   uint32_t* next) {
    GfxCoord x = 0, space_x = 0;
    uint32_t i = start;
    int64_t space_at = -1;
    uint32_t after_space = 0;
    while(text[i] != '\0') {
        if(text[i] == '\n') {
            *end = i;
            *next = i + 1;
            return x;
        }
        if(markup_step(text, &i, &m)) continue;
        uint32_t j = i;
        uint32_t cp = gfx_utf8_next(text, &j);
        GfxCoord w = gfx_font_get_glyph_width(font, cp, peek_next(text, j));
        if(max_w >= 0 && x + w > max_w && i > start) {
            if(cp == ' ') {
                *end = i;
                *next = j;
                return x;
            }
            if(space_at >= 0) {
                *end = (uint32_t)space_at;
                *next = after_space;
                return space_x;
            }
            *end = i;
            *next = i;
            return x;
        }
        if(cp == ' ') {
            space_at = i;
            after_space = j;
            space_x = x;
        }
        x += w;
        i = j;
    }
    *end = i;
    *next = i;
    return x;
}

void skip_markup_state(const char* text, uint32_t from, uint32_t to, Markup* m) {
    for(uint32_t i = from; i < to && text[i] != '\0';) {
        if(!markup_step(text, &i, m)) gfx_utf8_next(text, &i);
    }
}

// Draws [start, end) from pen x; returns the pen after it.
GfxCoord draw_run(GfxDrawCtx* ctx, const char* text, uint32_t start, uint32_t end, GfxCoord x, GfxCoord line_y,
                  const GfxFont* font, GfxColor color, GfxOpa opa, Markup* m) {
    GfxCoord baseline = line_y + font->line_height - font->base_line;
    for(uint32_t i = start; i < end && text[i] != '\0';) {
        if(markup_step(text, &i, m)) continue;
        uint32_t j = i;
        uint32_t cp = gfx_utf8_next(text, &j);
        GfxGlyphInfo g;
        uint32_t nxt = j < end ? peek_next(text, j) : 0;
        if(gfx_font_get_glyph_info(font, cp, nxt, &g)) {
            GfxArea a = {x + g.ofs_x, baseline - g.ofs_y - g.box_h, x + g.ofs_x + g.box_w - 1, baseline - g.ofs_y - 1};
            GfxArea vis;
            if(g.box_w > 0 && g.box_h > 0 && gfx_area_intersect(&vis, &a, &ctx->clip)) {
                uint32_t n = (uint32_t)g.box_w * g.box_h;
                uint8_t* buf = gfx_scratch(n);
                if(buf != nullptr && gfx_font_get_glyph_bitmap(font, g.glyph_id, buf, n)) {
                    gfx_draw_mask(ctx, &a, buf, g.box_w, m->active ? m->color : color, opa);
                }
            }
            x += g.adv_w;
        }
        i = j;
    }
    return x;
}

GfxCoord text_width_of(const char* text, uint32_t start, uint32_t end, const GfxFont* font, Markup m) {
    GfxCoord x = 0;
    for(uint32_t i = start; i < end && text[i] != '\0';) {
        if(markup_step(text, &i, &m)) continue;
        uint32_t j = i;
        uint32_t cp = gfx_utf8_next(text, &j);
        x += gfx_font_get_glyph_width(font, cp, j < end ? peek_next(text, j) : 0);
        i = j;
    }
    return x;
}

}  // namespace

GfxCoord gfx_text_get_width(const char* text, const GfxFont* font, GfxCoord letter_space, bool recolor) {
    (void)letter_space;
    if(text == nullptr || font == nullptr) return 0;
    Markup m = {recolor, false, {}};
    GfxCoord best = 0;
    uint32_t start = 0;
    while(true) {
        uint32_t end, next;
        GfxCoord w = next_line(text, start, font, -1, m, &end, &next);
        skip_markup_state(text, start, next, &m);
        if(w > best) best = w;
        if(text[end] == '\0') break;
        start = next;
    }
    return best;
}

// ---------------------------------------------------------------------------------------------------------
// Label class

namespace {

struct GfxLabel {
    GfxObj obj;
    char* text;
    bool text_static;
    bool recolor;
    uint8_t long_mode;
    uint32_t scroll_duration;
    GfxCoord offset_x;
    // Parameters of the running scroll animation, to restart it only when they change.
    GfxCoord anim_span;
    uint32_t anim_duration;
    uint8_t anim_mode;
};

GfxLabel* as_label(const GfxObj* obj) { return reinterpret_cast<GfxLabel*>(const_cast<GfxObj*>(obj)); }

const GfxFont* label_font(const GfxObj* obj) { return gfx_obj_get_style_text_font(obj, GfxPartMain); }

bool wraps(const GfxLabel* l) { return l->long_mode == GfxLabelLongWrap || l->long_mode == GfxLabelLongDots; }

GfxCoord space_gap(const GfxFont* font) { return 3 * gfx_font_get_glyph_width(font, ' ', 0); }

void label_constructor(const GfxObjClass*, GfxObj* obj) {
    GfxLabel* l = as_label(obj);
    l->text = nullptr;
    l->long_mode = GfxLabelLongWrap;
    obj->flags &= ~(uint32_t)GfxObjFlagScrollable;
    gfx_label_set_text(obj, "Text");
}

void label_destructor(const GfxObjClass*, GfxObj* obj) {
    GfxLabel* l = as_label(obj);
    if(!l->text_static) gfx_mem_free(l->text);
    l->text = nullptr;
}

void label_content_size(GfxObj* obj, GfxCoord* w, GfxCoord* h) {
    GfxLabel* l = as_label(obj);
    const GfxFont* font = label_font(obj);
    const char* text = l->text != nullptr ? l->text : "";
    if(font == nullptr) {
        if(*w < 0) *w = 0;
        *h = 0;
        return;
    }
    if(*w < 0) {
        *w = gfx_text_get_width(text, font, 0, l->recolor);
        return;
    }
    GfxCoord max_w = wraps(l) ? *w : -1;
    GfxCoord ls = gfx_obj_get_style_text_line_space(obj, GfxPartMain);
    Markup m = {l->recolor, false, {}};
    uint32_t lines = 0, start = 0;
    while(true) {
        uint32_t end, next;
        next_line(text, start, font, max_w, m, &end, &next);
        skip_markup_state(text, start, next, &m);
        lines++;
        if(text[next] == '\0' && (next == end || text[end] != '\n')) break;
        if(next == start) break;
        start = next;
    }
    *h = (GfxCoord)lines * font->line_height + (GfxCoord)(lines - 1) * ls;
}

void offset_exec(void* var, int32_t v) {
    GfxLabel* l = static_cast<GfxLabel*>(var);
    if(l->offset_x == v) return;
    l->offset_x = v;
    gfx_obj_invalidate(&l->obj);
}

void refresh_scroll(GfxObj* obj) {
    GfxLabel* l = as_label(obj);
    const GfxFont* font = label_font(obj);
    bool scrolling = l->long_mode == GfxLabelLongScroll || l->long_mode == GfxLabelLongScrollCircular;
    GfxCoord span = 0;
    if(scrolling && font != nullptr && l->text != nullptr) {
        GfxCoord tw = gfx_text_get_width(l->text, font, 0, l->recolor);
        GfxCoord cw = gfx_obj_get_content_width(obj);
        if(tw > cw) span = l->long_mode == GfxLabelLongScroll ? tw - cw : tw + space_gap(font);
    }
    uint32_t dur = l->scroll_duration != 0 ? l->scroll_duration : (uint32_t)span * 1000u / kDefaultScrollSpeed;
    if(span == 0) {
        gfx_anim_delete(l, offset_exec);
        l->anim_span = 0;
        if(l->offset_x != 0) offset_exec(l, 0);
        return;
    }
    if(span == l->anim_span && dur == l->anim_duration && l->anim_mode == l->long_mode &&
       gfx_anim_get(l, offset_exec) != nullptr) {
        return;
    }
    l->anim_span = span;
    l->anim_duration = dur;
    l->anim_mode = l->long_mode;
    GfxAnim a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, l);
    gfx_anim_set_exec_cb(&a, offset_exec);
    gfx_anim_set_values(&a, 0, -span);
    gfx_anim_set_duration(&a, dur > 0 ? dur : 1);
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    if(l->long_mode == GfxLabelLongScroll) gfx_anim_set_playback_duration(&a, dur > 0 ? dur : 1);
    gfx_anim_start(&a);
}

void label_layout_done(GfxObj* obj) { refresh_scroll(obj); }

void label_draw(GfxObj* obj, GfxDrawCtx* ctx) {
    GfxLabel* l = as_label(obj);
    const GfxFont* font = label_font(obj);
    if(font == nullptr || l->text == nullptr || font->data == nullptr) return;
    GfxOpa opa = gfx_obj_get_style_text_opa(obj, GfxPartMain);
    if(opa == 0) return;
    GfxColor color = gfx_obj_get_style_text_color(obj, GfxPartMain);
    GfxTextAlign align = gfx_obj_get_style_text_align(obj, GfxPartMain);
    GfxCoord ls = gfx_obj_get_style_text_line_space(obj, GfxPartMain);
    GfxArea c = {obj->coords.x1 + gfx_obj_get_style_pad_left(obj, GfxPartMain),
                 obj->coords.y1 + gfx_obj_get_style_pad_top(obj, GfxPartMain),
                 obj->coords.x2 - gfx_obj_get_style_pad_right(obj, GfxPartMain),
                 obj->coords.y2 - gfx_obj_get_style_pad_bottom(obj, GfxPartMain)};
    GfxCoord cw = gfx_area_w(&c);
    const char* text = l->text;
    GfxCoord max_w = wraps(l) ? cw : -1;
    Markup m = {l->recolor, false, {}};
    GfxCoord y = c.y1;
    uint32_t start = 0;
    while(y <= ctx->clip.y2) {
        uint32_t end, next;
        GfxCoord lw = next_line(text, start, font, max_w, m, &end, &next);
        bool more = !(text[next] == '\0' && (next == end || text[end] != '\n')) && next != start;
        GfxCoord x = c.x1;
        if(align == GfxTextAlignCenter) x += (cw - lw) / 2;
        else if(align == GfxTextAlignRight) x += cw - lw;
        if(lw > cw && (l->long_mode == GfxLabelLongScroll || l->long_mode == GfxLabelLongScrollCircular)) x = c.x1;
        x += l->offset_x;
        bool last_visible = y + 2 * font->line_height + ls > c.y2 + 1;
        if(l->long_mode == GfxLabelLongDots && more && last_visible) {
            // Cut the line so that it and "..." fit the width.
            GfxCoord dots = 3 * gfx_font_get_glyph_width(font, '.', '.');
            uint32_t cut = start;
            for(uint32_t i = start; i < end;) {
                uint32_t j = i;
                Markup probe = m;
                if(!markup_step(text, &j, &probe)) gfx_utf8_next(text, &j);
                if(text_width_of(text, start, j, font, m) + dots > cw) break;
                cut = j;
                i = j;
            }
            Markup mm = m;
            GfxCoord pen = draw_run(ctx, text, start, cut, c.x1, y, font, color, opa, &mm);
            draw_run(ctx, "...", 0, 3, pen, y, font, mm.active ? mm.color : color, opa, &mm);
            break;
        }
        Markup mm = m;
        draw_run(ctx, text, start, end, x, y, font, color, opa, &mm);
        if(l->long_mode == GfxLabelLongScrollCircular && lw > cw) {
            Markup m2 = m;
            draw_run(ctx, text, start, end, x + lw + space_gap(font), y, font, color, opa, &m2);
        }
        skip_markup_state(text, start, next, &m);
        if(!more) break;
        start = next;
        y += font->line_height + ls;
    }
}

}  // namespace

const GfxObjClass gfx_label_class = {
    &gfx_obj_class, "label", label_constructor, label_destructor, nullptr, label_draw, label_content_size,
    label_layout_done, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, sizeof(GfxLabel),
};

GfxObj* gfx_label_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_label_class, parent); }

static void text_changed(GfxObj* obj) {
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}

void gfx_label_set_text(GfxObj* obj, const char* text) {
    GfxLabel* l = as_label(obj);
    if(text == nullptr) text = "";
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(gfx_mem_alloc(n));
    if(copy == nullptr) return;
    memcpy(copy, text, n);
    if(!l->text_static) gfx_mem_free(l->text);
    l->text = copy;
    l->text_static = false;
    text_changed(obj);
}

void gfx_label_set_text_static(GfxObj* obj, const char* text) {
    GfxLabel* l = as_label(obj);
    if(!l->text_static) gfx_mem_free(l->text);
    l->text = const_cast<char*>(text != nullptr ? text : "");
    l->text_static = true;
    text_changed(obj);
}

const char* gfx_label_get_text(const GfxObj* obj) { return as_label(obj)->text; }

void gfx_label_set_long_mode(GfxObj* obj, GfxLabelLongMode mode) {
    as_label(obj)->long_mode = (uint8_t)mode;
    text_changed(obj);
}

GfxLabelLongMode gfx_label_get_long_mode(const GfxObj* obj) { return (GfxLabelLongMode)as_label(obj)->long_mode; }

void gfx_label_set_scroll_duration(GfxObj* obj, uint32_t duration_ms) {
    as_label(obj)->scroll_duration = duration_ms;
    text_changed(obj);
}

void gfx_label_set_recolor(GfxObj* obj, bool enable) {
    as_label(obj)->recolor = enable;
    text_changed(obj);
}

GfxCoord gfx_label_get_text_width(const GfxObj* obj) {
    const GfxLabel* l = as_label(obj);
    return gfx_text_get_width(l->text, label_font(obj), 0, l->recolor);
}
