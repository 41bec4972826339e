// Geometry: sizes in pixels, percent or content, alignment, the flex layout, positions and scrolling.
#include "gfx_i.h"

static constexpr GfxCoord kCoordMax = 0x0FFFFFFF;
static constexpr uint32_t kScrollAnimMs = 200;

static GfxCoord num(const GfxObj* obj, GfxStyleProp prop) {
    return gfx_obj_get_style_prop(obj, GfxPartMain, prop).num;
}

static GfxCoord resolve_pct(GfxCoord v, GfxCoord avail) {
    return gfx_coord_is_pct(v) ? avail * gfx_coord_pct_value(v) / 100 : v;
}

static bool in_layout(const GfxObj* child) {
    return (child->flags & (GfxObjFlagHidden | GfxObjFlagIgnoreLayout)) == 0;
}

static bool is_flex(const GfxObj* obj) { return num(obj, GfxStylePropLayout) == GfxLayoutFlex; }

static GfxCoord content_width(GfxObj* obj);
static GfxCoord content_height(GfxObj* obj, GfxCoord width);

static GfxCoord resolve_width(GfxObj* obj, GfxCoord avail_w) {
    GfxCoord ws = num(obj, GfxStylePropWidth);
    GfxCoord w = ws == GFX_SIZE_CONTENT ? content_width(obj) : resolve_pct(ws, avail_w);
    GfxCoord maxw = num(obj, GfxStylePropMaxWidth);
    if(maxw != kCoordMax) {
        maxw = resolve_pct(maxw, avail_w);
        if(w > maxw) w = maxw;
    }
    return w < 0 ? 0 : w;
}

void gfx_obj_resolve_size(GfxObj* obj, GfxCoord avail_w, GfxCoord avail_h, GfxCoord* w, GfxCoord* h) {
    *w = resolve_width(obj, avail_w);
    GfxCoord hs = num(obj, GfxStylePropHeight);
    *h = hs == GFX_SIZE_CONTENT ? content_height(obj, *w) : resolve_pct(hs, avail_h);
    if(*h < 0) *h = 0;
}

static const GfxObjClass* class_with_content(const GfxObj* obj) {
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c->content_size_cb != nullptr) return c;
    }
    return nullptr;
}

struct Margins {
    GfxCoord l, r, t, b;
};
static Margins margins(const GfxObj* o) {
    return {num(o, GfxStylePropMarginLeft), num(o, GfxStylePropMarginRight), num(o, GfxStylePropMarginTop),
            num(o, GfxStylePropMarginBottom)};
}

// Extent of the children along one axis for content sizing; avail_w is the known content width or 0.
static GfxCoord children_extent(GfxObj* obj, bool horizontal, GfxCoord avail_w) {
    bool flex = is_flex(obj);
    uint32_t flow = flex ? (uint32_t)num(obj, GfxStylePropFlexFlow) : 0;
    bool row = !(flow & GFX_FLEX_COLUMN_BIT);
    GfxCoord gap = row ? num(obj, GfxStylePropPadColumn) : num(obj, GfxStylePropPadRow);
    GfxCoord extent = 0;
    GfxCoord sum = 0;
    uint32_t n = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        GfxObj* c = obj->children[i];
        if(!in_layout(c)) continue;
        GfxCoord w, h;
        gfx_obj_resolve_size(c, avail_w, 0, &w, &h);
        Margins m = margins(c);
        GfxCoord size = horizontal ? w + m.l + m.r : h + m.t + m.b;
        if(flex && (row == horizontal)) {
            sum += size;
            n++;
        } else {
            if(!flex && num(c, GfxStylePropAlign) <= GfxAlignTopLeft) {
                size = horizontal ? w + num(c, GfxStylePropX) : h + num(c, GfxStylePropY);
            }
            if(size > extent) extent = size;
        }
    }
    if(n > 0) extent = sum + gap * (GfxCoord)(n - 1);
    return extent;
}

static GfxCoord content_width(GfxObj* obj) {
    GfxCoord pads = num(obj, GfxStylePropPadLeft) + num(obj, GfxStylePropPadRight);
    GfxCoord self = 0;
    if(const GfxObjClass* c = class_with_content(obj)) {
        GfxCoord w = -1, h = -1;
        c->content_size_cb(obj, &w, &h);
        self = w;
    }
    GfxCoord ext = children_extent(obj, true, 0);
    return (self > ext ? self : ext) + pads;
}

