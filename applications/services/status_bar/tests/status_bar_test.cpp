// The status bar: indicator states and pictures, the battery's charge, and the service's column on the
// back panel with the card's pictures.
#include "status_bar.h"

#include "back_display.h"
#include "front_display.h"
#include "gui/gui.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "panels.h"
#include "picture.h"
#include "sdcard_host.h"
#include "storage.h"
#include "tavi/core/core.h"
#include "test_support/gui_services.h"
#include "test_support/panels_wait.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Set once by SetUpTestSuite and shared by every test of the suite; the status bar service keeps
// running from one test to the next.
Gui* g_gui = nullptr;
StatusBar* g_bar = nullptr;
fs::path g_root;

// Grey level 0..15 of a back panel pixel (two pixels a byte, the left one in the low nibble).
int level(const BackPanelState& s, int x, int y) {
    // Byte index is (y * width + x) / 2; for x = 5, y = 0 that is byte 2, and since x is odd its
    // level is the high nibble.
    const uint8_t byte = s.pixels[(y * BACK_PANEL_WIDTH + x) / 2];
    return x % 2 == 0 ? byte & 0x0F : byte >> 4;
}

// Counts the pixels with a level above 0 in the inclusive rectangle x0..x1 by y0..y1; for example
// 148..159 by 40..79 covers 12 × 40 = 480 pixels.
int lit(const BackPanelState& s, int x0, int y0, int x1, int y1) {
    int n = 0;
    for(int y = y0; y <= y1; y++) {
        for(int x = x0; x <= x1; x++) n += level(s, x, y) > 0;
    }
    return n;
}

template <typename Condition>
bool wait_for(Condition condition) {
    // The panels are drawn by other threads, so the checks on them poll the condition instead of
    // reading once, and the 20-second limit ends a test whose picture never comes.
    return zuvotest::wait_for_panels(condition, std::chrono::seconds(20), 50);
}

class StatusBarTest : public ::testing::Test {
protected:
    // The order matters. The card must be copied and in use before storage starts, and storage
    // before the GUI and the status bar, because the indicators' pictures are files under /ext.
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        g_root = zuvotest::make_temp_dir("/tmp/status_bar_");
        zuvotest::copy_card_template(g_root / "card", CARD_EXTERNAL);
        zuvotest::use_host_card(g_root / "card");
        zuvotest::create_gui_stand_in_records();
        zuvotest::start_storage_service();
        g_gui = zuvotest::start_gui_services();
        g_bar = zuvotest::start_service<StatusBar>(status_bar_srv, "StatusBarSrv", 2048, RECORD_STATUS_BAR);
    }

    // A scratch parent on the back display's main layer for indicators under test.
    GfxObj* scratch() {
        // Each test creates its indicators under this fresh object and ends with
        // gfx_obj_delete(parent), which removes them with it.
        Widget* root = gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdBottom), GuiDisplayIdBack);
        return gfx_obj_create(&root->obj);
    }
};

const char* image_path(GfxObj* image) {
    const GfxImageSrc* src = gfx_image_get_src(image);
    // Gives "" when there is no source or the source is not a file, so the std::string built from
    // the result is never made from null.
    return src != nullptr && src->type == GfxImageSrcFile ? src->path : "";
}

bool hidden(GfxObj* obj) {
    return gfx_obj_has_flag(obj, GfxObjFlagHidden);
}

