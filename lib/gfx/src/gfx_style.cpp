// Style sets, the style lookup of objects (part, state, precedence, inheritance) and local styles.
#include "gfx_i.h"

// The default for max width, larger than any real coordinate so that it never limits a width.
static constexpr GfxCoord kCoordMax = 0x0FFFFFFF;

void gfx_style_init(GfxStyle* style) { memset(style, 0, sizeof(*style)); }

// Frees the entry array and zeroes the style, leaving it empty and reusable.
void gfx_style_reset(GfxStyle* style) {
    gfx_mem_free(style->entries);
    gfx_style_init(style);
}

// A linear search keeps at most one entry per property; setting an existing property overwrites
// its value in place.
void gfx_style_set_prop(GfxStyle* style, GfxStyleProp prop, GfxStyleValue value) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    if(style->count == style->capacity) {
        // Capacity doubles starting from 4, giving 4, 8, 16 and so on. If allocation fails, the
        // property is silently not set and the old entries stay.
        uint16_t cap = style->capacity == 0 ? 4 : style->capacity * 2;
        auto* e = static_cast<GfxStyleEntry*>(gfx_mem_alloc(sizeof(GfxStyleEntry) * cap));
        if(e == nullptr) return;
        if(style->count) memcpy(e, style->entries, sizeof(GfxStyleEntry) * style->count);
        gfx_mem_free(style->entries);
        style->entries = e;
        style->capacity = cap;
    }
    style->entries[style->count].prop = prop;
    style->entries[style->count].value = value;
    style->count++;
}

bool gfx_style_get_prop(const GfxStyle* style, GfxStyleProp prop, GfxStyleValue* value) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

bool gfx_style_remove_prop(GfxStyle* style, GfxStyleProp prop) {
    for(uint16_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            // The last entry moves into the hole, so entry order is not kept and the array is not
            // shrunk.
            style->entries[i] = style->entries[--style->count];
            return true;
        }
    }
    return false;
}

static GfxStyleValue val_num(int32_t v) {
    GfxStyleValue r;
    r.ptr = nullptr;
    r.num = v;
    return r;
}
static GfxStyleValue val_color(GfxColor c) {
    GfxStyleValue r;
    r.ptr = nullptr;
    r.color = c;
    return r;
}
static GfxStyleValue val_ptr(const void* p) {
    GfxStyleValue r;
    r.ptr = p;
    return r;
}

// Numeric properties are stored as int32_t. Colours and font pointers use their own fields through
// these specialisations, and from_value reads back the same field.
template <typename T> static GfxStyleValue to_value(T v) { return val_num(static_cast<int32_t>(v)); }
template <> GfxStyleValue to_value<GfxColor>(GfxColor v) { return val_color(v); }
template <> GfxStyleValue to_value<const GfxFont*>(const GfxFont* v) { return val_ptr(v); }
template <typename T> static T from_value(GfxStyleValue v) { return static_cast<T>(v.num); }
template <> GfxColor from_value<GfxColor>(GfxStyleValue v) { return v.color; }
template <> const GfxFont* from_value<const GfxFont*>(GfxStyleValue v) { return static_cast<const GfxFont*>(v.ptr); }

// GFX_STYLE_PROPS expands this once per property, giving a gfx_style_set_<name> that stores the
// value under that property's id.
#define GFX_STYLE_SETTER_DEF(name, id, type) \
    void gfx_style_set_##name(GfxStyle* style, type value) { gfx_style_set_prop(style, id, to_value<type>(value)); }
GFX_STYLE_PROPS(GFX_STYLE_SETTER_DEF)
#undef GFX_STYLE_SETTER_DEF

void gfx_style_set_pad_all(GfxStyle* s, GfxCoord p) {
    // The shorthand setters just write each side separately; pad_all sets all four paddings
    // through pad_hor and pad_ver.
    gfx_style_set_pad_hor(s, p);
    gfx_style_set_pad_ver(s, p);
}
void gfx_style_set_pad_hor(GfxStyle* s, GfxCoord p) {
    gfx_style_set_pad_left(s, p);
    gfx_style_set_pad_right(s, p);
}
void gfx_style_set_pad_ver(GfxStyle* s, GfxCoord p) {
    gfx_style_set_pad_top(s, p);
    gfx_style_set_pad_bottom(s, p);
}
void gfx_style_set_pad_gap(GfxStyle* s, GfxCoord p) {
    gfx_style_set_pad_row(s, p);
    gfx_style_set_pad_column(s, p);
}
void gfx_style_set_margin_all(GfxStyle* s, GfxCoord m) {
    gfx_style_set_margin_left(s, m);
    gfx_style_set_margin_right(s, m);
    gfx_style_set_margin_top(s, m);
    gfx_style_set_margin_bottom(s, m);
}
void gfx_style_set_size(GfxStyle* s, GfxCoord w, GfxCoord h) {
    gfx_style_set_width(s, w);
    gfx_style_set_height(s, h);
}

// ---------------------------------------------------------------------------------------------------------
// Lookup on objects

