// Objects of the graphics toolkit: the tree, classes, flags, states, events, geometry, local styles and scrolling.
#pragma once

#include "gfx_style.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxObj GfxObj;
typedef struct GfxObjClass GfxObjClass;
typedef struct GfxDisplay GfxDisplay;
typedef struct GfxGroup GfxGroup;
typedef struct GfxDrawCtx GfxDrawCtx;

typedef enum {
    GfxEventAll = 0,
    GfxEventDelete,          // the object is being deleted (children first)
    GfxEventSizeChanged,     // param: const GfxArea* with the old coordinates
    GfxEventChildCreated,    // sent to the parent; target is the new child
    GfxEventFocused,
    GfxEventDefocused,
    GfxEventScrollBegin,     // param: GfxAnim* of the scroll animation (change its duration), or NULL
    GfxEventScrollEnd,
    GfxEventAnimCompleted,   // free for classes to report that their animation finished
    GfxEventRefreshReady,    // display event: a frame was flushed
    GfxEventCustom = 100,    // first code free for classes
} GfxEventCode;

typedef struct {
    GfxEventCode code;
    GfxObj* target;          // the object the event is about
    GfxObj* current_target;  // the object whose callback runs
    GfxDisplay* display;     // for display events
    void* param;
    void* user_data;
} GfxEvent;

typedef void (*GfxEventCallback)(GfxEvent* event);

// Object flags.
typedef enum {
    GfxObjFlagHidden = 1u << 0,
    GfxObjFlagIgnoreLayout = 1u << 1,  // skipped by the parent's layout and content size
    GfxObjFlagScrollable = 1u << 2,    // set by default on plain objects; without it, scrolling does nothing
} GfxObjFlag;

// An object class: constructors run from the base to the derived class, destructors the other way.
// The event callbacks of all classes in the chain see every event (derived first), before the object's own.
struct GfxObjClass {
    const GfxObjClass* base_class;
    const char* name;
    void (*constructor_cb)(const GfxObjClass* class_p, GfxObj* obj);
    void (*destructor_cb)(const GfxObjClass* class_p, GfxObj* obj);
    void (*event_cb)(const GfxObjClass* class_p, GfxEvent* event);
    // Draws the class's content between the background and the children (nearest class that has it).
    void (*draw_cb)(GfxObj* obj, GfxDrawCtx* ctx);
    // Size of the class's own content (text, picture) for content sizing; width is known when >= 0.
    void (*content_size_cb)(GfxObj* obj, GfxCoord* width, GfxCoord* height);
    // Runs after a layout pass placed the object.
    void (*layout_done_cb)(GfxObj* obj);
    GfxCoord width_def;   // 0: as the base class
    GfxCoord height_def;
    uint32_t instance_size;  // >= sizeof(GfxObj); the instance starts with GfxObj
};

typedef struct {
    const GfxStyle* style;
    GfxSelector selector;
    bool local;
} GfxObjStyle;

typedef struct {
    GfxEventCallback cb;
    GfxEventCode filter;
    void* user_data;
} GfxObjEventDsc;

// The object record. Classes embed it as their first member; its fields are private to the toolkit.
struct GfxObj {
    const GfxObjClass* class_p;
    GfxObj* parent;
    GfxDisplay* display;
    GfxObj** children;
    uint32_t child_count;
    GfxObjStyle* styles;
    uint16_t style_count;
    uint16_t event_count;
    GfxObjEventDsc* events;
    GfxArea coords;
    GfxCoord scroll_x;
    GfxCoord scroll_y;
    GfxCoord scroll_max_y;
    uint32_t flags;
    uint16_t state;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_y;
    uint8_t scrolling;
    uint8_t deleting;
    GfxGroup* group;
    void* user_data;
};

extern const GfxObjClass gfx_obj_class;

// Tree.
GfxObj* gfx_obj_create(GfxObj* parent);
GfxObj* gfx_obj_class_create_obj(const GfxObjClass* class_p, GfxObj* parent);
void gfx_obj_delete(GfxObj* obj);
void gfx_obj_clean(GfxObj* obj);  // delete all children
GfxObj* gfx_obj_get_parent(const GfxObj* obj);
uint32_t gfx_obj_get_child_count(const GfxObj* obj);
GfxObj* gfx_obj_get_child(const GfxObj* obj, int32_t index);  // negative: from the end
int32_t gfx_obj_get_index(const GfxObj* obj);
GfxObj* gfx_obj_get_screen(const GfxObj* obj);
GfxDisplay* gfx_obj_get_display(const GfxObj* obj);

// Classes.
bool gfx_obj_check_type(const GfxObj* obj, const GfxObjClass* class_p);   // exactly this class
bool gfx_obj_has_class(const GfxObj* obj, const GfxObjClass* class_p);    // this class or derived from it
const GfxObjClass* gfx_obj_get_class(const GfxObj* obj);

// Flags and states.
void gfx_obj_add_flag(GfxObj* obj, uint32_t flags);
void gfx_obj_remove_flag(GfxObj* obj, uint32_t flags);
bool gfx_obj_has_flag(const GfxObj* obj, uint32_t flags);
void gfx_obj_add_state(GfxObj* obj, uint16_t state);
void gfx_obj_remove_state(GfxObj* obj, uint16_t state);
bool gfx_obj_has_state(const GfxObj* obj, uint16_t state);
uint16_t gfx_obj_get_state(const GfxObj* obj);