// Every indicator call is made between gui_lock and gui_unlock, as the header requires of all
// calls.
TEST_F(StatusBarTest, StateIndicatorsStartHiddenAndShowThePictureOfTheirState) {
    gui_lock(g_gui);
    GfxObj* parent = scratch();
    BleStatusIndicator* ble = ble_status_indicator_alloc(parent);
    WifiStatusIndicator* wifi = wifi_status_indicator_alloc(parent);
    GfxObj* ble_obj = &status_indicator_get_base(ble)->obj;
    GfxObj* wifi_obj = &status_indicator_get_base(wifi)->obj;
    EXPECT_TRUE(hidden(ble_obj));
    EXPECT_TRUE(hidden(wifi_obj));
    struct Case {
        BleStatusIndicatorState ble;
        WifiStatusIndicatorState wifi;
        const char* ble_file;
        const char* wifi_file;
    } cases[] = {
        {BleStatusIndicatorStateDisconnected, WifiStatusIndicatorStateDisconnected, "ble_disconnected_8x8.image",
         "wifi_disconnected_8x8.image"},
        {BleStatusIndicatorStateConnectable, WifiStatusIndicatorStateConnecting, "ble_connecting_8x8.image",
         "wifi_connecting_8x8.image"},
        {BleStatusIndicatorStateConnected, WifiStatusIndicatorStateConnected, "ble_8x8.image", "wifi_8x8.image"},
    };
    for(const Case& c : cases) {
        ble_status_indicator_set_state(ble, c.ble);
        wifi_status_indicator_set_state(wifi, c.wifi);
        EXPECT_FALSE(hidden(ble_obj));
        // Child 0 of the indicator's base object is the image whose file path is compared.
        EXPECT_EQ(std::string(image_path(gfx_obj_get_child(ble_obj, 0))), std::string(STATUS_BAR_IMAGES) + c.ble_file);
        EXPECT_EQ(std::string(image_path(gfx_obj_get_child(wifi_obj, 0))), std::string(STATUS_BAR_IMAGES) + c.wifi_file);
    }
    // Going back to Unknown hides the indicator again, and the state reads back as Unknown.
    ble_status_indicator_set_state(ble, BleStatusIndicatorStateUnknown);
    EXPECT_TRUE(hidden(ble_obj));
    EXPECT_EQ(ble_status_indicator_get_state(ble), BleStatusIndicatorStateUnknown);
    gfx_obj_delete(parent);
    gui_unlock(g_gui);
}

TEST_F(StatusBarTest, AudioShowsSoundOffAtZeroVolumeAndUsbWhileConnected) {
    gui_lock(g_gui);
    GfxObj* parent = scratch();
    AudioStatusIndicator* audio = audio_status_indicator_alloc(parent);
    GfxObj* base = &status_indicator_get_base(audio)->obj;
    // The audio indicator has two children: child 0 is the "sound on" picture and child 1 is
    // "sound off". Both stay hidden until the first volume.
    GfxObj* on = gfx_obj_get_child(base, 0);
    GfxObj* off = gfx_obj_get_child(base, 1);
    EXPECT_TRUE(hidden(on) && hidden(off)) << "nothing before the first volume";
    audio_status_indicator_set_volume(audio, 0.0f);
    EXPECT_TRUE(hidden(on));
    EXPECT_FALSE(hidden(off));
    audio_status_indicator_set_volume(audio, 0.4f);
    EXPECT_FALSE(hidden(on));
    EXPECT_TRUE(hidden(off));

    UsbStatusIndicator* usb = usb_status_indicator_alloc(parent);
    GfxObj* usb_obj = &status_indicator_get_base(usb)->obj;
    EXPECT_TRUE(hidden(usb_obj));
    usb_status_indicator_set_connected(usb, true);
    EXPECT_FALSE(hidden(usb_obj));
    usb_status_indicator_set_connected(usb, false);
    EXPECT_TRUE(hidden(usb_obj));
    gfx_obj_delete(parent);
    gui_unlock(g_gui);
}

