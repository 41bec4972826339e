// The GUI service: runs the toolkit on its own thread, owns the two displays
// and their frame buffers, and routes input from the front-most layer.
#include "gui.h"

#include "back_display.h"
#include "front_display.h"
#include "lvgl_addons/fs/gfx_fs_storage.h"
#include "lvgl_addons/osal/gfx_tavi.h"
#include "lvgl_addons/themes/lv_theme.h"
#include "tavi/core/core.h"

#define TAG "Gui"

namespace {

// Every 8 ms the event loop runs the toolkit's timers, and so its redraws and flushes, on the GUI
// thread.
constexpr uint32_t kTickMs = 8;
// At most 16 input events wait for the GUI thread; a publisher blocks once the queue is full.
constexpr uint32_t kInputQueueSize = 16;

// A user input callback of one layer, kept in a singly linked list with the newest first.
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
    bool removed; // taken off while the layer's callbacks ran; freed when they are done
};

// Per display: the toolkit display, one full-frame draw buffer of buffer_size bytes, and the
// opened service record the flushes go to.
struct GuiDisplay {
    GfxDisplay* display;
    uint8_t* draw_buffer;
    uint32_t buffer_size;
    void* driver;
};

} // namespace

struct GuiLayer {
    GuiInputItem* input_list;
    // A counter rather than a flag, so nested feeds of the same layer sweep out removed items only
    // when the outermost one ends.
    uint32_t dispatching; // callbacks of this layer are running: removals only mark their items
    GfxObj* root_objs[GuiDisplayIdMax];
};