static bool prop_inherited(GfxStyleProp prop) {
    // Only these text properties fall back to ancestors when an object sets nothing for them. All
    // other properties go straight to the default.
    switch(prop) {
    case GfxStylePropTextColor:
    case GfxStylePropTextOpa:
    case GfxStylePropTextFont:
    case GfxStylePropTextAlign:
    case GfxStylePropTextLineSpace: return true;
    default: return false;
    }
}

static GfxStyleValue prop_default(const GfxObj* obj, GfxStyleProp prop) {
    switch(prop) {
    case GfxStylePropWidth:
    case GfxStylePropHeight:
        // Width and height take the first non-zero default found from the object's class up
        // through its bases, or 0 if there is none.
        for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
            GfxCoord d = prop == GfxStylePropWidth ? c->width_def : c->height_def;
            if(d != 0) return val_num(d);
        }
        return val_num(0);
    case GfxStylePropMaxWidth: return val_num(kCoordMax);
    case GfxStylePropBgColor: return val_color(gfx_color_white());
    case GfxStylePropBgMainOpa:
    case GfxStylePropBgGradOpa:
    case GfxStylePropBorderOpa:
    case GfxStylePropTextOpa:
    case GfxStylePropImageOpa:
    case GfxStylePropOpa: return val_num(GFX_OPA_COVER);
    case GfxStylePropBgGradColor:
    case GfxStylePropBorderColor:
    case GfxStylePropTextColor:
    case GfxStylePropImageRecolor: return val_color(gfx_color_black());
    // The font default is the theme's normal font, or nullptr when no theme is found.
    case GfxStylePropTextFont: {
        GfxTheme* th = gfx_theme_get_from_obj(obj);
        return val_ptr(th != nullptr ? th->font_normal : nullptr);
    }
    default: return val_num(0);
    }
}

// Among styles for this part whose state bits are all present in obj->state, the one with the
// numerically largest state wins. On a tie the earlier entry is kept, so locals beat shared styles
// and newer shared styles beat older ones. For example, with state 0x3 and styles for 0x0, 0x1,
// 0x3 and 0x4, the 0x4 style is skipped as not a subset and 0x3 wins.
static bool obj_find_prop(const GfxObj* obj, GfxPart part, GfxStyleProp prop, GfxStyleValue* out) {
    // best starts at -1 so that a style with no state bits (0) still qualifies.
    int32_t best = -1;
    const uint32_t state = obj->state;
    for(uint16_t i = 0; i < obj->style_count; i++) {
        const GfxObjStyle& s = obj->styles[i];
        if((s.selector & GFX_PART_MASK) != (uint32_t)part) continue;
        uint32_t st = s.selector & GFX_STATE_MASK;
        if((st & ~state) != 0 || (int32_t)st <= best) continue;
        GfxStyleValue v;
        if(gfx_style_get_prop(s.style, prop, &v)) {
            *out = v;
            best = (int32_t)st;
            // An exact match on the full state cannot be beaten, so the search stops there.
            if(st == state) break;
        }
    }
    return best >= 0;
}

GfxStyleValue gfx_obj_get_style_prop(const GfxObj* obj, GfxPart part, GfxStyleProp prop) {
    GfxStyleValue v;
    if(obj_find_prop(obj, part, prop, &v)) return v;
    if(prop_inherited(prop)) {
        // Inheritance reads only each ancestor's main part, starting from the nearest ancestor.
        for(const GfxObj* p = obj->parent; p != nullptr; p = p->parent) {
            if(obj_find_prop(p, GfxPartMain, prop, &v)) return v;
        }
    }
    return prop_default(obj, prop);
}

// Shared styles are only referenced, not owned, so the caller must keep the GfxStyle alive while
// it is attached.
void gfx_obj_add_style(GfxObj* obj, const GfxStyle* style, GfxSelector selector) {
    auto* arr = static_cast<GfxObjStyle*>(gfx_mem_alloc(sizeof(GfxObjStyle) * (obj->style_count + 1)));
    if(arr == nullptr) return;
    // Local styles stay in front; among the others the newest comes first.
    uint16_t locals = 0;
    while(locals < obj->style_count && obj->styles[locals].local) locals++;
    if(locals) memcpy(arr, obj->styles, sizeof(GfxObjStyle) * locals);
    // Inserting right after the locals makes the newest shared style the first one obj_find_prop
    // reaches at equal state.
    arr[locals].style = style;
    arr[locals].selector = selector;
    arr[locals].local = false;
    if(obj->style_count > locals) {
        memcpy(arr + locals + 1, obj->styles + locals, sizeof(GfxObjStyle) * (obj->style_count - locals));
    }
    gfx_mem_free(obj->styles);
    obj->styles = arr;
    obj->style_count++;
    gfx_obj_report_style_change(obj);
}

// Local styles are owned by the object and freed here; shared ones are only unlinked.
static void remove_style_at(GfxObj* obj, uint16_t i) {
    if(obj->styles[i].local) {
        GfxStyle* s = const_cast<GfxStyle*>(obj->styles[i].style);
        gfx_style_reset(s);
        gfx_mem_free(s);
    }
    memmove(obj->styles + i, obj->styles + i + 1, sizeof(GfxObjStyle) * (obj->style_count - i - 1));
    obj->style_count--;
}

