// The GUI service routes input front-most first and draws into both panels.
#include "gui.h"
#include "panels.h"

#include "back_display.h"
#include "font_registry.h"
#include "storage.h"
#include "tavi_hal_host.h"
#include "front_display.h"
#include "kernel_host.h"
#include "tavi/core/core.h"
#include "test_support/core.h"
#include "test_support/panels_wait.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The GUI record opened once for the whole suite; every test takes gui_lock around the toolkit and
// layer calls it makes on it, and drops the lock again before publishing events or waiting on
// them.
Gui* g_gui = nullptr;
// Created by the suite itself and registered under RECORD_INPUT_EVENTS; publish() sends every test
// event through it.
TaviPubSub* g_input_events = nullptr;

// Only gives the "power" record an object to point at.
struct Dummy {
    int unused;
};

// Starts a service entry point on a thread of its own, so the storage, display and GUI services
// run beside the test body.
void service(TaviThreadCallback entry, const char* name) {
    zuvotest::start_thread(entry, name, 8192);
}

// Polls the condition through the panel helper for up to ten seconds; only the drawing test uses
// it, to wait for frames to reach the panel outputs.
template <typename Condition>
bool wait_for(Condition condition) {
    return zuvotest::wait_for_panels(condition, std::chrono::seconds(10), 20);
}

// Released by sentinel once for each Back press; settle() takes it, so each settle waits for its
// own marker.
TaviSemaphore* g_done = nullptr;
// Declared ahead because SetUpTestSuite registers it before its definition.
bool sentinel(const InputEvent* event, void*);

class GuiService : public ::testing::Test {
protected:
    // Runs once per suite, so all tests share the services, the records and the single sentinel
    // registration; each test must therefore take off every callback and object it adds.
    static void SetUpTestSuite() {
        // A card without fonts: the themes fall back to the built-in font.
        tavi_hal_host_set_state_dir(zuvotest::make_temp_dir("/tmp/gui_test").c_str());
        tavi_host_start_detached();
        service(storage_srv, "StorageSrv");
        static Dummy power;
        tavi_record_create("power", &power);
        g_input_events = tavi_pubsub_alloc();
        tavi_record_create(RECORD_INPUT_EVENTS, g_input_events);
        service(front_display_srv, "FrontDisplaySrv");
        service(back_display_srv, "BackDisplaySrv");
        service(gui_srv, "Gui");
        font_registry_startup();
        g_gui = static_cast<Gui*>(tavi_record_open(RECORD_GUI));
        g_done = tavi_semaphore_alloc(1, 0);
        gui_lock(g_gui);
        // Registered first, sentinel is the oldest System callback, so any System callback a test
        // adds later runs before it; record_call lets the Back marker through for that reason.
        gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdSystem), sentinel, nullptr);
        gui_unlock(g_gui);
    }
};

// The context of one registered callback: name is appended to calls on every non-Back event, and
// consume becomes record_call's answer.
struct Recorder {
    std::vector<std::string>* calls;
    const char* name;
    bool consume;
};

// Shared log of callback names; each test clears it before the events it checks.
std::vector<std::string> g_calls;

// Records the Ok events it sees; the Back press is the end-of-batch marker.
bool record_call(const InputEvent* event, void* context) {
    auto* recorder = static_cast<Recorder*>(context);
    // Back is neither logged nor consumed, so the settle marker reaches sentinel even when a
    // consuming recorder runs in front of it.
    if(event->key == InputKeyBack) return false;
    recorder->calls->push_back(recorder->name);
    return recorder->consume;
}

// A separate function address: removal names only the layer and the function, so two registrations
// on one layer need different functions to be taken off one at a time.
bool record_call_again(const InputEvent* event, void* context) {
    return record_call(event, context);
}

// On the front-most layer, sees every event first and consumes none.
bool sentinel(const InputEvent* event, void*) {
    // Only the Back press that settle() publishes releases the semaphore; every other event passes
    // on unconsumed.
    if(event->key == InputKeyBack && event->type == InputTypePress) tavi_semaphore_release(g_done);
    return false;
}

void publish(InputKey key, InputType type) {
    // Zero-initialised, so the sequence fields of each published event are 0.
    InputEvent event = {};
    event.key = key;
    event.type = type;
    tavi_pubsub_publish(g_input_events, &event);
}

// Waits until every event before it has been dispatched.
void settle() {
    publish(InputKeyBack, InputTypePress);
    ASSERT_EQ(tavi_semaphore_acquire(g_done, 10000), TaviStatusOk);
}

