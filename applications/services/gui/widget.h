// Widget: the base class of every view module, an object that takes input.
#pragma once

#include <stdbool.h>

#include "gfx/gfx.h"
#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    GfxObj obj;
    WidgetInputFeedCallback input_feed_callback;
};

// Class "widget", derived from the plain object; 100 % x 100 % of the parent,
// scroll bar off.
extern const GfxObjClass widget_lvgl_class;

Widget* widget_create(GfxObj* parent);
bool widget_is_widget(const GfxObj* obj);
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);
// Offers an event to the widget and its widget children (see the GUI service).
bool widget_input(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}

// The class of a view module: a widget sized to its content, with its own constructor and destructor.
constexpr GfxObjClass widget_module_class(
    const char* name,
    void (*constructor)(const GfxObjClass* class_p, GfxObj* obj),
    void (*destructor)(const GfxObjClass* class_p, GfxObj* obj),
    uint32_t instance_size) {
    return {&widget_lvgl_class, name, constructor, destructor, nullptr, nullptr, nullptr, nullptr, GFX_SIZE_CONTENT,
            GFX_SIZE_CONTENT, instance_size};
}
#endif