void gfx_obj_remove_style(GfxObj* obj, const GfxStyle* style, GfxSelector selector) {
    // i advances only when nothing was removed, since a removal shifts the next entry into slot i.
    // A null style removes every shared style with exactly this selector; locals are never touched
    // here.
    for(uint16_t i = 0; i < obj->style_count;) {
        const GfxObjStyle& s = obj->styles[i];
        if(!s.local && (style == nullptr || s.style == style) && s.selector == selector) {
            remove_style_at(obj, i);
        } else {
            i++;
        }
    }
    gfx_obj_report_style_change(obj);
}

void gfx_obj_remove_style_all(GfxObj* obj) {
    while(obj->style_count) remove_style_at(obj, obj->style_count - 1);
    // Once every entry, locals included, has been removed, the array itself is freed.
    gfx_mem_free(obj->styles);
    obj->styles = nullptr;
    gfx_obj_report_style_change(obj);
}

void gfx_obj_set_local_style_prop(GfxObj* obj, GfxStyleProp prop, GfxStyleValue value, GfxSelector selector) {
    GfxStyle* local = nullptr;
    // Local styles form the leading run of the array, so the search stops at the first non-local
    // entry. Each selector has at most one local style.
    for(uint16_t i = 0; i < obj->style_count && obj->styles[i].local; i++) {
        if(obj->styles[i].selector == selector) {
            local = const_cast<GfxStyle*>(obj->styles[i].style);
            break;
        }
    }
    // A new local style goes to the front of the array. If either allocation fails, both are
    // released and the property is not set.
    if(local == nullptr) {
        local = static_cast<GfxStyle*>(gfx_mem_zalloc(sizeof(GfxStyle)));
        auto* arr = static_cast<GfxObjStyle*>(gfx_mem_alloc(sizeof(GfxObjStyle) * (obj->style_count + 1)));
        if(local == nullptr || arr == nullptr) {
            gfx_mem_free(local);
            gfx_mem_free(arr);
            return;
        }
        arr[0].style = local;
        arr[0].selector = selector;
        arr[0].local = true;
        if(obj->style_count) memcpy(arr + 1, obj->styles, sizeof(GfxObjStyle) * obj->style_count);
        gfx_mem_free(obj->styles);
        obj->styles = arr;
        obj->style_count++;
    }
    gfx_style_set_prop(local, prop, value);
    gfx_obj_report_style_change(obj);
}

// For each property this defines a setter, which writes into the local style for the selector, and
// a getter, which resolves through gfx_obj_get_style_prop and converts back with from_value.
#define GFX_OBJ_STYLE_DEF(name, id, type)                                              \
    void gfx_obj_set_style_##name(GfxObj* obj, type value, GfxSelector selector) {     \
        gfx_obj_set_local_style_prop(obj, id, to_value<type>(value), selector);        \
    }                                                                                  \
    type gfx_obj_get_style_##name(const GfxObj* obj, GfxPart part) {                   \
        return from_value<type>(gfx_obj_get_style_prop(obj, part, id));                \
    }
GFX_STYLE_PROPS(GFX_OBJ_STYLE_DEF)
#undef GFX_OBJ_STYLE_DEF

GfxDrawRect gfx_obj_part_fill(const GfxObj* obj, GfxPart part) {
    // Only background colour, opacity and radius come from the style; every other field keeps the
    // value set by gfx_draw_rect_init.
    GfxDrawRect r;
    gfx_draw_rect_init(&r);
    r.bg_color = gfx_obj_get_style_bg_color(obj, part);
    r.bg_opa = gfx_obj_get_style_bg_opa(obj, part);
    r.radius = gfx_obj_get_style_radius(obj, part);
    return r;
}

void gfx_obj_set_style_pad_all(GfxObj* obj, GfxCoord pad, GfxSelector sel) {
    gfx_obj_set_style_pad_left(obj, pad, sel);
    gfx_obj_set_style_pad_right(obj, pad, sel);
    gfx_obj_set_style_pad_top(obj, pad, sel);
    gfx_obj_set_style_pad_bottom(obj, pad, sel);
}

void gfx_obj_set_style_margin_all(GfxObj* obj, GfxCoord m, GfxSelector sel) {
    gfx_obj_set_style_margin_left(obj, m, sel);
    gfx_obj_set_style_margin_right(obj, m, sel);
    gfx_obj_set_style_margin_top(obj, m, sel);
    gfx_obj_set_style_margin_bottom(obj, m, sel);
}

void gfx_obj_report_style_change(GfxObj* obj) {
    // A null object marks every display's layout dirty and invalidates each display.
    if(obj == nullptr) {
        for(GfxDisplay* d = gfx_ctx.displays; d != nullptr; d = d->next) {
            d->layout_dirty = true;
            gfx_display_invalidate(d);
        }
        return;
    }
    // Objects being deleted skip both the redraw and the relayout.
    if(obj->deleting) return;
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}
