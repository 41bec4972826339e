// The object tree: creation and deletion through classes, flags, states, events and invalidation.
#include "gfx_i.h"

// gfx_obj_create builds plain objects from this class.
const GfxObjClass gfx_obj_class = {
    nullptr, "obj", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100, 100, sizeof(GfxObj),
};

// Grows the child array by exactly one slot per insertion and copies the old pointers, so adding n
// children costs n allocations. New children go at the end and take the last index. If allocation
// fails it returns false and leaves the old array and count untouched.
static bool children_insert(GfxObj* parent, GfxObj* child) {
    auto* arr = static_cast<GfxObj**>(gfx_mem_alloc(sizeof(GfxObj*) * (parent->child_count + 1)));
    if(arr == nullptr) return false;
    if(parent->child_count) memcpy(arr, parent->children, sizeof(GfxObj*) * parent->child_count);
    arr[parent->child_count] = child;
    gfx_mem_free(parent->children);
    parent->children = arr;
    parent->child_count++;
    return true;
}

// Removes the first matching pointer and closes the gap, so sibling order is kept. The array is
// freed when the last child leaves, so an empty parent holds nullptr. A child that is not in the
// list is a no-op.
static void children_remove(GfxObj* parent, GfxObj* child) {
    for(uint32_t i = 0; i < parent->child_count; i++) {
        if(parent->children[i] == child) {
            memmove(parent->children + i, parent->children + i + 1,
                    sizeof(GfxObj*) * (parent->child_count - i - 1));
            parent->child_count--;
            if(parent->child_count == 0) {
                gfx_mem_free(parent->children);
                parent->children = nullptr;
            }
            return;
        }
    }
}

// Recurses to the root class before calling a class's own constructor, so base constructors run
// first. Destructors in delete_recursive run the other way, from the object's own class up to the
// root.
static void construct(const GfxObjClass* c, GfxObj* obj) {
    if(c == nullptr) return;
    construct(c->base_class, obj);
    if(c->constructor_cb != nullptr) c->constructor_cb(c, obj);
}

GfxObj* gfx_obj_class_create_obj(const GfxObjClass* class_p, GfxObj* parent) {
    // Never allocate less than a plain GfxObj, even if a class reports a smaller instance size.
    // The memory is zeroed, so every field not set below starts at 0 or nullptr.
    uint32_t size = class_p->instance_size < sizeof(GfxObj) ? sizeof(GfxObj) : class_p->instance_size;
    auto* obj = static_cast<GfxObj*>(gfx_mem_zalloc(size));
    if(obj == nullptr) return nullptr;
    obj->class_p = class_p;
    obj->parent = parent;
    obj->scrollbar_mode = GfxScrollbarModeAuto;
    obj->flags = GfxObjFlagScrollable;
    if(parent != nullptr) {
        obj->display = parent->display;
        // If insertion fails, the object is freed before any constructor has run, so no destructor
        // is owed.
        if(!children_insert(parent, obj)) {
            gfx_mem_free(obj);
            return nullptr;
        }
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        // Setting x2 one less than x1 gives zero width and height until layout sizes the object.
        // For example, a parent at x1 = 10 puts the child at x1 = 10, x2 = 9, which is a width of
        // 9 - 10 + 1 = 0.
        obj->coords.x2 = parent->coords.x1 - 1;
        obj->coords.y2 = parent->coords.y1 - 1;
    } else {
        // Roots take the context's default display and sit at 0,0 with the same empty size.
        obj->display = gfx_ctx.default_display;
        obj->coords.x2 = -1;
        obj->coords.y2 = -1;
    }
    construct(class_p, obj);
    // The theme is applied after all constructors have run, so it styles a fully constructed
    // object.
    GfxTheme* th = gfx_theme_get_from_obj(obj);
    if(th != nullptr && th->apply_cb != nullptr) th->apply_cb(th, obj);
    gfx_obj_mark_layout_dirty(obj);
    if(parent != nullptr) {
        GfxEvent e = {GfxEventChildCreated, obj, parent, nullptr, obj, nullptr};
        // Sent to the parent with the new child as the target.
        for(const GfxObjClass* c = parent->class_p; c != nullptr; c = c->base_class) {
            if(c->event_cb != nullptr) c->event_cb(c, &e);
        }
        for(uint16_t i = 0; i < parent->event_count; i++) {
            // Each descriptor is copied before its callback runs, so the call uses that copy even
            // if the callback changes the parent's event array.
            GfxObjEventDsc d = parent->events[i];
            if(d.filter == GfxEventAll || d.filter == GfxEventChildCreated) {
                e.user_data = d.user_data;
                d.cb(&e);
            }
        }
    }
    return obj;
}

GfxObj* gfx_obj_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_obj_class, parent); }

