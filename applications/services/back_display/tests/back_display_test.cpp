// The back display converts frames and sends only the latest at frame sync.
#include "back_display.h"
#include "back_display_i.h"
#include "panels.h"

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "tavi/core/core.h"
#include "test_support/core.h"
#include "test_support/panels_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

BackDisplaySrv* g_srv = nullptr;

template <typename Condition>
bool wait_for(Condition condition) {
    return zuvotest::wait_for_panels(condition, std::chrono::seconds(10), 20);
}

BackPanelState panel() {
    BackPanelState state;
    back_panel_get_state(&state);
    return state;
}

class BackDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        back_panel_set_frame_sync_auto(false);
        g_srv = zuvotest::start_service<BackDisplaySrv>(back_display_srv, "BackDisplaySrv", 4096, RECORD_BACK_DISPLAY);
    }
};

TEST(BackDisplayConversion, LeftPixelGoesToTheLowNibbleAndLowBitsAreDropped) {
    struct Case {
        uint8_t left, right, expected;
    } cases[] = {
        {0x00, 0x00, 0x00},
        {0xFF, 0x00, 0x0F},
        {0x00, 0xFF, 0xF0},
        {0x1F, 0x2E, 0x21},
        {0x80, 0x7F, 0x78},
    };
    for(const Case& c : cases) {
        uint8_t source[2] = {c.left, c.right};
        uint8_t out = 0xAA;
        buffer_l8_to_l4(source, &out, 1);
        EXPECT_EQ(out, c.expected) << int(c.left) << "," << int(c.right);
    }
}

TEST_F(BackDisplay, AFrameReachesThePanelOnlyAtTheNextFrameSyncAndOnlyTheLast) {
    uint8_t first[BACK_DISPLAY_FRAME_SIZE];
    uint8_t second[BACK_DISPLAY_FRAME_SIZE];
    for(size_t i = 0; i < sizeof(first); i++) {
        first[i] = 0x10;
        second[i] = (uint8_t)(i % 2 ? 0xF0 : 0x30);
    }
    uint32_t frames_before = panel().frames;
    back_display_draw(g_srv, first);
    back_display_draw(g_srv, second);
    // Nothing is sent without a pulse; a pulse after both draws sends one frame.
    back_panel_pulse_frame_sync();
    ASSERT_TRUE(wait_for([&] { return panel().frames != frames_before; }));
    back_panel_pulse_frame_sync();
    back_display_draw(g_srv, second);
    back_panel_pulse_frame_sync();
    ASSERT_TRUE(wait_for([&] { return panel().frames == frames_before + 2; }));
    BackPanelState state = panel();
    for(size_t i = 0; i < BACK_DISPLAY_PANEL_SIZE; i++) ASSERT_EQ(state.pixels[i], 0xF3) << i;
}

// The loop takes the draw bit, then swaps. A second draw between the two is swapped in by that pass; the next
// pass, woken by its bit, must not swap the previous frame back in.
TEST_F(BackDisplay, ADrawBetweenTakingTheDrawBitAndTheSwapIsNotUndone) {
    static uint8_t older[BACK_DISPLAY_FRAME_SIZE];
    static uint8_t newer[BACK_DISPLAY_FRAME_SIZE];
    memset(older, 0x50, sizeof(older));
    memset(newer, 0xA0, sizeof(newer));
    zuvotest::run_on_thread(
        [] {
            BackDisplaySrv* srv = back_display_alloc();
            back_display_draw(srv, older);
            back_display_process(srv, BackDisplayEventDraw | BackDisplayEventTearing);
            back_display_draw(srv, newer); // lands after the loop took the bit
            back_display_process(srv, BackDisplayEventDraw);
            back_display_process(srv, BackDisplayEventDraw); // the bit the second draw raised
            back_display_process(srv, BackDisplayEventTearing);
            back_display_free(srv);
        },
        "BackDisplayPass");
    const BackPanelState state = panel();
    for(size_t i = 0; i < BACK_DISPLAY_PANEL_SIZE; i++) ASSERT_EQ(state.pixels[i], 0xAA) << i;
}

// The GUI hands its next frame over while the panel still takes the previous one.
TEST_F(BackDisplay, DrawingDoesNotWaitForTheTransferToThePanel) {
    static uint8_t first[BACK_DISPLAY_FRAME_SIZE];
    static uint8_t second[BACK_DISPLAY_FRAME_SIZE];
    memset(first, 0x30, sizeof(first));
    memset(second, 0xC0, sizeof(second));
    back_display_draw(g_srv, first);
    back_panel_hold_transfers(true);
    back_panel_pulse_frame_sync();
    ASSERT_TRUE(wait_for([] { return back_panel_transfers_waiting() == 1; }));

    std::atomic<bool> drawn{false};
    std::thread gui([&] {
        back_display_draw(g_srv, second);
        drawn = true;
    });
    EXPECT_TRUE(wait_for([&] { return drawn.load(); })) << "the draw waited for the transfer";
    back_panel_hold_transfers(false);
    gui.join();
    ASSERT_TRUE(wait_for([] { return back_panel_transfers_waiting() == 0 && panel().pixels[0] == 0x33; }));

    back_panel_pulse_frame_sync();
    ASSERT_TRUE(wait_for([] { return panel().pixels[0] == 0xCC; }));
}

TEST_F(BackDisplay, ContrastAndCountedSleep) {
    back_display_set_contrast(g_srv, BackDisplayContrast{200});
    ASSERT_TRUE(wait_for([] { return panel().contrast == 200; }));

    back_display_sleep_mode(g_srv, true);
    back_display_sleep_mode(g_srv, true);
    ASSERT_TRUE(wait_for([] { return panel().sleeping; }));
    back_display_sleep_mode(g_srv, false);
    back_display_set_contrast(g_srv, BackDisplayContrast{201});
    ASSERT_TRUE(wait_for([] { return panel().contrast == 201; }));
    EXPECT_TRUE(panel().sleeping) << "one holder is left";
    back_display_sleep_mode(g_srv, false);
    ASSERT_TRUE(wait_for([] { return !panel().sleeping; }));
    // A wake with no holder must not leave the count below zero.
    back_display_sleep_mode(g_srv, false);
    back_display_sleep_mode(g_srv, true);
    ASSERT_TRUE(wait_for([] { return panel().sleeping; }));
    back_display_sleep_mode(g_srv, false);
    ASSERT_TRUE(wait_for([] { return !panel().sleeping; }));
}

} // namespace