// Events.
void gfx_obj_add_event_cb(GfxObj* obj, GfxEventCallback cb, GfxEventCode filter, void* user_data);
bool gfx_obj_remove_event_cb(GfxObj* obj, GfxEventCallback cb);
void gfx_obj_send_event(GfxObj* obj, GfxEventCode code, void* param);

// Styles.
void gfx_obj_add_style(GfxObj* obj, const GfxStyle* style, GfxSelector selector);
void gfx_obj_remove_style(GfxObj* obj, const GfxStyle* style, GfxSelector selector);  // NULL style: all
void gfx_obj_remove_style_all(GfxObj* obj);
void gfx_obj_set_local_style_prop(GfxObj* obj, GfxStyleProp prop, GfxStyleValue value, GfxSelector selector);
GfxStyleValue gfx_obj_get_style_prop(const GfxObj* obj, GfxPart part, GfxStyleProp prop);
// Tells the toolkit that a style the object uses has changed (NULL obj: every object).
void gfx_obj_report_style_change(GfxObj* obj);

#define GFX_OBJ_STYLE_FUNCS(name, id, type)                                      \
    void gfx_obj_set_style_##name(GfxObj* obj, type value, GfxSelector selector); \
    type gfx_obj_get_style_##name(const GfxObj* obj, GfxPart part);
GFX_STYLE_PROPS(GFX_OBJ_STYLE_FUNCS)
#undef GFX_OBJ_STYLE_FUNCS
void gfx_obj_set_style_pad_all(GfxObj* obj, GfxCoord pad, GfxSelector selector);
void gfx_obj_set_style_margin_all(GfxObj* obj, GfxCoord margin, GfxSelector selector);

// Geometry (local styles).
void gfx_obj_set_pos(GfxObj* obj, GfxCoord x, GfxCoord y);
void gfx_obj_set_x(GfxObj* obj, GfxCoord x);
void gfx_obj_set_y(GfxObj* obj, GfxCoord y);
void gfx_obj_set_size(GfxObj* obj, GfxCoord width, GfxCoord height);
void gfx_obj_set_width(GfxObj* obj, GfxCoord width);
void gfx_obj_set_height(GfxObj* obj, GfxCoord height);
void gfx_obj_set_align(GfxObj* obj, GfxAlign align);
void gfx_obj_align(GfxObj* obj, GfxAlign align, GfxCoord x_ofs, GfxCoord y_ofs);
void gfx_obj_center(GfxObj* obj);
// Places obj once next to or inside base (a sibling or the parent), including the outside codes.
void gfx_obj_align_to(GfxObj* obj, const GfxObj* base, GfxAlign align, GfxCoord x_ofs, GfxCoord y_ofs);
void gfx_obj_set_flex_flow(GfxObj* obj, GfxFlexFlow flow);  // also switches the flex layout on
void gfx_obj_set_flex_align(GfxObj* obj, GfxFlexAlign main_place, GfxFlexAlign cross_place, GfxFlexAlign track_place);
void gfx_obj_set_flex_grow(GfxObj* obj, uint8_t grow);

// Brings every pending layout of the object's display up to date. The getters below report the last layout;
// the display's refresh lays out by itself, so callers that read sizes right after a change call this first.
void gfx_obj_update_layout(const GfxObj* obj);
void gfx_obj_get_coords(const GfxObj* obj, GfxArea* area);
GfxCoord gfx_obj_get_x(const GfxObj* obj);  // relative to the parent
GfxCoord gfx_obj_get_y(const GfxObj* obj);
GfxCoord gfx_obj_get_width(const GfxObj* obj);
GfxCoord gfx_obj_get_height(const GfxObj* obj);
GfxCoord gfx_obj_get_content_width(const GfxObj* obj);
GfxCoord gfx_obj_get_content_height(const GfxObj* obj);

// Redrawing.
void gfx_obj_invalidate(const GfxObj* obj);
void gfx_obj_invalidate_area(const GfxObj* obj, const GfxArea* area);  // area in display coordinates

// Scrolling. A positive dy moves the content down (towards its start). Objects without GfxObjFlagScrollable
// (the display's layers, labels, images, bars, QR codes) never scroll, and bringing an object into view
// leaves them alone.
void gfx_obj_set_scrollbar_mode(GfxObj* obj, GfxScrollbarMode mode);
GfxScrollbarMode gfx_obj_get_scrollbar_mode(const GfxObj* obj);
void gfx_obj_set_scroll_snap_y(GfxObj* obj, GfxScrollSnap snap);
GfxScrollSnap gfx_obj_get_scroll_snap_y(const GfxObj* obj);
GfxCoord gfx_obj_get_scroll_y(const GfxObj* obj);
GfxCoord gfx_obj_get_scroll_bottom(const GfxObj* obj);
void gfx_obj_scroll_by(GfxObj* obj, GfxCoord dx, GfxCoord dy, bool anim);
void gfx_obj_scroll_by_bounded(GfxObj* obj, GfxCoord dx, GfxCoord dy, bool anim);
void gfx_obj_scroll_to_y(GfxObj* obj, GfxCoord y, bool anim);
void gfx_obj_scroll_to_view(GfxObj* obj, bool anim);
void gfx_obj_scroll_to_view_recursive(GfxObj* obj, bool anim);

// User data.
void gfx_obj_set_user_data(GfxObj* obj, void* user_data);
void* gfx_obj_get_user_data(const GfxObj* obj);

#ifdef __cplusplus
}
#endif