static GfxCoord content_height(GfxObj* obj, GfxCoord width) {
    GfxCoord inner_w = width - num(obj, GfxStylePropPadLeft) - num(obj, GfxStylePropPadRight);
    if(inner_w < 0) inner_w = 0;
    GfxCoord pads = num(obj, GfxStylePropPadTop) + num(obj, GfxStylePropPadBottom);
    GfxCoord self = 0;
    if(const GfxObjClass* c = class_with_content(obj)) {
        GfxCoord w = inner_w, h = -1;
        c->content_size_cb(obj, &w, &h);
        self = h;
    }
    GfxCoord ext = children_extent(obj, false, inner_w);
    return (self > ext ? self : ext) + pads;
}

static void set_coords(GfxObj* obj, GfxCoord x1, GfxCoord y1, GfxCoord w, GfxCoord h) {
    GfxArea n = {x1, y1, x1 + w - 1, y1 + h - 1};
    if(gfx_area_eq(&n, &obj->coords)) return;
    GfxArea old = obj->coords;
    gfx_obj_invalidate(obj);
    obj->coords = n;
    gfx_obj_invalidate(obj);
    if(gfx_area_w(&old) != w || gfx_area_h(&old) != h) gfx_obj_send_event(obj, GfxEventSizeChanged, &old);
}

static void align_in(GfxAlign align, const GfxArea* base, GfxCoord w, GfxCoord h, GfxCoord* x, GfxCoord* y) {
    GfxCoord bw = gfx_area_w(base), bh = gfx_area_h(base);
    GfxCoord cx = base->x1 + (bw - w) / 2, cy = base->y1 + (bh - h) / 2;
    GfxCoord l = base->x1, r = base->x2 - w + 1, t = base->y1, b = base->y2 - h + 1;
    switch(align) {
    case GfxAlignTopMid: *x = cx; *y = t; break;
    case GfxAlignTopRight: *x = r; *y = t; break;
    case GfxAlignBottomLeft: *x = l; *y = b; break;
    case GfxAlignBottomMid: *x = cx; *y = b; break;
    case GfxAlignBottomRight: *x = r; *y = b; break;
    case GfxAlignLeftMid: *x = l; *y = cy; break;
    case GfxAlignRightMid: *x = r; *y = cy; break;
    case GfxAlignCenter: *x = cx; *y = cy; break;
    case GfxAlignOutTopLeft: *x = l; *y = base->y1 - h; break;
    case GfxAlignOutTopMid: *x = cx; *y = base->y1 - h; break;
    case GfxAlignOutTopRight: *x = r; *y = base->y1 - h; break;
    case GfxAlignOutBottomLeft: *x = l; *y = base->y2 + 1; break;
    case GfxAlignOutBottomMid: *x = cx; *y = base->y2 + 1; break;
    case GfxAlignOutBottomRight: *x = r; *y = base->y2 + 1; break;
    case GfxAlignOutLeftTop: *x = base->x1 - w; *y = t; break;
    case GfxAlignOutLeftMid: *x = base->x1 - w; *y = cy; break;
    case GfxAlignOutLeftBottom: *x = base->x1 - w; *y = b; break;
    case GfxAlignOutRightTop: *x = base->x2 + 1; *y = t; break;
    case GfxAlignOutRightMid: *x = base->x2 + 1; *y = cy; break;
    case GfxAlignOutRightBottom: *x = base->x2 + 1; *y = b; break;
    default: *x = l; *y = t; break;
    }
}

static void content_area(const GfxObj* obj, GfxArea* a) {
    a->x1 = obj->coords.x1 + num(obj, GfxStylePropPadLeft);
    a->y1 = obj->coords.y1 + num(obj, GfxStylePropPadTop);
    a->x2 = obj->coords.x2 - num(obj, GfxStylePropPadRight);
    a->y2 = obj->coords.y2 - num(obj, GfxStylePropPadBottom);
}

static void place_free(GfxObj* obj, GfxObj* child, const GfxArea* content) {
    GfxCoord w, h;
    gfx_obj_resolve_size(child, gfx_area_w(content), gfx_area_h(content), &w, &h);
    GfxCoord x, y;
    align_in((GfxAlign)num(child, GfxStylePropAlign), content, w, h, &x, &y);
    x += num(child, GfxStylePropX) - obj->scroll_x;
    y += num(child, GfxStylePropY) - obj->scroll_y;
    set_coords(child, x, y, w, h);
}

