// The GUI service: both displays, four layers on each, input routing from the
// front-most layer, and the toolkit lock.
#pragma once

#include <stdint.h>
#include <stdbool.h>

#include "gfx/gfx.h"
#include "input.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
#define GUI_FRONT_FRAME_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
#define GUI_STATUS_BAR_WIDTH 12

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;

// Runs on the GUI thread with the toolkit lock held; returns true when it consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

int32_t gui_srv(void* context);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);
GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);
uint32_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id);
GfxDisplay* gui_get_display(Gui* gui, GuiDisplayId display_id);
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event);
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event);

#ifdef __cplusplus
}
#endif
