// The Lottie service and module: slot resolution, loading from the card, rendering frames with slot
// overrides, documents without a frame rate, and the module on the running GUI.
#include "lottie_animation.h"
#include "lottie_service.h"
#include "lottie_slots.h"

#include "back_display.h"
#include "front_display.h"
#include "gui/gui.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "sdcard_host.h"
#include "storage.h"
#include "tavi/core/core.h"
#include "test_support/gui_services.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A 10 × 10 square filled with the colour of slot "fill" (red), ten frames at 10 fps.
std::string square(double fps = 10, int frames = 10) {
    // The fill's own colour is green [0,1,0,1], but its "sid" names slot "fill", which holds red
    // [1,0,0,1]. A resolved document therefore shows red, and a leftover green means the slot was
    // not applied. Here fps sets "fr" and frames sets both "op" values.
    return R"({"v":"5.7.0","fr":)" + std::to_string(fps) + R"(,"ip":0,"op":)" + std::to_string(frames) +
           R"(,"w":10,"h":10,"layers":[{"ty":4,"ind":1,"ip":0,"op":)" + std::to_string(frames) +
           R"(,"st":0,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"p":{"a":0,"k":[5,5,0]},)"
           R"("a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},"shapes":[{"ty":"rc","d":1,)"
           R"("s":{"a":0,"k":[10,10]},"p":{"a":0,"k":[0,0]},"r":{"a":0,"k":0}},)"
           R"({"ty":"fl","c":{"sid":"fill","a":0,"k":[0,1,0,1]},"o":{"a":0,"k":100}}]}],)"
           R"("slots":{"fill":{"p":{"a":0,"k":[1,0,0,1]}}}})";
}

// An override that makes slot "fill" blue, in the same {"slot id": {"p": ...}} shape the service
// takes.
constexpr const char* kBlue = R"({"fill":{"p":{"a":0,"k":[0,0,1,1]}}})";

// Reads the colour written into layers[0].shapes[1].c.k, which is the fill of square(). A failed
// resolution returns "refused" instead of a colour.
std::string resolved_colour(const std::string& document, const char* overrides) {
    char* out = nullptr;
    if(!lottie_slots_resolve(document.data(), document.size(), overrides, &out)) return "refused";
    cJSON* root = cJSON_Parse(out);
    lottie_slots_free(out);
    const cJSON* fill = cJSON_GetArrayItem(
        cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "layers"), 0), "shapes"), 1);
    char* text = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(fill, "c"), "k"));
    std::string result = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return result;
}

TEST(LottieSlots, SlotValuesAreWrittenIntoThePropertiesThatNameThem) {
    EXPECT_EQ(resolved_colour(square(), nullptr), "[1,0,0,1]");
    EXPECT_EQ(resolved_colour(square(), kBlue), "[0,0,1,1]");
    // An override for a slot the document does not use changes nothing else.
    EXPECT_EQ(resolved_colour(square(), R"({"other":{"p":{"a":0,"k":[0,0,0,1]}}})"), "[1,0,0,1]");
    // An array is valid JSON but not an object, so it is refused just like broken text.
    EXPECT_EQ(resolved_colour(square(), "[1,2]"), "refused");
    EXPECT_EQ(resolved_colour(square(), "{not json"), "refused");
    // The document itself must be an object; "[]" is refused even without overrides.
    EXPECT_EQ(resolved_colour("[]", nullptr), "refused");
}

std::mutex g_mutex;
std::vector<uint8_t> g_last;
std::atomic<int> g_frames{0};

// The context points at the frame size in bytes, which is 400 for the 10 × 10 canvas. This runs on
// the service thread, so the copy is guarded by the mutex and the counter is atomic.
void on_frame(const uint8_t* buffer, void* context) {
    const size_t size = *static_cast<size_t*>(context);
    std::lock_guard lock(g_mutex);
    g_last.assign(buffer, buffer + size);
    g_frames++;
}

// The centre pixel of the last frame as 0xAARRGGBB (memory order blue, green, red, alpha).
uint32_t centre() {
    std::lock_guard lock(g_mutex);
    // Pixel (5, 5) of a 10-pixel-wide ARGB canvas starts at byte (5 × 10 + 5) × 4 = 220.
    const uint8_t* p = &g_last[(5 * 10 + 5) * 4];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

template <typename Condition>
bool wait_for(Condition condition) {
    // Polls every 5 ms and gives up after 20 s; it returns whether the condition became true.
    return zuvotest::wait_until(condition, std::chrono::seconds(20), std::chrono::milliseconds(5));
}

LottieService* g_service = nullptr;
Gui* g_gui = nullptr;

class LottieServiceTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every test shares one service and one GUI.
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        const fs::path root = zuvotest::make_temp_dir("/tmp/lottie_");
        const fs::path dir = root / "card/external/shared/lottie";
        fs::create_directories(dir);
        // The four files cover the cases the tests use: a normal document, a frame rate of 0, zero
        // frames ("op" 0), and truncated JSON. The tests open them under /ext/shared/lottie.
        std::ofstream(dir / "square.json") << square();
        std::ofstream(dir / "no_rate.json") << square(0, 10);
        std::ofstream(dir / "no_frames.json") << square(10, 0);
        std::ofstream(dir / "broken.json") << "{\"v\": ";
        zuvotest::use_host_card(root / "card");
        zuvotest::create_gui_stand_in_records();
        zuvotest::start_storage_service();
        // Storage is started before the Lottie service, and the GUI services last.
        g_service = zuvotest::start_service<LottieService>(lottie_srv, "LottieSrv", 32768, RECORD_LOTTIE);
        g_gui = zuvotest::start_gui_services();
    }
};