struct FlexItem {
    GfxObj* obj;
    GfxCoord main, cross;  // sizes without margins
    GfxCoord m_main0, m_main1, m_cross0, m_cross1;
    uint8_t grow;
};

static void place_offsets(GfxFlexAlign place, GfxCoord free, uint32_t n, GfxCoord* start, GfxCoord* between) {
    *start = 0;
    *between = 0;
    switch(place) {
    case GfxFlexAlignEnd: *start = free; break;
    case GfxFlexAlignCenter: *start = free / 2; break;
    case GfxFlexAlignSpaceEvenly:
        *between = free / (GfxCoord)(n + 1);
        *start = *between;
        break;
    case GfxFlexAlignSpaceAround:
        *between = free / (GfxCoord)n;
        *start = *between / 2;
        break;
    case GfxFlexAlignSpaceBetween:
        if(n > 1) *between = free / (GfxCoord)(n - 1);
        break;
    default: break;
    }
}

static void place_flex(GfxObj* obj, const GfxArea* content) {
    uint32_t flow = (uint32_t)num(obj, GfxStylePropFlexFlow);
    bool row = !(flow & GFX_FLEX_COLUMN_BIT), wrap = flow & GFX_FLEX_WRAP_BIT, rev = flow & GFX_FLEX_REVERSE_BIT;
    auto main_place = (GfxFlexAlign)num(obj, GfxStylePropFlexMainPlace);
    auto cross_place = (GfxFlexAlign)num(obj, GfxStylePropFlexCrossPlace);
    auto track_place = (GfxFlexAlign)num(obj, GfxStylePropFlexTrackPlace);
    GfxCoord gap_main = row ? num(obj, GfxStylePropPadColumn) : num(obj, GfxStylePropPadRow);
    GfxCoord gap_cross = row ? num(obj, GfxStylePropPadRow) : num(obj, GfxStylePropPadColumn);
    GfxCoord cw = gfx_area_w(content), ch = gfx_area_h(content);
    GfxCoord max_main = row ? cw : ch, max_cross = row ? ch : cw;

    uint32_t n = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) n += in_layout(obj->children[i]) ? 1 : 0;
    if(n == 0) return;
    auto* items = static_cast<FlexItem*>(gfx_mem_alloc(sizeof(FlexItem) * n));
    if(items == nullptr) return;
    uint32_t k = 0;
    for(uint32_t j = 0; j < obj->child_count; j++) {
        GfxObj* c = obj->children[rev ? obj->child_count - 1 - j : j];
        if(!in_layout(c)) continue;
        FlexItem& it = items[k++];
        it.obj = c;
        GfxCoord w, h;
        gfx_obj_resolve_size(c, cw, ch, &w, &h);
        Margins m = margins(c);
        it.main = row ? w : h;
        it.cross = row ? h : w;
        it.m_main0 = row ? m.l : m.t;
        it.m_main1 = row ? m.r : m.b;
        it.m_cross0 = row ? m.t : m.l;
        it.m_cross1 = row ? m.b : m.r;
        it.grow = (uint8_t)num(c, GfxStylePropFlexGrow);
    }

    // Split into tracks, then size and place the tracks.
    struct Track {
        uint32_t first, count;
        GfxCoord used, cross;
        uint32_t grow;
    };
    Track tracks_local[8];
    Track* tracks = n <= 8 ? tracks_local : static_cast<Track*>(gfx_mem_alloc(sizeof(Track) * n));
    if(tracks == nullptr) {
        gfx_mem_free(items);
        return;
    }
    uint32_t track_count = 0;
    for(uint32_t i = 0; i < n; i++) {
        FlexItem& it = items[i];
        GfxCoord size = (it.grow ? 0 : it.main) + it.m_main0 + it.m_main1;
        Track* t = track_count ? &tracks[track_count - 1] : nullptr;
        if(t == nullptr || (wrap && t->used + gap_main + size > max_main)) {
            t = &tracks[track_count++];
            *t = {i, 0, -gap_main, 0, 0};
        }
        t->count++;
        t->used += gap_main + size;
        t->grow += it.grow;
        GfxCoord cs = it.cross + it.m_cross0 + it.m_cross1;
        if(cs > t->cross) t->cross = cs;
    }
    GfxCoord total_cross = 0;
    for(uint32_t t = 0; t < track_count; t++) {
        if(!wrap) tracks[t].cross = max_cross;
        total_cross += tracks[t].cross + (t ? gap_cross : 0);
    }
    GfxCoord cross_pos, cross_between;
    place_offsets(wrap ? track_place : GfxFlexAlignStart, max_cross - total_cross, track_count, &cross_pos,
                  &cross_between);
    GfxCoord base_main = row ? content->x1 - obj->scroll_x : content->y1 - obj->scroll_y;
    GfxCoord base_cross = row ? content->y1 - obj->scroll_y : content->x1 - obj->scroll_x;

    for(uint32_t t = 0; t < track_count; t++) {
        Track& tr = tracks[t];
        GfxCoord free = max_main - tr.used;
        if(tr.grow > 0) {
            GfxCoord left = free > 0 ? free : 0;
            uint32_t grow_left = tr.grow;
            for(uint32_t i = tr.first; i < tr.first + tr.count; i++) {
                FlexItem& it = items[i];
                if(!it.grow) continue;
                GfxCoord share = grow_left == it.grow ? left : left * it.grow / (GfxCoord)grow_left;
                it.main = share;
                left -= share;
                grow_left -= it.grow;
            }
            free = 0;
        }
        GfxCoord pos, between;
        place_offsets(main_place, free, tr.count, &pos, &between);
        for(uint32_t i = tr.first; i < tr.first + tr.count; i++) {
            FlexItem& it = items[i];
            GfxCoord outer = it.cross + it.m_cross0 + it.m_cross1;
            GfxCoord cross_ofs = 0;
            if(cross_place == GfxFlexAlignEnd) cross_ofs = tr.cross - outer;
            else if(cross_place == GfxFlexAlignCenter) cross_ofs = (tr.cross - outer) / 2;
            GfxCoord m = base_main + pos + it.m_main0;
            GfxCoord c = base_cross + cross_pos + cross_ofs + it.m_cross0;
            if(row) set_coords(it.obj, m, c, it.main, it.cross);
            else set_coords(it.obj, c, m, it.cross, it.main);
            pos += it.m_main0 + it.main + it.m_main1 + gap_main + between;
        }
        cross_pos += tr.cross + gap_cross + cross_between;
    }
    if(tracks != tracks_local) gfx_mem_free(tracks);
    gfx_mem_free(items);
}