TEST_F(StatusBarTest, BatteryShowsTheChargeAsBarAndLabelAndMarksChargingAndErrors) {
    gui_lock(g_gui);
    GfxObj* parent = scratch();
    BatteryStatusIndicator* battery = battery_status_indicator_alloc(parent);
    GfxObj* base = &status_indicator_get_base(battery)->obj;
    GfxObj* body = gfx_obj_get_child(base, 0);
    GfxObj* label = gfx_obj_get_child(base, 1);
    // Inside the body, child 1 is the charge bar, child 2 the charging mark and child 3 the error
    // mark.
    GfxObj* bar = gfx_obj_get_child(body, 1);
    GfxObj* charging = gfx_obj_get_child(body, 2);
    GfxObj* error = gfx_obj_get_child(body, 3);
    EXPECT_STREQ(gfx_label_get_text(label), "");
    // bar_height is out of the bar's full 13 pixels. 50 % of 13 is 6.5, which must come out as 7.
    // A charge of 250 is shown as "100" with the full 13.
    struct Case {
        uint8_t percent;
        const char* text;
        GfxCoord bar_height; // of 13
    } cases[] = {{0, "0", 0}, {50, "50", 7}, {100, "100", 13}, {250, "100", 13}};
    for(const Case& c : cases) {
        battery_status_indicator_set_charge(battery, c.percent);
        // The bar's geometry is read back only after its layout has been updated, so a new charge
        // takes effect before its height and y are compared.
        gfx_obj_update_layout(bar);
        EXPECT_STREQ(gfx_label_get_text(label), c.text);
        EXPECT_EQ(gfx_obj_get_height(bar), c.bar_height) << int(c.percent);
        // Whatever the height, the bar's bottom edge stays at y = 16. For 50 %, y is 9 and the
        // height 7.
        EXPECT_EQ(gfx_obj_get_y(bar) + gfx_obj_get_height(bar), 16) << "the bar fills from the bottom";
    }
    EXPECT_TRUE(hidden(charging));
    battery_status_indicator_set_charging(battery, true);
    EXPECT_FALSE(hidden(charging));
    battery_status_indicator_set_error(battery, true);
    // An error hides the charge bar and shows the error mark. Clearing the error brings the bar
    // back and hides the mark.
    EXPECT_TRUE(hidden(bar));
    EXPECT_FALSE(hidden(error));
    battery_status_indicator_set_error(battery, false);
    EXPECT_FALSE(hidden(bar));
    EXPECT_TRUE(hidden(error));
    gfx_obj_delete(parent);
    gui_unlock(g_gui);
}

TEST_F(StatusBarTest, FullChargerShowsAHundredWhateverTheGaugeSays) {
    // With the second argument true, a gauge reading of 93 is shown as 100. With it false, 93
    // passes through, but 140 is still capped at 100.
    EXPECT_EQ(status_bar_shown_charge(93, true), 100);
    EXPECT_EQ(status_bar_shown_charge(93, false), 93);
    EXPECT_EQ(status_bar_shown_charge(140, false), 100);
}

// The panel itself: after start the battery outline stands in the right-hand column, and a Wi-Fi event
// posted to the service brings up its picture at the top of the column.
TEST_F(StatusBarTest, TheColumnAppearsOnTheBackPanel) {
    BackPanelState state;
    // The battery outline must put at least 40 lit pixels into the column's rows 40..79, x
    // 148..159; until the service has drawn, the wait keeps polling.
    ASSERT_TRUE(wait_for([&] {
        back_panel_get_state(&state);
        return lit(state, 148, 40, 159, 79) >= 40;
    })) << "no battery outline in the status column";
    // All of the panel left of x = 148 must stay dark.
    EXPECT_EQ(lit(state, 0, 0, 147, 79), 0) << "the status bar draws only in its column";
    EXPECT_EQ(lit(state, 148, 0, 159, 12), 0) << "Bluetooth and Wi-Fi are hidden while unknown";

    // The event is zeroed first so that any field not set here reaches the service as 0. It is
    // handled on the service's thread, so the picture is waited for, not checked at once.
    StatusBarEvent event = {};
    event.type = StatusBarEventTypeWifi;
    event.wifi = WifiStatusIndicatorStateConnected;
    status_bar_post_event(g_bar, &event);
    ASSERT_TRUE(wait_for([&] {
        back_panel_get_state(&state);
        // The Wi-Fi picture is expected in the column's top 15 rows.
        return lit(state, 148, 0, 159, 14) >= 10;
    })) << "the Wi-Fi picture did not appear";

    // STATUS_BAR_SNAPSHOT=file.png keeps the panel's picture, enlarged, to look at.
    if(const char* path = std::getenv("STATUS_BAR_SNAPSHOT")) {
        // Each panel pixel becomes a 4 × 4 block. level × 17 maps 0..15 onto 0..255, since 15 × 17
        // = 255.
        constexpr int kScale = 4;
        assets::Picture picture(BACK_PANEL_WIDTH * kScale, BACK_PANEL_HEIGHT * kScale);
        for(uint32_t y = 0; y < picture.height; y++) {
            for(uint32_t x = 0; x < picture.width; x++) {
                const uint8_t v = static_cast<uint8_t>(level(state, x / kScale, y / kScale) * 17);
                picture.set(x, y, v, v, v);
            }
        }
        std::string error;
        EXPECT_TRUE(assets::write_png(path, picture, &error)) << error;
    }
}

} // namespace