TEST_F(LottieServiceTest, RendersFramesAndAppliesSlotOverrides) {
    size_t size = 400;
    g_frames = 0;
    LottieServiceTask* task = lottie_service_task_alloc(g_service, on_frame, &size);
    LottieServiceTaskInfo info;
    // Without a source, get_info, start and override_slot all report false.
    EXPECT_FALSE(lottie_service_task_get_info(task, &info)) << "no source yet";
    EXPECT_FALSE(lottie_service_task_start(task));
    EXPECT_FALSE(lottie_service_task_override_slot(task, kBlue));
    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/shared/lottie/square.json"));
    ASSERT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_width, 10u);
    EXPECT_EQ(info.canvas_height, 10u);
    // 10 × 10 × 4 = 400, which matches the size passed to on_frame.
    EXPECT_EQ(info.canvas_buf_size, 400u);
    ASSERT_TRUE(lottie_service_task_start(task));
    // start waits on the service thread, so the first frame has already been delivered when it
    // returns.
    EXPECT_GE(g_frames, 1) << "start renders one frame at once";
    // 0xFFFF0000 is opaque red, the document's own slot value.
    EXPECT_EQ(centre(), 0xFFFF0000u);
    // Frames keep coming at the document's rate.
    ASSERT_TRUE(wait_for([] { return g_frames >= 3; }));

    ASSERT_TRUE(lottie_service_task_override_slot(task, kBlue));
    const int after = g_frames;
    // Waits for at least two frames after the override before reading the last one.
    ASSERT_TRUE(wait_for([&] { return g_frames > after + 1; }));
    EXPECT_EQ(centre(), 0xFF0000FFu);
    // Text that is not JSON is refused while the animation keeps playing.
    EXPECT_FALSE(lottie_service_task_override_slot(task, "not json"));
    lottie_service_task_free(task);
    const int freed_at = g_frames;
    // Freed: no callback any more (the service handled the free before returning).
    lottie_service_task_free(lottie_service_task_alloc(g_service, nullptr, nullptr));
    EXPECT_EQ(g_frames, freed_at);
}

TEST_F(LottieServiceTest, BadFilesAreRefusedAndAStillDocumentDoesNotDivideByZero) {
    size_t size = 400;
    LottieServiceTask* task = lottie_service_task_alloc(g_service, on_frame, &size);
    // A missing file and a file that is not valid JSON both fail to load.
    EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/shared/lottie/missing.json"));
    EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/shared/lottie/broken.json"));
    LottieServiceTaskInfo info;
    // After only failed loads the task still has no source.
    EXPECT_FALSE(lottie_service_task_get_info(task, &info));
    // Without a frame rate or without frames the document shows one frame and starts no timer.
    for(const char* path : {"/ext/shared/lottie/no_rate.json", "/ext/shared/lottie/no_frames.json"}) {
        ASSERT_TRUE(lottie_service_task_set_source(task, path)) << path;
        g_frames = 0;
        EXPECT_TRUE(lottie_service_task_start(task)) << path;
        // Exactly one frame is checked right after start returns.
        EXPECT_EQ(g_frames, 1) << path;
    }
    lottie_service_task_free(task);
}

TEST_F(LottieServiceTest, TheModuleShowsTheFramesOnItsCanvas) {
    // The widget tree is only touched while the GUI lock is held.
    gui_lock(g_gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdFront);
    LottieAnimation* animation = lottie_animation_alloc(&root->obj);
    GfxObj* base = &lottie_animation_get_base(animation)->obj;
    ASSERT_TRUE(lottie_animation_set_source(animation, "/ext/shared/lottie/square.json"));
    // After layout, the base takes the document's 10 × 10 size.
    gfx_obj_update_layout(base);
    EXPECT_EQ(gfx_obj_get_width(base), 10);
    EXPECT_EQ(gfx_obj_get_height(base), 10);
    EXPECT_TRUE(lottie_animation_override_slot(animation, kBlue));
    // The canvas the frames are drawn into is the base's first child.
    GfxObj* canvas = gfx_obj_get_child(base, 0);
    // The lock is released before waiting so that other threads can take it while frames arrive.
    gui_unlock(g_gui);
    // The service's frames reach the canvas: its centre turns opaque blue.
    ASSERT_TRUE(wait_for([&] {
        gui_lock(g_gui);
        const uint8_t* p = gfx_canvas_get_buffer(canvas) + (5 * 10 + 5) * 4;
        // Memory order is blue, green, red, alpha, so opaque blue is byte 0 at 0xFF, byte 2 at 0
        // and byte 3 at 0xFF.
        const bool blue = p[0] == 0xFF && p[2] == 0 && p[3] == 0xFF;
        gui_unlock(g_gui);
        return blue;
    }));
    gui_lock(g_gui);
    // The animation is freed under the GUI lock, like the other calls on it.
    lottie_animation_free(animation);
    gui_unlock(g_gui);
}

} // namespace