void gfx_layout_obj_tree(GfxObj* obj) {
    GfxArea content;
    content_area(obj, &content);
    bool flex = is_flex(obj);
    if(flex) place_flex(obj, &content);
    for(uint32_t i = 0; i < obj->child_count; i++) {
        GfxObj* c = obj->children[i];
        if(!flex || !in_layout(c)) place_free(obj, c, &content);
    }
    GfxCoord bottom = obj->coords.y1;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        GfxObj* c = obj->children[i];
        gfx_layout_obj_tree(c);
        if(!(c->flags & GfxObjFlagHidden)) {
            GfxCoord b = c->coords.y2 + num(c, GfxStylePropMarginBottom);
            if(b > bottom) bottom = b;
        }
    }
    GfxCoord max = bottom + obj->scroll_y + num(obj, GfxStylePropPadBottom) - obj->coords.y2;
    obj->scroll_max_y = max > 0 ? max : 0;
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c->layout_done_cb != nullptr) {
            c->layout_done_cb(obj);
            break;
        }
    }
}

void gfx_obj_mark_layout_dirty(const GfxObj* obj) {
    if(obj->display != nullptr) obj->display->layout_dirty = true;
}

void gfx_obj_update_layout(const GfxObj* obj) {
    if(obj->display != nullptr) gfx_display_layout(obj->display);
}

// ---------------------------------------------------------------------------------------------------------
// Geometry setters and getters

static GfxStyleValue v_num(int32_t n) {
    GfxStyleValue v;
    v.ptr = nullptr;
    v.num = n;
    return v;
}

