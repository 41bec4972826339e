// The status bar service: its thread, event queue and the column of indicators on the back display.
#include "status_bar.h"

#include "gui/gui.h"
#include "tavi/core/core.h"

#define TAG "StatusBar"

namespace {

// Depth of the event queue; status_bar_post_event blocks once 16 events are waiting.
constexpr uint32_t kQueueSize = 16;
constexpr GfxCoord kColumnWidth = GUI_STATUS_BAR_WIDTH;

} // namespace

struct StatusBar {
    TaviEventLoop* event_loop;
    TaviMessageQueue* event_queue;
    Gui* gui;
    GfxObj* column;
    BleStatusIndicator* ble;
    WifiStatusIndicator* wifi;
    AudioStatusIndicator* audio;
    UsbStatusIndicator* usb;
    BatteryStatusIndicator* battery;
    StatusBarReadings readings;
};

namespace {

// Event types other than Wi-Fi and BLE fall through the switch and change nothing.
void apply_event(StatusBar* bar, const StatusBarEvent& event) {
    switch(event.type) {
    case StatusBarEventTypeWifi: wifi_status_indicator_set_state(bar->wifi, event.wifi); break;
    case StatusBarEventTypeBle: ble_status_indicator_set_state(bar->ble, event.ble); break;
    }
}

void queue_callback(void* object, void* context) {
    auto* bar = static_cast<StatusBar*>(context);
    tavi_check(object == bar->event_queue);
    StatusBarEvent event;
    // All waiting events are applied under one toolkit lock; the zero timeout ends the loop as
    // soon as the queue is empty.
    gui_lock(bar->gui);
    while(tavi_message_queue_get(bar->event_queue, &event, 0) == TaviStatusOk) apply_event(bar, event);
    gui_unlock(bar->gui);
}

// Flags set by the power and audio notifications once those services publish them; the readings are
// taken before the toolkit lock.
void custom_event_callback(uint32_t events, void* context) {
    auto* bar = static_cast<StatusBar*>(context);
    const StatusBarReadings r = bar->readings;
    gui_lock(bar->gui);
    // Each flag is tested on its own, so one call can update several indicators from the same copy
    // of the readings.
    if(events & StatusBarUpdateEventPowerChargingState) battery_status_indicator_set_charging(bar->battery, r.charging);
    if(events & StatusBarUpdateEventPowerChargeAmount) {
        // Example: a gauge of 97 with the charger reporting full shows 100, a gauge of 130 shows
        // 100, and 42 shows 42.
        battery_status_indicator_set_charge(bar->battery, status_bar_shown_charge(r.charge, r.fully_charged));
    }
    if(events & StatusBarUpdateEventUsbConnectionState) usb_status_indicator_set_connected(bar->usb, r.usb_connected);
    if(events & StatusBarUpdateEventAudioVolume) audio_status_indicator_set_volume(bar->audio, r.volume);
    gui_unlock(bar->gui);
}

StatusBar* status_bar_alloc() {
    auto* bar = tavi::make<StatusBar>();
    bar->event_loop = tavi_event_loop_alloc();
    bar->event_queue = tavi_message_queue_alloc(kQueueSize, sizeof(StatusBarEvent));
    bar->gui = static_cast<Gui*>(tavi_record_open(RECORD_GUI));

    // The column and all indicators are built under the toolkit lock; the indicators stack
    // top-down in allocation order: BLE, Wi-Fi, audio, USB.
    gui_lock(bar->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    bar->column = gfx_obj_create(&root->obj);
    gfx_obj_remove_style_all(bar->column);
    gfx_obj_set_flex_flow(bar->column, GfxFlexFlowColumn);
    gfx_obj_set_flex_align(bar->column, GfxFlexAlignStart, GfxFlexAlignCenter, GfxFlexAlignCenter);
    gfx_obj_set_align(bar->column, GfxAlignRightMid);
    // Full height of its parent and kColumnWidth wide, aligned to the right middle.
    gfx_obj_set_size(bar->column, kColumnWidth, GFX_PCT(100));
    gfx_obj_set_style_pad_left(bar->column, 0, GfxPartMain);
    gfx_obj_set_style_pad_right(bar->column, 0, GfxPartMain);
    gfx_obj_set_style_pad_top(bar->column, 2, GfxPartMain);
    gfx_obj_set_style_pad_bottom(bar->column, 1, GfxPartMain);
    gfx_obj_set_style_pad_row(bar->column, 3, GfxPartMain);
    gfx_obj_set_scrollbar_mode(bar->column, GfxScrollbarModeOff);
    bar->ble = ble_status_indicator_alloc(bar->column);
    bar->wifi = wifi_status_indicator_alloc(bar->column);
    bar->audio = audio_status_indicator_alloc(bar->column);
    bar->usb = usb_status_indicator_alloc(bar->column);
    bar->battery = battery_status_indicator_alloc(bar->column);
    GfxObj* battery = &status_indicator_get_base(bar->battery)->obj;
    // The battery leaves the flex flow and sits at the bottom middle, so it stays at the bottom
    // whichever of the other indicators are hidden.
    gfx_obj_add_flag(battery, GfxObjFlagIgnoreLayout);
    gfx_obj_set_align(battery, GfxAlignBottomMid);
    // Puts the battery in its normal state: bar shown, error picture hidden.
    battery_status_indicator_set_error(bar->battery, false);
    gui_unlock(bar->gui);

    // Callbacks are attached only after the display objects exist, and they run only once
    // status_bar_srv starts the event loop.
    tavi_event_loop_subscribe_message_queue(bar->event_loop, bar->event_queue, TaviEventLoopEventIn, queue_callback, bar);
    tavi_event_loop_set_custom_event_callback(bar->event_loop, custom_event_callback, bar);
    return bar;
}

} // namespace

extern "C" uint8_t status_bar_shown_charge(uint8_t gauge, bool fully_charged) {
    if(fully_charged) return 100;
    return gauge > 100 ? 100 : gauge;
}

extern "C" void status_bar_post_event(StatusBar* status_bar, const StatusBarEvent* event) {
    // Waits without limit for room in the queue; any other status stops at tavi_check.
    tavi_check(tavi_message_queue_put(status_bar->event_queue, event, TaviWaitForever) == TaviStatusOk);
}

extern "C" int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* bar = status_bar_alloc();
    // The Wi-Fi, BLE, power and audio services publish nothing yet: until they do, Bluetooth and Wi-Fi stay
    // hidden, the volume and USB are unknown and the battery shows its empty outline.
    tavi_record_create(RECORD_STATUS_BAR, bar);
    tavi_event_loop_run(bar->event_loop);
    return 0;
}