// The back display's Main root gets 148 of the 160 columns the System root spans, leaving 12 for
// the status column; the layout is updated first so the Main root's size is current.
TEST_F(GuiService, BackMainLayerLeavesTheStatusColumnFree) {
    gui_lock(g_gui);
    GfxObj* back_main = &gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack)->obj;
    GfxObj* back_system = &gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdSystem), GuiDisplayIdBack)->obj;
    gfx_obj_update_layout(back_main);
    EXPECT_EQ(gfx_obj_get_width(back_main), 148);
    EXPECT_EQ(gfx_obj_get_height(back_main), 80);
    EXPECT_EQ(gfx_obj_get_width(back_system), 160);
    gui_unlock(g_gui);
}

TEST_F(GuiService, InputGoesFrontMostFirstAndNewestCallbackFirst) {
    Recorder main_old{&g_calls, "main-old", false};
    Recorder main_new{&g_calls, "main-new", false};
    Recorder system{&g_calls, "system", false};
    Recorder bottom{&g_calls, "bottom", true};
    gui_lock(g_gui);
    // main_new is added after main_old and so runs before it: within a layer callbacks run newest
    // first, and the layers run System, Main, Bottom.
    gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call, &main_old);
    gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call_again, &main_new);
    gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdSystem), record_call, &system);
    // bottom consumes, but as the last layer visited it stops nothing.
    gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdBottom), record_call, &bottom);
    gui_unlock(g_gui);

    publish(InputKeyOk, InputTypeShort);
    settle();
    // Nobody but the bottom layer consumes: every layer is visited, front-most first.
    std::vector<std::string> expected = {"system", "main-new", "main-old", "bottom"};
    EXPECT_EQ(g_calls, expected);

    // A consuming system layer stops the walk.
    g_calls.clear();
    // The system recorder is newer than sentinel on the same layer, so it runs first and swallows
    // the Ok; the Back marker still gets through because record_call never consumes it.
    system.consume = true;
    publish(InputKeyOk, InputTypeShort);
    settle();
    expected = {"system"};
    EXPECT_EQ(g_calls, expected);

    gui_lock(g_gui);
    // Takes off only the System layer's record_call registration; sentinel, a different function,
    // stays, and the record_call registrations on Main and Bottom are untouched.
    gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdSystem), record_call);
    gui_unlock(g_gui);
    g_calls.clear();
    publish(InputKeyOk, InputTypeShort);
    settle();
    expected = {"main-new", "main-old", "bottom"};
    EXPECT_EQ(g_calls, expected);

    gui_lock(g_gui);
    // Undoes every registration so later tests start with sentinel alone.
    gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call);
    gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call_again);
    gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdBottom), record_call);
    gui_unlock(g_gui);
}

// A callback that takes a callback off the layer (itself or another) while the layer's callbacks run.
struct Remover {
    Recorder recorder;
    GuiLayer* layer;
    GuiInputCallback victim;
};

bool record_and_remove(const InputEvent* event, void* context) {
    auto* remover = static_cast<Remover*>(context);
    const bool consumed = record_call(event, &remover->recorder);
    // Removes only on Ok, so the settle marker that follows removes nothing.
    if(event->key == InputKeyOk && remover->victim) gui_layer_remove_input_callback(remover->layer, remover->victim);
    return consumed;
}

bool record_call_third(const InputEvent* event, void* context) {
    return record_call(event, context);
}

