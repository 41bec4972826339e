// The status bar's indicators, each a Widget holding its pictures.
#include "status_bar_indicators.h"

#include "lvgl_addons/fonts/lv_font_zuvo_regular_5.h"
#include "tavi/core/core.h"

#include <cstdio>

namespace {

// Battery outline and the charge area inside it (left/right 2, top 3, bottom 2).
constexpr GfxCoord kBatteryWidth = 8;
constexpr GfxCoord kBatteryHeight = 18;
constexpr GfxCoord kBarLeft = 2;
constexpr GfxCoord kBarTop = 3;
// kBarWidth = 8 - 4 = 4 and kBarHeight = 18 - 5 = 13 pixels; the bar's bottom edge sits at y =
// kBarTop + kBarHeight = 16.
constexpr GfxCoord kBarWidth = kBatteryWidth - 2 - 2;
constexpr GfxCoord kBarHeight = kBatteryHeight - 3 - 2;

// Sized to fit its children, so each indicator takes the size of its pictures.
Widget* make_widget(GfxObj* parent) {
    Widget* widget = widget_create(parent);
    gfx_obj_set_size(&widget->obj, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
    return widget;
}

GfxObj* make_image(GfxObj* parent, const char* file, bool centred) {
    GfxObj* image = gfx_image_create(parent);
    gfx_image_set_src_file(image, file);
    if(centred) gfx_obj_set_align(image, GfxAlignCenter);
    return image;
}

void show(GfxObj* obj, bool visible) {
    if(visible) {
        gfx_obj_remove_flag(obj, GfxObjFlagHidden);
    } else {
        gfx_obj_add_flag(obj, GfxObjFlagHidden);
    }
}

} // namespace

// A widget with one centred picture per state; the state picks the file.
struct StateIndicator {
    // Must stay the first member: status_indicator_get_base reads the Widget pointer at the start
    // of each indicator.
    Widget* widget;
    GfxObj* image;
    // 0 means hidden and is never used as a file index; any other value indexes the file table
    // passed to state_indicator_set.
    int state;
};

struct BleStatusIndicator {
    StateIndicator base;
};

struct WifiStatusIndicator {
    StateIndicator base;
};

struct AudioStatusIndicator {
    Widget* widget;
    // Two pictures on one widget: after the first volume exactly one of them is visible, and
    // before it neither is.
    GfxObj* on;
    GfxObj* off;
};

struct UsbStatusIndicator {
    Widget* widget;
};

struct BatteryStatusIndicator {
    Widget* widget;
    GfxObj* battery; // outline and everything laid over it
    GfxObj* bar;
    GfxObj* charging;
    GfxObj* error;
    GfxObj* label;
    uint8_t percent;
    bool known;
};

namespace {

// The image gets no source here; the widget stays hidden until a non-zero state loads one.
void state_indicator_init(StateIndicator* indicator, GfxObj* parent) {
    indicator->widget = make_widget(parent);
    indicator->image = gfx_image_create(&indicator->widget->obj);
    gfx_obj_set_align(indicator->image, GfxAlignCenter);
    indicator->state = 0;
    show(&indicator->widget->obj, false);
}

void state_indicator_set(StateIndicator* indicator, int state, const char* const* files) {
    // Repeating the current state does nothing, so a picture is not reloaded for every identical
    // event.
    if(indicator->state == state) return;
    indicator->state = state;
    // State 0 only hides the widget and keeps the old picture; for example, the sequence 3, 0, 3
    // reloads file 3 on the last call because the stored state changed.
    if(state == 0) {
        show(&indicator->widget->obj, false);
        return;
    }
    gfx_image_set_src_file(indicator->image, files[state]);
    show(&indicator->widget->obj, true);
}

// One entry per state, indexed by the state value; entry 0 is null because state 0 hides the
// indicator.
constexpr const char* kBleFiles[] = {
    nullptr,
    STATUS_BAR_IMAGES "ble_disconnected_8x8.image",
    STATUS_BAR_IMAGES "ble_connecting_8x8.image",
    STATUS_BAR_IMAGES "ble_8x8.image",
};

constexpr const char* kWifiFiles[] = {
    nullptr,
    STATUS_BAR_IMAGES "wifi_disconnected_8x8.image",
    STATUS_BAR_IMAGES "wifi_connecting_8x8.image",
    STATUS_BAR_IMAGES "wifi_8x8.image",
};

} // namespace

extern "C" {

BleStatusIndicator* ble_status_indicator_alloc(GfxObj* parent) {
    auto* indicator = tavi::make<BleStatusIndicator>();
    state_indicator_init(&indicator->base, parent);
    return indicator;
}

void ble_status_indicator_set_state(BleStatusIndicator* indicator, BleStatusIndicatorState state) {
    tavi_check(state <= BleStatusIndicatorStateConnected);
    state_indicator_set(&indicator->base, state, kBleFiles);
}

// Reports the last state accepted; before any call it is the 0 set at init.
BleStatusIndicatorState ble_status_indicator_get_state(const BleStatusIndicator* indicator) {
    return static_cast<BleStatusIndicatorState>(indicator->base.state);
}

WifiStatusIndicator* wifi_status_indicator_alloc(GfxObj* parent) {
    auto* indicator = tavi::make<WifiStatusIndicator>();
    state_indicator_init(&indicator->base, parent);
    return indicator;
}

void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, WifiStatusIndicatorState state) {
    tavi_check(state <= WifiStatusIndicatorStateConnected);
    state_indicator_set(&indicator->base, state, kWifiFiles);
}

WifiStatusIndicatorState wifi_status_indicator_get_state(const WifiStatusIndicator* indicator) {
    return static_cast<WifiStatusIndicatorState>(indicator->base.state);
}

AudioStatusIndicator* audio_status_indicator_alloc(GfxObj* parent) {
    auto* indicator = tavi::make<AudioStatusIndicator>();
    indicator->widget = make_widget(parent);
    indicator->on = make_image(&indicator->widget->obj, STATUS_BAR_IMAGES "sound_on_8x8.image", true);
    indicator->off = make_image(&indicator->widget->obj, STATUS_BAR_IMAGES "sound_off_8x8.image", true);
    show(indicator->on, false);
    show(indicator->off, false);
    return indicator;
}

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    // A positive volume shows the on picture; zero, a negative volume or NaN shows the off one,
    // since !(volume > 0) is true for each.
    show(indicator->on, volume > 0.0f);
    show(indicator->off, !(volume > 0.0f));
}