void gfx_obj_set_pos(GfxObj* obj, GfxCoord x, GfxCoord y) {
    gfx_obj_set_x(obj, x);
    gfx_obj_set_y(obj, y);
}
void gfx_obj_set_x(GfxObj* obj, GfxCoord x) { gfx_obj_set_local_style_prop(obj, GfxStylePropX, v_num(x), 0); }
void gfx_obj_set_y(GfxObj* obj, GfxCoord y) { gfx_obj_set_local_style_prop(obj, GfxStylePropY, v_num(y), 0); }
void gfx_obj_set_size(GfxObj* obj, GfxCoord w, GfxCoord h) {
    gfx_obj_set_width(obj, w);
    gfx_obj_set_height(obj, h);
}
void gfx_obj_set_width(GfxObj* obj, GfxCoord w) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropWidth, v_num(w), 0);
}
void gfx_obj_set_height(GfxObj* obj, GfxCoord h) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropHeight, v_num(h), 0);
}
void gfx_obj_set_align(GfxObj* obj, GfxAlign align) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropAlign, v_num(align), 0);
}
void gfx_obj_align(GfxObj* obj, GfxAlign align, GfxCoord x, GfxCoord y) {
    gfx_obj_set_align(obj, align);
    gfx_obj_set_pos(obj, x, y);
}
void gfx_obj_center(GfxObj* obj) { gfx_obj_align(obj, GfxAlignCenter, 0, 0); }

void gfx_obj_align_to(GfxObj* obj, const GfxObj* base, GfxAlign align, GfxCoord x_ofs, GfxCoord y_ofs) {
    if(obj->parent == nullptr) return;
    gfx_obj_update_layout(obj);
    GfxCoord x, y;
    align_in(align, &base->coords, gfx_area_w(&obj->coords), gfx_area_h(&obj->coords), &x, &y);
    GfxArea content;
    content_area(obj->parent, &content);
    gfx_obj_set_align(obj, GfxAlignDefault);
    gfx_obj_set_pos(obj, x + x_ofs - content.x1 + obj->parent->scroll_x, y + y_ofs - content.y1 + obj->parent->scroll_y);
}

void gfx_obj_set_flex_flow(GfxObj* obj, GfxFlexFlow flow) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropLayout, v_num(GfxLayoutFlex), 0);
    gfx_obj_set_local_style_prop(obj, GfxStylePropFlexFlow, v_num(flow), 0);
}
void gfx_obj_set_flex_align(GfxObj* obj, GfxFlexAlign main_place, GfxFlexAlign cross_place, GfxFlexAlign track) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropFlexMainPlace, v_num(main_place), 0);
    gfx_obj_set_local_style_prop(obj, GfxStylePropFlexCrossPlace, v_num(cross_place), 0);
    gfx_obj_set_local_style_prop(obj, GfxStylePropFlexTrackPlace, v_num(track), 0);
}
void gfx_obj_set_flex_grow(GfxObj* obj, uint8_t grow) {
    gfx_obj_set_local_style_prop(obj, GfxStylePropFlexGrow, v_num(grow), 0);
}

void gfx_obj_get_coords(const GfxObj* obj, GfxArea* area) { *area = obj->coords; }
GfxCoord gfx_obj_get_x(const GfxObj* obj) {
    return obj->parent != nullptr ? obj->coords.x1 - obj->parent->coords.x1 : obj->coords.x1;
}
GfxCoord gfx_obj_get_y(const GfxObj* obj) {
    return obj->parent != nullptr ? obj->coords.y1 - obj->parent->coords.y1 : obj->coords.y1;
}
GfxCoord gfx_obj_get_width(const GfxObj* obj) { return gfx_area_w(&obj->coords); }
GfxCoord gfx_obj_get_height(const GfxObj* obj) { return gfx_area_h(&obj->coords); }
GfxCoord gfx_obj_get_content_width(const GfxObj* obj) {
    return gfx_area_w(&obj->coords) - num(obj, GfxStylePropPadLeft) - num(obj, GfxStylePropPadRight);
}
GfxCoord gfx_obj_get_content_height(const GfxObj* obj) {
    return gfx_area_h(&obj->coords) - num(obj, GfxStylePropPadTop) - num(obj, GfxStylePropPadBottom);
}

// ---------------------------------------------------------------------------------------------------------
// Scrolling

