// Widget: input feeding down the object tree, with scrolling as the default.
#include "widget.h"

#include "tavi/core/core.h"

namespace {

// Every widget starts with the scroll bar off, which also keeps widget_input from scrolling until
// a caller picks another mode.
void widget_constructor(const GfxObjClass*, GfxObj* obj) {
    gfx_obj_set_scrollbar_mode(obj, GfxScrollbarModeOff);
}

} // namespace

extern "C" {

// The instance size is sizeof(Widget), so each object has room for input_feed_callback after the
// embedded GfxObj.
const GfxObjClass widget_lvgl_class = {
    &gfx_obj_class,
    "widget",
    widget_constructor,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    GFX_PCT(100),
    GFX_PCT(100),
    sizeof(Widget),
};

Widget* widget_create(GfxObj* parent) {
    // The cast holds because GfxObj is the first member of Widget.
    return reinterpret_cast<Widget*>(gfx_obj_class_create_obj(&widget_lvgl_class, parent));
}

bool widget_is_widget(const GfxObj* obj) {
    return obj && gfx_obj_has_class(obj, &widget_lvgl_class);
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    tavi_check(widget);
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    tavi_check(widget && event);
    GfxObj* obj = &widget->obj;
    // A hidden widget refuses the event before its callback or its children see it.
    if(gfx_obj_has_flag(obj, GfxObjFlagHidden)) return false;
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;

    bool consumed = false;
    uint32_t count = gfx_obj_get_child_count(obj);
    // Every widget child is offered the event, even after an earlier one consumed it; children
    // that are not widgets, and anything below them, are skipped.
    for(uint32_t i = 0; i < count; i++) {
        GfxObj* child = gfx_obj_get_child(obj, (int32_t)i);
        if(widget_is_widget(child)) consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
    }
    if(consumed) return true;

    if(gfx_obj_get_scrollbar_mode(obj) == GfxScrollbarModeOff) return false;
    if(event->type != InputTypeShort) return false;
    // A step is an eighth of the display height, 10 on an 80-row display; Up scrolls by minus the
    // step, which the tests see as scroll_y growing by 10.
    GfxCoord step = gfx_display_get_height(gfx_obj_get_display(obj)) / 8;
    if(event->key == InputKeyUp) {
        gfx_obj_scroll_by_bounded(obj, 0, -step, false);
        return true;
    }
    if(event->key == InputKeyDown) {
        gfx_obj_scroll_by_bounded(obj, 0, step, false);
        return true;
    }
    return false;
}

} // extern "C"