static void delete_recursive(GfxObj* obj) {
    // Setting the flag first makes gfx_obj_delete, invalidation and style-change reports on this
    // object return early while it is torn down, including calls made from its own Delete
    // handlers.
    obj->deleting = 1;
    gfx_obj_send_event(obj, GfxEventDelete, nullptr);
    // Children are deleted last to first. Each child's own children_remove call shrinks this
    // count, which is what ends the loop.
    while(obj->child_count) {
        GfxObj* child = obj->children[obj->child_count - 1];
        delete_recursive(child);
    }
    gfx_anim_delete(obj, nullptr);
    gfx_scroll_anim_delete(obj);
    gfx_group_obj_deleted(obj);
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c->destructor_cb != nullptr) c->destructor_cb(c, obj);
    }
    // Detaching from the parent happens after the destructors, so they still see the object in its
    // parent's child list.
    if(obj->parent != nullptr) children_remove(obj->parent, obj);
    // The object owns only its local styles, which are reset and freed here. Shared styles added
    // with gfx_obj_add_style are left to their owner.
    for(uint16_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local) {
            GfxStyle* s = const_cast<GfxStyle*>(obj->styles[i].style);
            gfx_style_reset(s);
            gfx_mem_free(s);
        }
    }
    gfx_mem_free(obj->styles);
    gfx_mem_free(obj->events);
    gfx_mem_free(obj);
}

void gfx_obj_delete(GfxObj* obj) {
    if(obj == nullptr || obj->deleting) return;
    // Invalidate while the object is still intact, because once deleting is set, invalidation of
    // it returns early. The parent is read now because delete_recursive frees obj.
    gfx_obj_invalidate(obj);
    GfxObj* parent = obj->parent;
    delete_recursive(obj);
    if(parent != nullptr) gfx_obj_mark_layout_dirty(parent);
}

void gfx_obj_clean(GfxObj* obj) {
    // Deletes every child but keeps obj itself, along with its styles, callbacks and flags.
    gfx_obj_invalidate(obj);
    while(obj->child_count) delete_recursive(obj->children[obj->child_count - 1]);
    gfx_obj_mark_layout_dirty(obj);
}

GfxObj* gfx_obj_get_parent(const GfxObj* obj) { return obj->parent; }
uint32_t gfx_obj_get_child_count(const GfxObj* obj) { return obj->child_count; }

GfxObj* gfx_obj_get_child(const GfxObj* obj, int32_t index) {
    // Negative indexes count from the end. With 3 children, -1 maps to 2, while -4 maps to -1 and
    // returns nullptr.
    if(index < 0) index += (int32_t)obj->child_count;
    if(index < 0 || (uint32_t)index >= obj->child_count) return nullptr;
    return obj->children[index];
}

int32_t gfx_obj_get_index(const GfxObj* obj) {
    // Roots have no index. The function also returns -1 if the parent's list lacks the object.
    if(obj->parent == nullptr) return -1;
    for(uint32_t i = 0; i < obj->parent->child_count; i++) {
        if(obj->parent->children[i] == obj) return (int32_t)i;
    }
    return -1;
}

GfxObj* gfx_obj_get_screen(const GfxObj* obj) {
    while(obj->parent != nullptr) obj = obj->parent;
    return const_cast<GfxObj*>(obj);
}

GfxDisplay* gfx_obj_get_display(const GfxObj* obj) { return obj->display; }

// This matches the exact class only; gfx_obj_has_class also accepts any base class in the chain.
bool gfx_obj_check_type(const GfxObj* obj, const GfxObjClass* class_p) {
    return obj != nullptr && obj->class_p == class_p;
}

bool gfx_obj_has_class(const GfxObj* obj, const GfxObjClass* class_p) {
    if(obj == nullptr) return false;
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c == class_p) return true;
    }
    return false;
}

const GfxObjClass* gfx_obj_get_class(const GfxObj* obj) { return obj->class_p; }

void gfx_obj_add_flag(GfxObj* obj, uint32_t flags) {
    // The area is invalidated before Hidden is set, since gfx_obj_invalidate skips hidden objects.
    // Hiding an object that is already hidden redraws nothing.
    bool was_hidden = obj->flags & GfxObjFlagHidden;
    if(flags & GfxObjFlagHidden && !was_hidden) gfx_obj_invalidate(obj);
    obj->flags |= flags;
    if(flags & (GfxObjFlagHidden | GfxObjFlagIgnoreLayout)) gfx_obj_mark_layout_dirty(obj);
}

void gfx_obj_remove_flag(GfxObj* obj, uint32_t flags) {
    // Here the flag is cleared before invalidating, for the same reason, so the newly shown area
    // gets redrawn.
    bool was_hidden = obj->flags & GfxObjFlagHidden;
    obj->flags &= ~flags;
    if(flags & GfxObjFlagHidden && was_hidden) gfx_obj_invalidate(obj);
    if(flags & (GfxObjFlagHidden | GfxObjFlagIgnoreLayout)) gfx_obj_mark_layout_dirty(obj);
}

// True only if every bit in flags is set; with flags == 0 the result is always true.
bool gfx_obj_has_flag(const GfxObj* obj, uint32_t flags) { return (obj->flags & flags) == flags; }