struct Gui {
    void* power;
    TaviEventLoop* event_loop;
    TaviMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

namespace {

// The whole frame buffer goes to the front service, which copies it before returning, so the flush
// can be reported done at once. The area is not used.
void flush_front(GfxDisplay* display, const GfxArea*, uint8_t* buffer) {
    auto* gui = static_cast<Gui*>(gfx_display_get_user_data(display));
    tavi_check(buffer == gui->displays[GuiDisplayIdFront].draw_buffer);
    front_display_draw(static_cast<FrontDisplay*>(gui->displays[GuiDisplayIdFront].driver), buffer);
    gfx_display_flush_ready(display);
}

void flush_back(GfxDisplay* display, const GfxArea*, uint8_t* buffer) {
    auto* gui = static_cast<Gui*>(gfx_display_get_user_data(display));
    tavi_check(buffer == gui->displays[GuiDisplayIdBack].draw_buffer);
    back_display_draw(static_cast<BackDisplaySrv*>(gui->displays[GuiDisplayIdBack].driver), buffer);
    gfx_display_flush_ready(display);
}

void tick_callback(void* context) {
    (void)context;
    gfx_timer_handler();
}

// Layers are tried in id order: System, Top, Main, Bottom. In each layer the widgets see the event
// first, and the user callbacks see it only if no widget consumed it. The first layer that
// consumes it stops the walk.
void dispatch(Gui* gui, const InputEvent* event) {
    for(uint32_t id = 0; id < GuiLayerIdMax; id++) {
        GuiLayer* layer = &gui->layers[id];
        bool consumed = gui_layer_feed_input(layer, event);
        if(!consumed) consumed = gui_layer_feed_user_input(layer, event);
        if(consumed) return;
    }
}

// Runs on the GUI thread. It drains every queued event with a zero timeout under the toolkit lock,
// so widgets and callbacks run with the lock held.
void input_queue_callback(void* object, void* context) {
    auto* gui = static_cast<Gui*>(context);
    tavi_check(object == gui->input_queue);
    gui_lock(gui);
    InputEvent event;
    while(tavi_message_queue_get(gui->input_queue, &event, 0) == TaviStatusOk) dispatch(gui, &event);
    gui_unlock(gui);
}

// Runs on the publisher's side. The event is copied into the queue and dispatched later on the GUI
// thread, and the call blocks while 16 events are already waiting.
void input_events_callback(const void* message, void* context) {
    auto* gui = static_cast<Gui*>(context);
    tavi_check(tavi_message_queue_put(gui->input_queue, message, TaviWaitForever) == TaviStatusOk);
}

void setup_display(Gui* gui, GuiDisplayId id, GfxCoord width, GfxCoord height, GfxColorFormat format,
    uint32_t bytes_per_pixel, const char* record, GfxDisplayFlushCallback flush) {
    GuiDisplay& display = gui->displays[id];
    // Full frame: the front display takes 72 x 16 x 3 = 3456 bytes in RGB888, and the back display
    // takes width x height x 1 byte in L8.
    display.buffer_size = (uint32_t)(width * height) * bytes_per_pixel;
    display.draw_buffer = static_cast<uint8_t*>(tavi_malloc(display.buffer_size));
    display.display = gfx_display_create(width, height);
    display.driver = tavi_record_open(record);
    gfx_display_set_user_data(display.display, gui);
    gfx_display_set_flush_cb(display.display, flush);
    gfx_display_set_color_format(display.display, format);
    gfx_display_set_buffer(display.display, display.draw_buffer, display.buffer_size);
}

// Maps each GUI layer to the toolkit's system, top and bottom layers or to the active screen.
GfxObj* layer_root(Gui* gui, GuiLayerId layer, GuiDisplayId id) {
    GfxDisplay* display = gui->displays[id].display;
    GfxObj* root = nullptr;
    switch(layer) {
    case GuiLayerIdSystem:
        root = gfx_display_get_layer_sys(display);
        break;
    case GuiLayerIdTop:
        root = gfx_display_get_layer_top(display);
        break;
    case GuiLayerIdBottom:
        root = gfx_display_get_layer_bottom(display);
        break;
    case GuiLayerIdMain:
        root = gfx_display_get_screen_active(display);
        // Only the back display's main layer gets a child container. Its width is the display
        // width less 12 columns, and its full height is kept.
        if(id == GuiDisplayIdBack) {
            // The right-most columns stay free for the status bar on the system layer. The container keeps the
            // styles the theme gives it at creation: labels under it take their text colour and font from them.
            GfxObj* screen = root;
            root = gfx_obj_create(screen);
            gfx_obj_set_pos(root, 0, 0);
            gfx_obj_set_size(
                root, gfx_display_get_width(display) - GUI_STATUS_BAR_WIDTH, gfx_display_get_height(display));
        }
        break;
    default:
        tavi_crash("Fatal Error");
    }
    // Roots never scroll, so children placed outside them are clipped rather than moved.
    gfx_obj_set_scrollbar_mode(root, GfxScrollbarModeOff);
    gfx_obj_remove_flag(root, GfxObjFlagScrollable);
    return root;
}

// The order matters. The queue and tick are set up first, then the toolkit and both displays under
// its lock. The themes are built outside the lock, then the roots under it. The input subscription
// comes last, so no event arrives before the layers exist.
Gui* gui_alloc() {
    auto* gui = static_cast<Gui*>(tavi_malloc(sizeof(Gui)));
    gui->power = tavi_record_open("power");
    gui->event_loop = tavi_event_loop_alloc();
    gui->input_queue = tavi_message_queue_alloc(kInputQueueSize, sizeof(InputEvent));
    tavi_event_loop_subscribe_message_queue(
        gui->event_loop, gui->input_queue, TaviEventLoopEventIn, input_queue_callback, gui);
    tavi_event_loop_tick_set(gui->event_loop, kTickMs, tick_callback, gui);

    GfxPort port = gfx_tavi_port();
    gfx_init(&port);
    gfx_fs_storage_register();

    gfx_lock();
    setup_display(gui, GuiDisplayIdFront, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, GfxColorFormatRgb888, 3,
        RECORD_FRONT_DISPLAY, flush_front);
    setup_display(gui, GuiDisplayIdBack, back_display_get_width(), back_display_get_height(), GfxColorFormatL8, 1,
        RECORD_BACK_DISPLAY, flush_back);
    gfx_unlock();

    // The themes load their fonts through the font registry, which a start-up
    // hook creates after the services: wait for it without the toolkit lock.
    GfxTheme* front_theme = lv_theme_front_alloc(gui->displays[GuiDisplayIdFront].display);
    GfxTheme* back_theme = lv_theme_back_alloc(gui->displays[GuiDisplayIdBack].display);
    gfx_lock();
    gfx_display_set_theme(gui->displays[GuiDisplayIdFront].display, front_theme);
    gfx_display_set_theme(gui->displays[GuiDisplayIdBack].display, back_theme);
    // Roots after the themes, so that the roots the service creates get their theme's styles.
    for(uint32_t layer = 0; layer < GuiLayerIdMax; layer++) {
        for(uint32_t id = 0; id < GuiDisplayIdMax; id++) {
            tavi_check(gui->layers[layer].root_objs[id] == nullptr);
            gui->layers[layer].root_objs[id] = layer_root(gui, (GuiLayerId)layer, (GuiDisplayId)id);
        }
        gui->layers[layer].input_list = nullptr;
        gui->layers[layer].dispatching = 0;
    }
    gfx_unlock();

    // Subscribing last means input_events_callback only fills a queue whose layers are ready.
    auto* input_events = static_cast<TaviPubSub*>(tavi_record_open(RECORD_INPUT_EVENTS));
    tavi_pubsub_subscribe(input_events, input_events_callback, gui);
    return gui;
}

} // namespace

extern "C" {

// The lock is the toolkit's single lock; the Gui pointer is only checked.
void gui_lock(Gui* gui) {
    tavi_check(gui);
    gfx_lock();
}

void gui_unlock(Gui* gui) {
    tavi_check(gui);
    gfx_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    tavi_check(gui);
    tavi_check(layer_id < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

// Returns the layer's root object for that display as a Widget pointer. For the back display's
// main layer this is the narrowed container.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    tavi_check(layer);
    tavi_check(display_id < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

// The same callback may be added only once per layer, though an item already marked removed does
// not count. New items go at the head.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    tavi_check(layer && callback);
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        tavi_check(item->removed || item->callback != callback);
    }
    auto* item = static_cast<GuiInputItem*>(tavi_malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    item->removed = false;
    item->next = layer->input_list;
    layer->input_list = item;
}

// Removes the first live item with this callback; a callback that is not present is a no-op.
// During a dispatch of this layer the item is only marked, so the loop walking the list keeps a
// valid next pointer.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    tavi_check(layer);
    for(GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        GuiInputItem* item = *link;
        if(item->removed || item->callback != callback) continue;
        if(layer->dispatching) {
            // The dispatch may stand on this item: it skips it now and frees it when it is done.
            item->removed = true;
        } else {
            *link = item->next;
            tavi_free(item);
        }
        return;
    }
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    tavi_check(gui && display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}

uint32_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id) {
    tavi_check(gui && display_id < GuiDisplayIdMax);
    return gui->displays[display_id].buffer_size;
}

GfxDisplay* gui_get_display(Gui* gui, GuiDisplayId display_id) {
    tavi_check(gui && display_id < GuiDisplayIdMax);
    return gui->displays[display_id].display;
}

// Every direct child of each display's root that is a widget gets the event, even after one has
// consumed it, because results are OR-ed. Grandchildren are not fed here.
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
    tavi_check(layer && event);
    bool consumed = false;
    for(uint32_t id = 0; id < GuiDisplayIdMax; id++) {
        GfxObj* root = layer->root_objs[id];
        uint32_t count = gfx_obj_get_child_count(root);
        for(uint32_t i = 0; i < count; i++) {
            GfxObj* child = gfx_obj_get_child(root, (int32_t)i);
            if(widget_is_widget(child)) consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
        }
    }
    return consumed;
}

// Every live callback is called, and the layer counts as consuming the event if any of them
// returned true.
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
    tavi_check(layer && event);
    bool consumed = false;
    // A callback may remove itself or others, or add callbacks (at the head, so not called for this event).
    layer->dispatching++;
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        if(!item->removed) consumed |= item->callback(event, item->context);
    }
    // The outermost dispatch sweeps out and frees the items marked during it.
    if(--layer->dispatching == 0) {
        for(GuiInputItem** link = &layer->input_list; *link;) {
            GuiInputItem* item = *link;
            if(item->removed) {
                *link = item->next;
                tavi_free(item);
            } else {
                link = &item->next;
            }
        }
    }
    return consumed;
}

// The record is published only after the GUI is fully built, and the thread then serves the event
// loop forever.
int32_t gui_srv(void* context) {
    (void)context;
    Gui* gui = gui_alloc();
    tavi_record_create(RECORD_GUI, gui);
    for(;;) tavi_event_loop_run(gui->event_loop);
}

} // extern "C"