// Each case registers oldest, remover, newest in that order, so dispatch visits newest, remover,
// oldest. Removing record_call, oldest's function, takes it off before its turn, so oldest misses
// even the first event; record_call_third, newest's, has already run, so it is missing only from
// the second.
TEST_F(GuiService, CallbacksRemovedDuringDispatchLeaveTheOthersCalled) {
    GuiLayer* layer = gui_get_layer(g_gui, GuiLayerIdMain);
    struct Case {
        const char* name;
        GuiInputCallback victim;
        std::vector<std::string> first_event;
        std::vector<std::string> second_event;
    } cases[] = {
        // Called newest first: "newest", "remover", "oldest".
        {"removes itself", record_and_remove, {"newest", "remover", "oldest"}, {"newest", "oldest"}},
        {"removes one not yet called", record_call, {"newest", "remover"}, {"newest", "remover"}},
        {"removes one already called", record_call_third, {"newest", "remover", "oldest"}, {"remover", "oldest"}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder oldest{&g_calls, "oldest", false};
        Remover remover{{&g_calls, "remover", false}, layer, c.victim};
        Recorder newest{&g_calls, "newest", false};
        gui_lock(g_gui);
        gui_layer_add_input_callback(layer, record_call, &oldest);
        gui_layer_add_input_callback(layer, record_and_remove, &remover);
        gui_layer_add_input_callback(layer, record_call_third, &newest);
        gui_unlock(g_gui);

        g_calls.clear();
        publish(InputKeyOk, InputTypeShort);
        settle();
        EXPECT_EQ(g_calls, c.first_event);
        g_calls.clear();
        remover.victim = nullptr;  // nothing more to remove
        publish(InputKeyOk, InputTypeShort);
        settle();
        EXPECT_EQ(g_calls, c.second_event);

        gui_lock(g_gui);
        // This also removes the victim the case already took off, so removing a callback that is
        // not registered has to leave the layer as it is.
        for(GuiInputCallback callback : {record_call, record_and_remove, record_call_third}) {
            gui_layer_remove_input_callback(layer, callback);
        }
        // A removed callback may be added again.
        gui_layer_add_input_callback(layer, c.victim, &oldest);
        gui_layer_remove_input_callback(layer, c.victim);
        gui_unlock(g_gui);
    }
}

// Plain labels take their colour and font from the root they are placed on; the roots carry what their
// display's theme gives them.
TEST_F(GuiService, LabelsOnTheBackMainLayerShowInTheThemesTextColour) {
    gui_lock(g_gui);
    GfxObj* root = &gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack)->obj;
    GfxObj* label = gfx_label_create(root);
    // The values are read under the lock and copied out, so the label can be deleted before the
    // checks run.
    const GfxColor colour = gfx_obj_get_style_text_color(label, GfxPartMain);
    const GfxFont* font = gfx_obj_get_style_text_font(label, GfxPartMain);
    const GfxTheme* theme = gfx_display_get_theme(gui_get_display(g_gui, GuiDisplayIdBack));
    const GfxCoord scrollbar_width = gfx_obj_get_style_width(root, GfxPartScrollbar);
    gfx_obj_delete(label);
    gui_unlock(g_gui);
    // 0xAA on all three channels is the text colour expected from the back theme; the font must be
    // the very object the theme holds as font_normal.
    EXPECT_EQ(colour.red, 0xAA);
    EXPECT_EQ(colour.green, 0xAA);
    EXPECT_EQ(colour.blue, 0xAA);
    EXPECT_EQ(font, theme->font_normal);
    EXPECT_EQ(scrollbar_width, 3) << "the back theme's scroll bar";
}

// Also consumes the Back marker; settle still completes because this widget sits on the Main
// layer, behind the System layer where sentinel runs.
bool consume_all(Widget*, const InputEvent*) {
    return true;
}

// Leaves Back alone, so the marker passes this System-layer widget and reaches sentinel.
bool consume_ok(Widget*, const InputEvent* event) {
    return event->key == InputKeyOk;
}

TEST_F(GuiService, WidgetsConsumeBeforeLayerCallbacksAndHiddenOnesAreSkipped) {
    Recorder main{&g_calls, "main", true};
    gui_lock(g_gui);
    GuiLayer* layer = gui_get_layer(g_gui, GuiLayerIdMain);
    // Placed on the front display's Main root; its feed callback is tried before the layer's
    // callbacks.
    Widget* widget = widget_create(&gui_layer_get_root_widget(layer, GuiDisplayIdFront)->obj);
    widget_set_input_feed_callback(widget, consume_all);
    gui_layer_add_input_callback(layer, record_call, &main);
    gui_unlock(g_gui);

    g_calls.clear();
    publish(InputKeyOk, InputTypeShort);
    settle();
    EXPECT_TRUE(g_calls.empty()) << "the widget consumes before the layer's callbacks";

    gui_lock(g_gui);
    // A hidden widget answers false at once, so the event falls through to the layer's callbacks.
    gfx_obj_add_flag(&widget->obj, GfxObjFlagHidden);
    gui_unlock(g_gui);
    publish(InputKeyOk, InputTypeShort);
    settle();
    std::vector<std::string> expected = {"main"};
    EXPECT_EQ(g_calls, expected);

    gui_lock(g_gui);
    gui_layer_remove_input_callback(layer, record_call);
    gfx_obj_delete(&widget->obj);
    gui_unlock(g_gui);
}

TEST_F(GuiService, AWidgetOnTheSystemLayerKeepsTheEventFromMain) {
    Recorder main{&g_calls, "main", false};
    gui_lock(g_gui);
    // The widget sits on the back display of the System layer; consuming Ok there keeps the event
    // from the Main layer's callbacks.
    Widget* widget =
        widget_create(&gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdSystem), GuiDisplayIdBack)->obj);
    widget_set_input_feed_callback(widget, consume_ok);
    gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call, &main);
    gui_unlock(g_gui);

    g_calls.clear();
    publish(InputKeyOk, InputTypeShort);
    settle();
    EXPECT_TRUE(g_calls.empty());

    gui_lock(g_gui);
    gfx_obj_delete(&widget->obj);
    gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), record_call);
    gui_unlock(g_gui);
}