void gfx_obj_set_scrollbar_mode(GfxObj* obj, GfxScrollbarMode mode) {
    obj->scrollbar_mode = (uint8_t)mode;
    gfx_obj_invalidate(obj);
}
GfxScrollbarMode gfx_obj_get_scrollbar_mode(const GfxObj* obj) { return (GfxScrollbarMode)obj->scrollbar_mode; }
void gfx_obj_set_scroll_snap_y(GfxObj* obj, GfxScrollSnap snap) { obj->scroll_snap_y = (uint8_t)snap; }
GfxScrollSnap gfx_obj_get_scroll_snap_y(const GfxObj* obj) { return (GfxScrollSnap)obj->scroll_snap_y; }
GfxCoord gfx_obj_get_scroll_y(const GfxObj* obj) { return obj->scroll_y; }
GfxCoord gfx_obj_get_scroll_bottom(const GfxObj* obj) {
    gfx_obj_update_layout(obj);
    return obj->scroll_max_y - obj->scroll_y;
}

static void set_scroll_y(GfxObj* obj, GfxCoord y) {
    if(obj->scroll_y == y) return;
    obj->scroll_y = y;
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}

static void scroll_anim_exec(void* var, int32_t v) { set_scroll_y(static_cast<GfxObj*>(var), v); }

static void scroll_anim_done(GfxAnim* a) {
    auto* obj = static_cast<GfxObj*>(a->var);
    obj->scrolling = 0;
    gfx_obj_invalidate(obj);
    gfx_obj_send_event(obj, GfxEventScrollEnd, nullptr);
}

void gfx_scroll_anim_delete(GfxObj* obj) { gfx_anim_delete(obj, scroll_anim_exec); }

void gfx_obj_scroll_to_y(GfxObj* obj, GfxCoord y, bool anim) {
    if(!(obj->flags & GfxObjFlagScrollable)) return;
    gfx_anim_delete(obj, scroll_anim_exec);
    if(y == obj->scroll_y) return;
    if(anim) {
        GfxAnim a;
        gfx_anim_init(&a);
        gfx_anim_set_var(&a, obj);
        gfx_anim_set_exec_cb(&a, scroll_anim_exec);
        gfx_anim_set_values(&a, obj->scroll_y, y);
        gfx_anim_set_duration(&a, kScrollAnimMs);
        gfx_anim_set_path_cb(&a, gfx_anim_path_ease_out);
        gfx_anim_set_completed_cb(&a, scroll_anim_done);
        gfx_obj_send_event(obj, GfxEventScrollBegin, &a);
        if(a.duration > 0) {
            obj->scrolling = 1;
            gfx_anim_start(&a);
            return;
        }
    } else {
        gfx_obj_send_event(obj, GfxEventScrollBegin, nullptr);
    }
    set_scroll_y(obj, y);
    gfx_obj_send_event(obj, GfxEventScrollEnd, nullptr);
}

void gfx_obj_scroll_by(GfxObj* obj, GfxCoord dx, GfxCoord dy, bool anim) {
    (void)dx;
    gfx_obj_scroll_to_y(obj, obj->scroll_y - dy, anim);
}

void gfx_obj_scroll_by_bounded(GfxObj* obj, GfxCoord dx, GfxCoord dy, bool anim) {
    (void)dx;
    gfx_obj_update_layout(obj);
    GfxCoord y = obj->scroll_y - dy;
    if(y > obj->scroll_max_y) y = obj->scroll_max_y;
    if(y < 0) y = 0;
    gfx_obj_scroll_to_y(obj, y, anim);
}

void gfx_obj_scroll_to_view(GfxObj* obj, bool anim) {
    GfxObj* p = obj->parent;
    if(p == nullptr) return;
    gfx_obj_update_layout(obj);
    GfxArea content;
    content_area(p, &content);
    GfxCoord vh = gfx_area_h(&content);
    GfxCoord top = obj->coords.y1 - content.y1 + p->scroll_y;
    GfxCoord h = gfx_area_h(&obj->coords);
    GfxCoord target = p->scroll_y;
    if(p->scroll_snap_y == GfxScrollSnapCenter) {
        target = top + h / 2 - vh / 2;
    } else if(top < p->scroll_y) {
        target = top;
    } else if(top + h > p->scroll_y + vh) {
        target = top + h - vh;
    }
    gfx_obj_scroll_to_y(p, target, anim);
}

void gfx_obj_scroll_to_view_recursive(GfxObj* obj, bool anim) {
    for(GfxObj* o = obj; o->parent != nullptr; o = o->parent) gfx_obj_scroll_to_view(o, anim);
}
