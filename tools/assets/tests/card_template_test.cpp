// The card's default content reads back through the firmware's readers: every font loads and has the
// glyphs the screens show at its nominal size, every picture decodes at the size its name gives, every
// animation plays through without a frame error.
#include "anim_file.h"

#include "gfx.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "tavi/core/core.h"
#include "test_support/gfx_port.h"
#include "test_support/host_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Every path the tests check is taken relative to this root, which the build supplies through the
// CARD_EXTERNAL macro.
const fs::path kCard = CARD_EXTERNAL;

Bytes read_file(const fs::path& path) {
    return zuvotest::read_host_bytes(path);
}

// Walks the whole card tree recursively and keeps regular files whose extension matches exactly,
// dot included, so ".font" never matches "x.fonts". A missing card gives an empty list, which each
// content test's ASSERT_FALSE(empty) turns into a failure rather than a silent pass.
std::vector<fs::path> files_with(const std::string& extension) {
    std::vector<fs::path> out;
    if(!fs::exists(kCard)) return out;
    for(const auto& entry : fs::recursive_directory_iterator(kCard)) {
        if(entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
    }
    return out;
}

// "name_WxH.ext" -> W, H.
bool size_from_name(const fs::path& path, int* w, int* h) {
    std::smatch m;
    const std::string stem = path.stem().string();
    // The match is anchored to the end of the stem, so "battery_charging_4x7" gives W 4 and H 7. A
    // name without the suffix returns false and leaves w and h untouched. A digit run too long for
    // int makes stoi throw.
    if(!std::regex_search(stem, m, std::regex("_(\\d+)x(\\d+)$"))) return false;
    *w = std::stoi(m[1]);
    *h = std::stoi(m[2]);
    return true;
}

class CardTemplate : public ::testing::Test {
protected:
    // Runs once for the whole suite, before the first SetUp, so the host runtime is already
    // running when each test initialises graphics.
    static void SetUpTestSuite() {
        tavi_host_start_detached();
    }
    // Each test gets its own graphics init, paired with gfx_deinit in TearDown, so one test's
    // fonts or buffers do not carry into the next.
    void SetUp() override {
        zuvotest::gfx_init_on_host();
    }
    void TearDown() override {
        gfx_deinit();
    }
};

// Checks only that each listed path exists as a regular file under the card; a directory with that
// name fails.
TEST_F(CardTemplate, HoldsEveryFileTheScreensName) {
    const char* expected[] = {
        "shared/fonts/zuvo_regular_5.font",
        "shared/fonts/zuvo_regular_7.font",
        "shared/fonts/zuvo_regular_9.font",
        "shared/fonts/zuvo_bold_10.font",
        "shared/fonts/zuvo_regular_14.font",
        "shared/fonts/zuvo_bold_7.font",
        "shared/fonts/zuvo_condensed_7.font",
        "shared/fonts/zuvo_superscript_7.font",
        "apps_assets/status_bar/images/ble_disconnected_8x8.image",
        "apps_assets/status_bar/images/ble_connecting_8x8.image",
        "apps_assets/status_bar/images/ble_8x8.image",
        "apps_assets/status_bar/images/wifi_disconnected_8x8.image",
        "apps_assets/status_bar/images/wifi_connecting_8x8.image",
        "apps_assets/status_bar/images/wifi_8x8.image",
        "apps_assets/status_bar/images/sound_on_8x8.image",
        "apps_assets/status_bar/images/sound_off_8x8.image",
        "apps_assets/status_bar/images/usb_8x12.image",
        "apps_assets/status_bar/images/battery_8x18.image",
        "apps_assets/status_bar/images/battery_charging_4x7.image",
        "apps_assets/status_bar/images/battery_error_2x9.image",
        "shared/animations/spinner_front_8x8.anim",
        "shared/animations/spinner_back_16x16.anim",
        "shared/images/start_11x11.image",
        "shared/images/setup_11x11.image",
        "shared/images/apps_menu_back_12x12.image",
        "shared/images/active_indicator_left_28x7.image",
        "shared/images/active_indicator_right_28x7.image",
    };
    // EXPECT rather than ASSERT, so one run reports every missing file, each tagged with its path.
    for(const char* path : expected) EXPECT_TRUE(fs::is_regular_file(kCard / path)) << path;
}

TEST_F(CardTemplate, FontsLoadWithTheirGlyphsAtTheirNominalSize) {
    const auto fonts = files_with(".font");
    ASSERT_FALSE(fonts.empty());
    for(const fs::path& path : fonts) {
        const Bytes data = read_file(path);
        GfxFont* font = gfx_font_load_from_memory(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_NE(font, nullptr) << path;
        // Covers printable ASCII without the space, 0x21 to 0x7E, which is 94 characters; each
        // needs both glyph info and a bitmap.
        for(uint32_t c = 0x21; c <= 0x7E; c++) {
            GfxGlyphInfo info;
            EXPECT_TRUE(gfx_font_get_glyph_info(font, c, 0, &info)) << path << " U+" << std::hex << c;
            // box_w is widened to size_t before the multiply; the buffer is one byte larger than
            // box_w × box_h.
            std::vector<uint8_t> bitmap(size_t{info.box_w} * info.box_h + 1);
            EXPECT_TRUE(gfx_font_get_glyph_bitmap(font, info.glyph_id, bitmap.data(), static_cast<uint32_t>(bitmap.size())));
        }
        GfxGlyphInfo infinity;
        // The infinity sign, U+221E, lies outside the ASCII loop, so it is checked on its own.
        EXPECT_TRUE(gfx_font_get_glyph_info(font, 0x221E, 0, &infinity)) << path << ": no infinity sign";
        // Space is below the loop's range, and it may have an empty box, so it is checked only for
        // a positive advance width.
        EXPECT_GT(gfx_font_get_glyph_width(font, ' ', 0), 0) << path;

        // zuvo_<style>_<size>: capitals or digits are <size> pixels high; superscript sits on the
        // digits' top line with smaller figures.
        const std::string stem = path.stem().string();
        // The size is the text after the last underscore: "zuvo_bold_10" gives 10. A non-numeric
        // tail makes stoi throw.
        const int size = std::stoi(stem.substr(stem.rfind('_') + 1));
        GfxGlyphInfo cap, digit;
        ASSERT_TRUE(gfx_font_get_glyph_info(font, 'H', 0, &cap));
        ASSERT_TRUE(gfx_font_get_glyph_info(font, '0', 0, &digit));
        // Superscript digits must end on the size line while sitting above the baseline. For
        // zuvo_superscript_7, a '0' with ofs_y 2 and box_h 5 passes, since 2 + 5 = 7 and 2 > 0.
        if(stem.find("superscript") != std::string::npos) {
            EXPECT_EQ(digit.ofs_y + digit.box_h, size) << path;
            EXPECT_GT(digit.ofs_y, 0) << path;
        } else {
            // Either 'H' or '0' may carry the nominal height, so a font whose capitals run one
            // pixel taller than its digits still passes.
            EXPECT_TRUE(cap.box_h == size || digit.box_h == size) << path << " H " << cap.box_h << " 0 " << digit.box_h;
            EXPECT_EQ(digit.ofs_y, 0) << path << ": digits stand on the baseline";
        }
        gfx_font_free(font);
    }
}

TEST_F(CardTemplate, PicturesDecodeAtTheSizeOfTheirName) {
    const auto images = files_with(".image");
    ASSERT_FALSE(images.empty());
    for(const fs::path& path : images) {
        const Bytes file = read_file(path);
        // A file needs the 12-byte header read below; a shorter file would make the fixed offsets
        // run off the end.
        ASSERT_GE(file.size(), 12u) << path;
        GfxImageDsc dsc = {};
        // The header as read here: byte 1 holds the colour format, bytes 4–5, 6–7 and 8–9 hold
        // width, height and stride as little-endian 16-bit values, and pixel data starts at byte
        // 12. For example, bytes 4–5 of 0x1C 0x00 give w 28.
        dsc.header.cf = file[1];
        dsc.header.w = static_cast<uint16_t>(file[4] | file[5] << 8);
        dsc.header.h = static_cast<uint16_t>(file[6] | file[7] << 8);
        dsc.header.stride = static_cast<uint16_t>(file[8] | file[9] << 8);
        dsc.data = file.data() + 12;
        dsc.data_size = static_cast<uint32_t>(file.size() - 12);
        // Wraps the descriptor as a descriptor-type source for the bin decoder's open_cb, which
        // fills decoded; the sizes are then checked on decoded, not on the raw header.
        GfxImageSrc src = {GfxImageSrcDsc, nullptr, &dsc};
        GfxImageDsc decoded = {};
        ASSERT_EQ(gfx_image_decoder_bin.open_cb(&src, &decoded, nullptr), GfxResultOk) << path;
        int w = 0, h = 0;
        ASSERT_TRUE(size_from_name(path, &w, &h)) << path;
        EXPECT_EQ(decoded.header.w, w) << path;
        EXPECT_EQ(decoded.header.h, h) << path;
        gfx_mem_free(const_cast<uint8_t*>(decoded.data));
    }
}

TEST_F(CardTemplate, AnimationsPlayThroughAtTheSizeOfTheirName) {
    const auto anims = files_with(".anim");
    ASSERT_FALSE(anims.empty());
    for(const fs::path& path : anims) {
        const Bytes file = read_file(path);
        // The animation reads from file, and file stays alive until anim_file_free at the end of
        // the same iteration.
        AnimFile* anim = anim_file_alloc_memory(file.data(), file.size());
        ASSERT_NE(anim, nullptr) << path;
        const AnimFileInfo info = anim_file_info(anim);
        int w = 0, h = 0;
        ASSERT_TRUE(size_from_name(path, &w, &h)) << path;
        EXPECT_EQ(info.width, w) << path;
        EXPECT_EQ(info.height, h) << path;
        EXPECT_GT(info.fps, 0) << path;
        // The output buffer is sized from the reported info and attached before a section is
        // chosen and frames are stepped.
        Bytes out(info.out_buffer_size);
        anim_file_set_out_buf(anim, out.data());
        // Looping the "default" section and stepping twice the frame count crosses the wrap point
        // once. For example, 12 frames give 24 steps, and an error flag on any step fails with its
        // step number.
        ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagLoop, "default"));
        for(uint32_t i = 0; i < info.frames * 2; i++) {
            ASSERT_EQ(anim_file_frame(anim).flags & AnimFileFrameFlagError, 0u) << path << " step " << i;
        }
        anim_file_free(anim);
    }
}

} // namespace