// A scrollable widget with content taller than the display scrolls one eighth
// of the display on short Up and Down, and takes nothing else.
TEST_F(GuiService, WidgetsScrollByAnEighthOnShortUpAndDownOnly) {
    gui_lock(g_gui);
    GfxObj* root = &gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack)->obj;
    Widget* list = widget_create(root);
    // Needed because the widget class starts with the scroll bar off, which turns the default
    // scrolling off too.
    gfx_obj_set_scrollbar_mode(&list->obj, GfxScrollbarModeAuto);
    gfx_obj_add_flag(&list->obj, GfxObjFlagScrollable);
    GfxObj* tall = gfx_obj_create(&list->obj);
    // 400 rows of content leave room to scroll; the expected 10 per step is the back display's
    // height over eight, 80 / 8.
    gfx_obj_set_size(tall, 100, 400);
    gfx_obj_update_layout(&list->obj);
    gui_unlock(g_gui);

    // The cases run in order on one list, so each scroll_after builds on the one before: 0 + 10 =
    // 10, then 20, Down back to 10; Long, Press and a short Ok are refused and leave 10.
    struct Case {
        InputKey key;
        InputType type;
        bool consumed;
        GfxCoord scroll_after;
    } cases[] = {
        // Up (the encoder turned forward) moves the view towards the end.
        {InputKeyUp, InputTypeShort, true, 10},
        {InputKeyUp, InputTypeShort, true, 20},
        {InputKeyDown, InputTypeShort, true, 10},
        {InputKeyUp, InputTypeLong, false, 10},
        {InputKeyUp, InputTypePress, false, 10},
        {InputKeyOk, InputTypeShort, false, 10},
    };
    for(const Case& c : cases) {
        InputEvent event = {};
        event.key = c.key;
        event.type = c.type;
        gui_lock(g_gui);
        bool consumed = widget_input(list, &event);
        gfx_obj_update_layout(&list->obj);
        GfxCoord scroll = gfx_obj_get_scroll_y(&list->obj);
        gui_unlock(g_gui);
        EXPECT_EQ(consumed, c.consumed) << int(c.key) << "/" << int(c.type);
        EXPECT_EQ(scroll, c.scroll_after) << int(c.key) << "/" << int(c.type);
    }

    // With the scroll bar off the default does nothing.
    gui_lock(g_gui);
    // The mode is checked before the event type, so even a short Down is refused.
    gfx_obj_set_scrollbar_mode(&list->obj, GfxScrollbarModeOff);
    InputEvent down = {};
    down.key = InputKeyDown;
    down.type = InputTypeShort;
    EXPECT_FALSE(widget_input(list, &down));
    gfx_obj_delete(&list->obj);
    gui_unlock(g_gui);
}

TEST_F(GuiService, WhatIsDrawnReachesBothPanels) {
    back_panel_set_frame_sync_auto(true);
    gui_lock(g_gui);
    GfxObj* front = gfx_obj_create(&gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdFront)->obj);
    // Removing every style first leaves only the size and colours set here, so the first pixel of
    // each panel is the object's own fill.
    gfx_obj_remove_style_all(front);
    gfx_obj_set_size(front, 72, 16);
    gfx_obj_set_style_bg_color(front, gfx_color_make(0xC0, 0x20, 0x10), GfxPartMain);
    gfx_obj_set_style_bg_opa(front, GFX_OPA_COVER, GfxPartMain);
    GfxObj* back = gfx_obj_create(&gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack)->obj);
    gfx_obj_remove_style_all(back);
    gfx_obj_set_size(back, 148, 80);
    gfx_obj_set_style_bg_color(back, gfx_color_white(), GfxPartMain);
    gfx_obj_set_style_bg_opa(back, GFX_OPA_COVER, GfxPartMain);
    gui_unlock(g_gui);

    // The front frame stores the first pixel blue, green, red: the colour made from 0xC0, 0x20,
    // 0x10 arrives as 0x10, 0x20, 0xC0.
    ASSERT_TRUE(wait_for([] {
        uint8_t frame[FRONT_PANEL_BUFFER_SIZE];
        front_panel_get_frame(frame, nullptr);
        return frame[0] == 0x10 && frame[1] == 0x20 && frame[2] == 0xC0;
    }));
    ASSERT_TRUE(wait_for([] {
        BackPanelState state;
        back_panel_get_state(&state);
        // Columns 0 to 147 of the first row are white.
        return state.pixels[0] == 0xFF && (state.pixels[73] & 0xF0) == 0xF0;
    }));

    // Deleted so later tests find the roots as the suite set them up.
    gui_lock(g_gui);
    gfx_obj_delete(front);
    gfx_obj_delete(back);
    gui_unlock(g_gui);
}

} // namespace
