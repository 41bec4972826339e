// The font registry: the baked path, reference counting, the fallback with its warning and the log lines.
#include "font_registry.h"

#include "gfx/gfx.h"
#include "kernel_host.h"
#include "lvgl_addons/fonts/lv_font_zuvo_regular_5.h"
#include "tavi/core/core.h"
#include "tavi_hal_host.h"
#include "test_support/gfx_port.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;

// Created once per suite at trace level, so the trace-level "baked" line is also captured.
zuvotest::LogCapture* g_log = nullptr;
fs::path g_root;
// Counts every file open by the toolkit through the host driver. It is reset before each test, so
// the open counts seen in a test are its own.
int g_opens = 0;

// Drive 'C' over a host directory standing for the card.
void* fs_open(const char* path, GfxFsMode, void*) {
    // The requested path is appended to the temporary root, so "/ext/shared/fonts/x.font" opens
    // "<root>/ext/shared/fonts/x.font".
    g_opens++;
    return std::fopen((g_root.string() + path).c_str(), "rb");
}
bool fs_close(void* f, void*) {
    return std::fclose(static_cast<FILE*>(f)) == 0;
}
bool fs_read(void* f, void* buf, uint32_t len, uint32_t* got, void*) {
    *got = static_cast<uint32_t>(std::fread(buf, 1, len, static_cast<FILE*>(f)));
    return true;
}
bool fs_seek(void* f, uint32_t pos, GfxFsWhence whence, void*) {
    // Maps the toolkit's whence values to the C library's one to one.
    const int w = whence == GfxFsWhenceSet ? SEEK_SET : whence == GfxFsWhenceCur ? SEEK_CUR : SEEK_END;
    return std::fseek(static_cast<FILE*>(f), pos, w) == 0;
}
bool fs_tell(void* f, uint32_t* pos, void*) {
    *pos = static_cast<uint32_t>(std::ftell(static_cast<FILE*>(f)));
    return true;
}
const GfxFsDriver kDriver = {'C', fs_open, fs_close, fs_read, nullptr, fs_seek, fs_tell, nullptr, nullptr, nullptr, nullptr};

class FontRegistryTest : public ::testing::Test {
protected:
    // Copies the two card fonts into a fresh temporary tree once for the suite. The built-in path
    // gets no file, so a read of it would fail.
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        g_log = new zuvotest::LogCapture(TaviLogLevelTrace);
        g_root = zuvotest::make_temp_dir("/tmp/font_registry_");
        fs::create_directories(g_root / "ext/shared/fonts");
        fs::copy_file(fs::path(CARD_FONTS) / "zuvo_regular_7.font", g_root / "ext/shared/fonts/zuvo_regular_7.font");
        fs::copy_file(fs::path(CARD_FONTS) / "zuvo_bold_10.font", g_root / "ext/shared/fonts/zuvo_bold_10.font");
    }
    static void TearDownTestSuite() {
        fs::remove_all(g_root);
    }
    // The toolkit is initialised before the driver is registered, and each test gets a new
    // registry. The log is cleared after the alloc so each test sees only its own lines.
    void SetUp() override {
        zuvotest::gfx_init_on_host();
        gfx_fs_register(&kDriver);
        registry_ = font_registry_alloc();
        g_log->clear();
        g_opens = 0;
    }
    void TearDown() override {
        font_registry_free(registry_);
        gfx_deinit();
    }
    static bool logged(const std::string& text) {
        return g_log->contains(text);
    }
    static size_t count_logged(const std::string& text) {
        return g_log->count(text);
    }
    FontRegistry* registry_ = nullptr;
};

constexpr const char* kRegular7 = "/ext/shared/fonts/zuvo_regular_7.font";
constexpr const char* kBold10 = "/ext/shared/fonts/zuvo_bold_10.font";

// Loads and unloads the built-in path without counting; two unloads in a row would otherwise drive
// a count below one.
TEST_F(FontRegistryTest, BakedPathNeverTouchesTheCardNorCounts) {
    const GfxFont* font = font_registry_load_font(registry_, "/ext/shared/fonts/zuvo_regular_5.font");
    EXPECT_EQ(font, &lv_font_zuvo_regular_5);
    EXPECT_EQ(g_opens, 0);
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_5.font\": baked"));
    font_registry_unload_font(registry_, font);
    font_registry_unload_font(registry_, font);
    // Built-in fonts never produce a "references=" log line, whether loaded or unloaded.
    EXPECT_FALSE(logged("references="));
}

TEST_F(FontRegistryTest, SecondLoadSharesTheFontAndTheLastUnloadFreesIt) {
    const GfxFont* first = font_registry_load_font(registry_, kRegular7);
    ASSERT_NE(first, &lv_font_zuvo_regular_5);
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_7.font\": references=1 (newly loaded)"));
    const GfxFont* second = font_registry_load_font(registry_, kRegular7);
    EXPECT_EQ(second, first);
    EXPECT_EQ(g_opens, 1);
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_7.font\": references=2 (+1)"));
    // The bold font opens a second file, which is why the open count reads 2 below and not 1.
    const GfxFont* other = font_registry_load_font(registry_, kBold10);
    EXPECT_NE(other, first);

    font_registry_unload_font(registry_, first);
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_7.font\": references=1 (-1)"));
    EXPECT_FALSE(logged("unloading"));
    // Still loaded: asking again counts up without reading the card.
    EXPECT_EQ(font_registry_load_font(registry_, kRegular7), first);
    // Two opens: the regular font once and the bold font once. The third regular load hit the
    // list.
    EXPECT_EQ(g_opens, 2);
    font_registry_unload_font(registry_, first);
    font_registry_unload_font(registry_, first);
    // Three loads minus three unloads reach zero, the count at which the entry is freed.
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_7.font\": references=0 (-1)"));
    EXPECT_TRUE(logged("Font \"/ext/shared/fonts/zuvo_regular_7.font\": unloading"));
    // Gone: the next request reads the file again.
    const GfxFont* again = font_registry_load_font(registry_, kRegular7);
    EXPECT_NE(again, &lv_font_zuvo_regular_5);
    // A third open, which shows the entry was really freed and the file is read again.
    EXPECT_EQ(g_opens, 3);
    font_registry_unload_font(registry_, again);
    font_registry_unload_font(registry_, other);
}

TEST_F(FontRegistryTest, MissingFileGivesTheBuiltInFontAndWarnsEveryTime) {
    for(int i = 0; i < 2; i++) {
        // Both calls return the built-in font and each warns, since a failure is never cached.
        EXPECT_EQ(font_registry_load_font(registry_, "/ext/shared/fonts/nope.font"), &lv_font_zuvo_regular_5);
    }
    EXPECT_EQ(count_logged("Font \"/ext/shared/fonts/nope.font\" failed to load, using default"), 2u);
    EXPECT_TRUE(logged("[FontRegistry]"));
    // Unloading the fallback must be ignored and must not crash.
    font_registry_unload_font(registry_, &lv_font_zuvo_regular_5);
}

// A pointer the registry never handed out reaches the end of the list scan and crashes. The log
// capture is detached so the crash text reaches standard error, where EXPECT_DEATH matches it.
TEST_F(FontRegistryTest, UnloadingAFontFromElsewhereIsAFault) {
    // The crash report goes to the console (here standard error) once no log handler takes it.
    EXPECT_DEATH(
        {
            g_log->detach();
            tavi_hal_console_set_fd(2);
            font_registry_unload_font(registry_, reinterpret_cast<const GfxFont*>(&g_root));
        },
        "\\[CRASH\\].*Font is not in the registry");
}

} // namespace