void gfx_obj_add_state(GfxObj* obj, uint16_t state) {
    // Returns early, with no redraw or relayout, when every requested bit is already set.
    if((obj->state | state) == obj->state) return;
    obj->state |= state;
    gfx_obj_report_style_change(obj);
}

void gfx_obj_remove_state(GfxObj* obj, uint16_t state) {
    if((obj->state & ~state) == obj->state) return;
    obj->state &= ~state;
    gfx_obj_report_style_change(obj);
}

bool gfx_obj_has_state(const GfxObj* obj, uint16_t state) { return (obj->state & state) == state; }
uint16_t gfx_obj_get_state(const GfxObj* obj) { return obj->state; }

void gfx_obj_add_event_cb(GfxObj* obj, GfxEventCallback cb, GfxEventCode filter, void* user_data) {
    // Adds one slot per registration. If allocation fails, the callback is silently not added.
    // Duplicate registrations are allowed and each one fires.
    auto* arr = static_cast<GfxObjEventDsc*>(gfx_mem_alloc(sizeof(GfxObjEventDsc) * (obj->event_count + 1)));
    if(arr == nullptr) return;
    if(obj->event_count) memcpy(arr, obj->events, sizeof(GfxObjEventDsc) * obj->event_count);
    arr[obj->event_count] = {cb, filter, user_data};
    gfx_mem_free(obj->events);
    obj->events = arr;
    obj->event_count++;
}

// Removes only the first registration of cb, whatever its filter or user data.
bool gfx_obj_remove_event_cb(GfxObj* obj, GfxEventCallback cb) {
    for(uint16_t i = 0; i < obj->event_count; i++) {
        if(obj->events[i].cb == cb) {
            memmove(obj->events + i, obj->events + i + 1, sizeof(GfxObjEventDsc) * (obj->event_count - i - 1));
            obj->event_count--;
            return true;
        }
    }
    return false;
}

void gfx_obj_send_event(GfxObj* obj, GfxEventCode code, void* param) {
    GfxEvent e = {code, obj, obj, obj->display, param, nullptr};
    // Class handlers run first, from the object's own class up to the root. The object's callbacks
    // then run in registration order.
    for(const GfxObjClass* c = obj->class_p; c != nullptr; c = c->base_class) {
        if(c->event_cb != nullptr) c->event_cb(c, &e);
    }
    // A callback may remove callbacks: walk by index and re-check the bound.
    for(uint16_t i = 0; i < obj->event_count; i++) {
        GfxObjEventDsc d = obj->events[i];
        if(d.filter == GfxEventAll || d.filter == code) {
            e.user_data = d.user_data;
            d.cb(&e);
        }
    }
}

void gfx_obj_set_user_data(GfxObj* obj, void* user_data) { obj->user_data = user_data; }
void* gfx_obj_get_user_data(const GfxObj* obj) { return obj->user_data; }

// ---------------------------------------------------------------------------------------------------------
// Invalidation

static bool visible_area(const GfxObj* obj, GfxArea* area) {
    // Clips the area in place against the coordinates of obj and each ancestor. Any hidden link,
    // or an empty intersection, means nothing is visible.
    for(const GfxObj* p = obj; p != nullptr; p = p->parent) {
        if(p->flags & GfxObjFlagHidden) return false;
        if(!gfx_area_intersect(area, area, &p->coords)) return false;
    }
    return true;
}

void gfx_obj_invalidate_area(const GfxObj* obj, const GfxArea* area) {
    GfxDisplay* d = obj->display;
    if(d == nullptr || obj->deleting) return;
    GfxArea a = *area;
    // If the object's root is not the display's screen or one of its layers, the object is not on
    // display and nothing is queued.
    GfxObj* root = gfx_obj_get_screen(obj);
    if(root != d->screen && root != d->layer_top && root != d->layer_sys && root != d->layer_bottom) return;
    // Clipping starts at the parent, so the area is limited by the ancestors but not by the
    // object's own coordinates.
    if(!visible_area(obj->parent != nullptr ? obj->parent : obj, &a)) return;
    GfxArea disp_area = {0, 0, d->w - 1, d->h - 1};
    if(!gfx_area_intersect(&a, &a, &disp_area)) return;
    // An area already contained in a queued one is dropped. The intersection equals the new area
    // only when the queued area fully covers it.
    for(uint8_t i = 0; i < d->inv_count; i++) {
        GfxArea tmp;
        if(gfx_area_intersect(&tmp, &d->inv[i], &a) && gfx_area_eq(&tmp, &a)) return;  // already covered
    }
    // When the queue is full, it collapses to a single entry covering the whole display.
    if(d->inv_count == GFX_INV_MAX) {
        d->inv[0] = disp_area;
        d->inv_count = 1;
        return;
    }
    d->inv[d->inv_count++] = a;
}

void gfx_obj_invalidate(const GfxObj* obj) {
    if(obj->flags & GfxObjFlagHidden) return;
    gfx_obj_invalidate_area(obj, &obj->coords);
}