UsbStatusIndicator* usb_status_indicator_alloc(GfxObj* parent) {
    auto* indicator = tavi::make<UsbStatusIndicator>();
    indicator->widget = make_widget(parent);
    // The picture is not kept: the connection state only toggles the widget's visibility.
    make_image(&indicator->widget->obj, STATUS_BAR_IMAGES "usb_8x12.image", false);
    show(&indicator->widget->obj, false);
    return indicator;
}

void usb_status_indicator_set_connected(UsbStatusIndicator* indicator, bool connected) {
    show(&indicator->widget->obj, connected);
}

BatteryStatusIndicator* battery_status_indicator_alloc(GfxObj* parent) {
    auto* indicator = tavi::make<BatteryStatusIndicator>();
    indicator->widget = make_widget(parent);
    GfxObj* root = &indicator->widget->obj;
    // The widget stacks the battery box above the percentage label.
    gfx_obj_set_flex_flow(root, GfxFlexFlowColumn);
    gfx_obj_set_flex_align(root, GfxFlexAlignStart, GfxFlexAlignCenter, GfxFlexAlignCenter);

    indicator->battery = gfx_obj_create(root);
    gfx_obj_remove_style_all(indicator->battery);
    gfx_obj_set_size(indicator->battery, kBatteryWidth, kBatteryHeight);
    make_image(indicator->battery, STATUS_BAR_IMAGES "battery_8x18.image", false);
    // The charge fills the inside from the bottom up.
    indicator->bar = gfx_obj_create(indicator->battery);
    gfx_obj_remove_style_all(indicator->bar);
    gfx_obj_set_style_bg_color(indicator->bar, gfx_color_white(), GfxPartMain);
    gfx_obj_set_style_bg_opa(indicator->bar, GFX_OPA_COVER, GfxPartMain);
    // The bar starts zero pixels high at y = 16, the bottom of the inside, and grows upward in
    // set_charge.
    gfx_obj_set_size(indicator->bar, kBarWidth, 0);
    gfx_obj_set_pos(indicator->bar, kBarLeft, kBarTop + kBarHeight);
    indicator->charging = make_image(indicator->battery, STATUS_BAR_IMAGES "battery_charging_4x7.image", true);
    indicator->error = make_image(indicator->battery, STATUS_BAR_IMAGES "battery_error_2x9.image", true);
    show(indicator->charging, false);
    show(indicator->error, false);

    indicator->label = gfx_label_create(root);
    const GfxTheme* theme = gfx_theme_get_from_obj(root);
    // Falls back to lv_font_zuvo_regular_5 when there is no theme or the theme has no small font.
    const GfxFont* font = theme != nullptr && theme->font_small != nullptr ? theme->font_small : &lv_font_zuvo_regular_5;
    gfx_obj_set_style_text_font(indicator->label, font, GfxPartMain);
    gfx_obj_set_style_text_color(indicator->label, gfx_color_white(), GfxPartMain);
    gfx_obj_set_style_text_opa(indicator->label, GFX_OPA_COVER, GfxPartMain);
    gfx_obj_set_style_margin_top(indicator->label, 1, GfxPartMain);
    gfx_obj_set_style_pad_left(indicator->label, 1, GfxPartMain);
    gfx_label_set_text(indicator->label, "");
    return indicator;
}

void battery_status_indicator_set_charge(BatteryStatusIndicator* indicator, uint8_t percent) {
    // Values over 100 are clamped before they size the bar or the label.
    if(percent > 100) percent = 100;
    indicator->percent = percent;
    indicator->known = true;
    // Rounds to the nearest pixel: 50% gives (13 * 50 + 50) / 100 = 7 pixels placed at y = 3 + 13
    // - 7 = 9; 100% gives 13 pixels at y = 3, and 0% gives 0.
    const GfxCoord height = (kBarHeight * percent + 50) / 100;
    gfx_obj_set_size(indicator->bar, kBarWidth, height);
    gfx_obj_set_pos(indicator->bar, kBarLeft, kBarTop + kBarHeight - height);
    char text[8];
    // At most three digits and a terminator, which fit in the 8-byte buffer.
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(percent));
    gfx_label_set_text(indicator->label, text);
}

void battery_status_indicator_set_charging(BatteryStatusIndicator* indicator, bool charging) {
    show(indicator->charging, charging);
}

// An error hides the charge bar and shows the error picture in its place; clearing the error
// brings the bar back.
void battery_status_indicator_set_error(BatteryStatusIndicator* indicator, bool error) {
    show(indicator->bar, !error);
    show(indicator->error, error);
}

// The argument must be one of the indicator objects above; its first pointer-sized field is read
// as the Widget.
Widget* status_indicator_get_base(void* indicator) {
    // Every indicator starts with its Widget (the state indicators through StateIndicator).
    return *static_cast<Widget**>(indicator);
}

} // extern "C"
