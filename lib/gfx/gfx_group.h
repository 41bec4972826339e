// Focus groups of the graphics toolkit: an ordered list of objects of which one has the focus.
#pragma once

#include "gfx_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

GfxGroup* gfx_group_create(void);
void gfx_group_delete(GfxGroup* group);
// The first object added gets the focus. An object is in at most one group.
void gfx_group_add_obj(GfxGroup* group, GfxObj* obj);
void gfx_group_remove_obj(GfxObj* obj);
void gfx_group_remove_all_objs(GfxGroup* group);
// Moves the focus; at either end it stays (no wrap-around). Focusing scrolls the object into view.
void gfx_group_focus_next(GfxGroup* group);
void gfx_group_focus_prev(GfxGroup* group);
void gfx_group_focus_obj(GfxObj* obj);
GfxObj* gfx_group_get_focused(const GfxGroup* group);
uint32_t gfx_group_get_obj_count(const GfxGroup* group);
GfxObj* gfx_group_get_obj_by_index(const GfxGroup* group, uint32_t index);
int32_t gfx_group_get_index(const GfxGroup* group, const GfxObj* obj);

#ifdef __cplusplus
}
#endif
