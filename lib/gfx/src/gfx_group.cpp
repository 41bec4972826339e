// Focus groups: ordered objects, one focused, no wrap-around.
#include "gfx_i.h"

// Keeps each group's objects in an ordered array with at most one focused, and moves the Focused
// state and the focused/defocused events as the focus changes. Adding to a group with no focus
// focuses the newcomer. Removal passes the focus to whatever now sits at the removed place, or to
// the last member. Deletion notices skip siblings that are being deleted too, and next/prev
// stepping stops at the ends. obj->group is set and cleared together with the array.
GfxGroup* gfx_group_create(void) { return static_cast<GfxGroup*>(gfx_mem_zalloc(sizeof(GfxGroup))); }

void gfx_group_delete(GfxGroup* g) {
    if(g == nullptr) return;
    gfx_group_remove_all_objs(g);
    gfx_mem_free(g);
}

static void defocus(GfxObj* obj) {
    gfx_obj_remove_state(obj, GfxStateFocused | GfxStateEdited);
    gfx_obj_send_event(obj, GfxEventDefocused, nullptr);
}

// Stores the new focus before defocusing the old object, so the old one's defocused handler
// already sees it. The scroll runs only if the focused handler left the focus on obj.
static void focus(GfxGroup* g, GfxObj* obj) {
    if(g->focused == obj) return;
    GfxObj* old = g->focused;
    g->focused = obj;
    if(old != nullptr) defocus(old);
    if(obj != nullptr) {
        gfx_obj_add_state(obj, GfxStateFocused);
        gfx_obj_send_event(obj, GfxEventFocused, nullptr);
        if(g->focused == obj) gfx_obj_scroll_to_view_recursive(obj, true);
    }
}

// The array is regrown by exactly one slot per add and copied. If that allocation fails, the
// object ends up in no group, having already left its old one.
void gfx_group_add_obj(GfxGroup* g, GfxObj* obj) {
    if(obj->group == g) return;
    if(obj->group != nullptr) gfx_group_remove_obj(obj);
    auto* arr = static_cast<GfxObj**>(gfx_mem_alloc(sizeof(GfxObj*) * (g->count + 1)));
    if(arr == nullptr) return;
    if(g->count) memcpy(arr, g->objs, sizeof(GfxObj*) * g->count);
    arr[g->count++] = obj;
    gfx_mem_free(g->objs);
    g->objs = arr;
    obj->group = g;
    if(g->focused == nullptr) focus(g, obj);
}

// Takes an object out of its group; its place there, or -1 when it was in none.
static int32_t take_out(GfxObj* obj) {
    // Shifts the later pointers down one: removing index 1 of 4 moves 2 pointers.
    GfxGroup* g = obj->group;
    if(g == nullptr) return -1;
    int32_t i = gfx_group_get_index(g, obj);
    if(i < 0) return -1;
    memmove(g->objs + i, g->objs + i + 1, sizeof(GfxObj*) * (g->count - (uint32_t)i - 1));
    g->count--;
    obj->group = nullptr;
    return i;
}

void gfx_group_remove_obj(GfxObj* obj) {
    GfxGroup* g = obj->group;
    int32_t i = take_out(obj);
    if(i < 0) return;
    if(g->focused == obj) {
        g->focused = nullptr;
        if(!obj->deleting) defocus(obj);
        // The successor is the object that slid into the removed slot, or the new last one:
        // removing index 2 of 3 focuses index 1.
        if(g->count > 0) focus(g, g->objs[(uint32_t)i < g->count ? (uint32_t)i : g->count - 1]);
    }
}

void gfx_group_obj_deleted(GfxObj* obj) {
    GfxGroup* g = obj->group;
    int32_t i = take_out(obj);
    if(i < 0) return;
    if(g->focused != obj) return;
    g->focused = nullptr;
    // When a whole parent goes, its other children go too: the focus is not moved among them.
    for(GfxObj* p = obj->parent; p != nullptr; p = p->parent) {
        if(p->deleting) return;
    }
    // Looks forward from the removed slot, then backward, skipping objects that are also being
    // deleted; the deleted object itself gets no defocus.
    GfxObj* next = nullptr;
    for(uint32_t k = (uint32_t)i; k < g->count && next == nullptr; k++) {
        if(!g->objs[k]->deleting) next = g->objs[k];
    }
    for(int32_t k = i - 1; k >= 0 && next == nullptr; k--) {
        if(!g->objs[k]->deleting) next = g->objs[k];
    }
    if(next != nullptr) focus(g, next);
}

// Drops the focus without a defocused event, clearing only the states, and leaves objects being
// deleted untouched.
void gfx_group_remove_all_objs(GfxGroup* g) {
    if(g->focused != nullptr) {
        GfxObj* f = g->focused;
        g->focused = nullptr;
        if(!f->deleting) gfx_obj_remove_state(f, GfxStateFocused | GfxStateEdited);
    }
    for(uint32_t i = 0; i < g->count; i++) g->objs[i]->group = nullptr;
    gfx_mem_free(g->objs);
    g->objs = nullptr;
    g->count = 0;
}

void gfx_group_focus_next(GfxGroup* g) {
    // With nothing focused, i is -1, so the first object gets the focus; at the last object
    // nothing happens.
    int32_t i = g->focused != nullptr ? gfx_group_get_index(g, g->focused) : -1;
    if(i + 1 < (int32_t)g->count) focus(g, g->objs[i + 1]);
}

void gfx_group_focus_prev(GfxGroup* g) {
    // With nothing focused, i is count, so the last object gets the focus: count 3 focuses index
    // 2.
    int32_t i = g->focused != nullptr ? gfx_group_get_index(g, g->focused) : (int32_t)g->count;
    if(i > 0) focus(g, g->objs[i - 1]);
}

void gfx_group_focus_obj(GfxObj* obj) {
    if(obj->group != nullptr) focus(obj->group, obj);
}

GfxObj* gfx_group_get_focused(const GfxGroup* g) { return g->focused; }
uint32_t gfx_group_get_obj_count(const GfxGroup* g) { return g->count; }
GfxObj* gfx_group_get_obj_by_index(const GfxGroup* g, uint32_t index) {
    return index < g->count ? g->objs[index] : nullptr;
}
int32_t gfx_group_get_index(const GfxGroup* g, const GfxObj* obj) {
    for(uint32_t i = 0; i < g->count; i++) {
        if(g->objs[i] == obj) return (int32_t)i;
    }
    return -1;
}
