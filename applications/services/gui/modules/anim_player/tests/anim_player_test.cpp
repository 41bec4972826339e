// The animation player on the running GUI: playing a card animation in a loop, sections, pause and start,
// the load-error picture and unloading.
#include "anim_player.h"

#include "back_display.h"
#include "front_display.h"
#include "gui/gui.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "panels.h"
#include "sdcard_host.h"
#include "storage.h"
#include "tavi/core/core.h"
#include "test_support/gui_services.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

Gui* g_gui = nullptr;

struct Frames {
    std::atomic<int> count{0};
    std::atomic<uint32_t> first_flags{0};
    std::atomic<int> switches{0};
    std::atomic<int> looping{0};
    std::atomic<int> errors{0};
    std::atomic<uint32_t> last_index{0};
};

void on_frame(AnimPlayer*, const AnimFileFrameInfo* info, void* context) {
    auto* frames = static_cast<Frames*>(context);
    if(frames->count == 0) frames->first_flags = info->flags;
    if(info->flags & AnimFileFrameFlagSwitchToRequested) frames->switches++;
    frames->count++;
    frames->last_index = info->index;
    if(info->flags & AnimFileFrameFlagLooping) frames->looping++;
    if(info->flags & AnimFileFrameFlagError) frames->errors++;
}

template <typename Condition>
bool wait_for(Condition condition) {
    return zuvotest::wait_until(condition, std::chrono::seconds(20), std::chrono::milliseconds(5));
}

constexpr const char* kSpinner = "/ext/shared/animations/spinner_front_8x8.anim";

class AnimPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        const fs::path root = zuvotest::make_temp_dir("/tmp/anim_player_");
        zuvotest::copy_card_template(root / "card", CARD_EXTERNAL);
        zuvotest::use_host_card(root / "card");
        zuvotest::create_gui_stand_in_records();
        zuvotest::start_storage_service();
        g_gui = zuvotest::start_gui_services();
    }
    void SetUp() override {
        gui_lock(g_gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdFront);
        player_ = anim_player_alloc(&root->obj);
        anim_player_set_frame_callback(player_, on_frame, &frames_);
        gui_unlock(g_gui);
    }
    void TearDown() override {
        gui_lock(g_gui);
        anim_player_free(player_);
        gui_unlock(g_gui);
    }
    template <typename F>
    auto locked(F f) {
        gui_lock(g_gui);
        auto result = f();
        gui_unlock(g_gui);
        return result;
    }
    AnimPlayer* player_ = nullptr;
    Frames frames_;
};

TEST_F(AnimPlayerTest, PlaysTheDefaultSectionInALoop) {
    ASSERT_TRUE(locked([&] { return anim_player_set_source(player_, kSpinner); }));
    // 12 frames at 15 fps: every round reports Looping on its first frame.
    ASSERT_TRUE(wait_for([&] { return frames_.looping >= 2; }));
    EXPECT_EQ(frames_.errors, 0);
    EXPECT_EQ(locked([&] {
        GfxObj* base = &anim_player_get_base(player_)->obj;
        gfx_obj_update_layout(base);
        return gfx_obj_get_width(base) * 100 + gfx_obj_get_height(base);
    }), 8 * 100 + 8);
    // The same path again keeps the file playing.
    EXPECT_TRUE(locked([&] { return anim_player_set_source(player_, kSpinner); }));
}

TEST_F(AnimPlayerTest, PauseStopsTheStepsAndStartResumesThem) {
    ASSERT_TRUE(locked([&] { return anim_player_set_source(player_, kSpinner); }));
    ASSERT_TRUE(wait_for([&] { return frames_.count >= 2; }));
    ASSERT_TRUE(locked([&] { return anim_player_pause(player_); }));
    const int paused_at = frames_.count;
    // A helper timer counts the GUI's timer runs: after 40 of them (over 300 ms of GUI time, several of
    // the player's 66 ms periods) a running player would have stepped.
    static std::atomic<int> runs{0};
    runs = 0;
    GfxTimer* counter = locked([&] { return gfx_timer_create([](GfxTimer*) { runs++; }, 8, nullptr); });
    ASSERT_TRUE(wait_for([&] { return runs >= 40; }));
    locked([&] {
        gfx_timer_delete(counter);
        return 0;
    });
    EXPECT_EQ(frames_.count, paused_at);
    ASSERT_TRUE(locked([&] { return anim_player_start(player_); }));
    EXPECT_TRUE(wait_for([&] { return frames_.count > paused_at; }));
}

// Opening selects "default" in a loop quietly: no frame reports a switch nobody asked for. A section the
// caller asks for before the first frame is still reported on it.
TEST_F(AnimPlayerTest, OnlyRequestedSectionsReportASwitch) {
    struct Case {
        const char* name;
        const char* section;  // asked for right after opening, or none
        uint32_t flags;
        bool first_frame_switches;
    } cases[] = {
        {"opened", nullptr, 0, false},
        {"opened, then a section asked for", "default", AnimFilePlayFlagLoop, true},
        {"opened, then a section asked for after the current one", "default",
         AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        frames_.count = 0;
        frames_.looping = 0;
        frames_.switches = 0;
        frames_.first_flags = 0;
        SetUp();
        ASSERT_TRUE(locked([&] {
            return anim_player_set_source(player_, kSpinner) &&
                   (c.section == nullptr || anim_player_set_section(player_, c.flags, c.section));
        }));
        // The spinner loops; a section waiting for the current one starts where the first round ends.
        ASSERT_TRUE(wait_for([&] { return frames_.looping + frames_.switches >= 2; }));
        EXPECT_EQ((frames_.first_flags & AnimFileFrameFlagSwitchToRequested) != 0, c.first_frame_switches);
        EXPECT_EQ(frames_.switches, c.section != nullptr ? 1 : 0);
    }
}

TEST_F(AnimPlayerTest, SectionsAreRequestedThroughThePlayer) {
    ASSERT_TRUE(locked([&] { return anim_player_set_source(player_, kSpinner); }));
    EXPECT_TRUE(locked([&] { return anim_player_set_section(player_, AnimFilePlayFlagNone, "default"); }));
    EXPECT_FALSE(locked([&] { return anim_player_set_section(player_, AnimFilePlayFlagNone, "item-3"); }));
}

TEST_F(AnimPlayerTest, AMissingFileShowsTheErrorPictureAndNothingPlays) {
    EXPECT_FALSE(locked([&] { return anim_player_set_source(player_, "/ext/shared/animations/none.anim"); }));
    EXPECT_EQ(locked([&] {
        GfxObj* base = &anim_player_get_base(player_)->obj;
        gfx_obj_update_layout(base);
        return gfx_obj_get_width(base);
    }), 9);
    EXPECT_FALSE(locked([&] { return anim_player_start(player_); }));
    EXPECT_FALSE(locked([&] { return anim_player_set_section(player_, AnimFilePlayFlagNone, "default"); }));
    // Asking for the same missing path again still answers that nothing is loaded.
    EXPECT_FALSE(locked([&] { return anim_player_set_source(player_, "/ext/shared/animations/none.anim"); }));
}

TEST_F(AnimPlayerTest, ANullSourceUnloads) {
    ASSERT_TRUE(locked([&] { return anim_player_set_source(player_, kSpinner); }));
    EXPECT_FALSE(locked([&] { return anim_player_set_source(player_, nullptr); }));
    EXPECT_FALSE(locked([&] { return anim_player_pause(player_); }));
}

} // namespace
