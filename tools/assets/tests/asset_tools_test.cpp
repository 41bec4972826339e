// The asset tools, checked by decoding their output with the firmware's own readers: ".anim" files from
// the encoder program through the animation reader, ".image" files in every colour format through the
// toolkit's image decoder.
#include "anim_file.h"
#include "anim_writer.h"
#include "image_writer.h"
#include "picture.h"

#include "gfx.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "tavi/core/core.h"
#include "test_support/gfx_port.h"
#include "test_support/host_files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using assets::Picture;

Bytes read_file(const fs::path& path) {
    return zuvotest::read_host_bytes(path);
}

// Output is discarded; the tests only compare the returned status with zero.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class TempDir : public zuvotest::TempDir {
public:
    TempDir()
        : zuvotest::TempDir("/tmp/asset_tools_") {
    }
};

// Frame k: a colour ramp moving k pixels to the right, so that every frame differs and has runs.
Picture ramp_frame(uint32_t w, uint32_t h, uint32_t k) {
    Picture p(w, h);
    for(uint32_t y = 0; y < h; y++) {
        for(uint32_t x = 0; x < w; x++) {
            // Steps of 4 pixels, 40 apart and wrapping mod 256: x 0..3 give 0, 4..7 give 40, and x
            // 28 wraps to 24; blue grows 16 a row.
            const uint32_t v = ((x + k) / 4) * 40 % 256;
            p.set(x, y, static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(y * 16));
        }
    }
    return p;
}

class AnimEncodeTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started once for the whole suite, before any test reads an animation.
        tavi_host_start_detached();
    }
};

TEST_F(AnimEncodeTool, ManifestFramesAndSectionsDecodeWithTheReader) {
    // Each colour format gets its own directory, files and encoder run.
    for(const char* format : {"rgb888", "gray4"}) {
        TempDir dir;
        std::vector<Picture> frames;
        for(uint32_t k = 0; k < 5; k++) {
            frames.push_back(ramp_frame(72, 16, k));
            std::string error;
            char name[32];
            std::snprintf(name, sizeof(name), "f_%02u.png", k);
            ASSERT_TRUE(assets::write_png(dir.path() / name, frames.back(), &error)) << error;
        }
        std::ofstream(dir.path() / "a.manifest") << "# test\nfps 20\nformat " << format
                                                 << "\nframes f_%02d.png 0 3\nframe f_04.png 2\nsection tail 4 5\n";
        const fs::path out = dir.path() / "a.anim";
        ASSERT_EQ(run(std::string(ANIM_ENCODE) + " --manifest " + (dir.path() / "a.manifest").string() + " -o " +
                      out.string()),
                  0);
        const Bytes file = read_file(out);
        AnimFile* anim = anim_file_alloc_memory(file.data(), file.size());
        // A null result means the reader rejected the file.
        ASSERT_NE(anim, nullptr) << format;
        const AnimFileInfo info = anim_file_info(anim);
        EXPECT_EQ(info.fps, 20);
        EXPECT_EQ(info.frames, 6u);
        // The reader's output buffer is sized from the file's own info.
        Bytes output(info.out_buffer_size);
        anim_file_set_out_buf(anim, output.data());
        const assets::AnimColor color = std::string(format) == "gray4" ? assets::AnimColor::Gray4 : assets::AnimColor::Rgb888;
        // Display frames 0..5 show stored frames 0, 1, 2, 3, 4, 4.
        const uint32_t expected_frame[] = {0, 1, 2, 3, 4, 4};
        for(uint32_t step = 0; step < 6; step++) {
            const AnimFileFrameInfo result = anim_file_frame(anim);
            // Each call advances one display frame; the error flag must stay clear throughout.
            ASSERT_EQ(result.flags & AnimFileFrameFlagError, 0u);
            ASSERT_EQ(result.index, step);
            // The expected picture comes from the writer's own pack_frame, so it includes the
            // over-black and rounding steps.
            const Bytes packed = assets::pack_frame(frames[expected_frame[step]], color);
            for(uint32_t i = 0; i < 72 * 16; i++) {
                if(color == assets::AnimColor::Rgb888) {
                    ASSERT_EQ(output[i * 3], packed[i * 3]) << format << " step " << step << " pixel " << i;
                    ASSERT_EQ(output[i * 3 + 2], packed[i * 3 + 2]);
                } else {
                    // Gray4 output is expected as 3 bytes a pixel whose first byte is the 4-bit
                    // level times 16, e.g. level 8 as 128.
                    const uint8_t level = i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2] & 15;
                    ASSERT_EQ(output[i * 3], level * 16) << format << " step " << step << " pixel " << i;
                }
            }
        }
        // The last step showed stored frame 4 and tail begins on it too, so the test expects the
        // switch with no picture change and index 4.
        EXPECT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagNone, "tail"));
        const AnimFileFrameInfo tail = anim_file_frame(anim);
        EXPECT_EQ(tail.index, 4u);
        EXPECT_EQ(tail.flags, uint32_t{AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagNoChange});
        anim_file_free(anim);
    }
}

TEST_F(AnimEncodeTool, RefusesBadInput) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(assets::write_png(dir.path() / "a.png", ramp_frame(8, 8, 0), &error));
    ASSERT_TRUE(assets::write_png(dir.path() / "b.png", ramp_frame(9, 8, 0), &error));
    const std::string tool = std::string(ANIM_ENCODE) + " -o " + (dir.path() / "x.anim").string() + " ";
    const std::string a = (dir.path() / "a.png").string();
    const std::string b = (dir.path() / "b.png").string();
    // One 8x8 frame encodes; each later call changes one thing from it.
    EXPECT_EQ(run(tool + a), 0);
    EXPECT_NE(run(tool + a + " " + b), 0) << "frames of different sizes";
    EXPECT_NE(run(tool + "--section s:0:1 " + a), 0) << "section past the sequence";
    // rgb565 is not one of the animation colour formats, which are RGB888 and Gray4.
    EXPECT_NE(run(tool + "--format rgb565 " + a), 0);
    EXPECT_NE(run(tool + (dir.path() / "missing.png").string()), 0);
    // Only the output option, with no input frame.
    EXPECT_NE(run(tool), 0) << "no frames";
}

// The toolkit's image decoder on a port of plain host memory.
class ImageRoundTrip : public ::testing::Test {
protected:
    // Each test gets a fresh toolkit set up on the host and torn down after.
    void SetUp() override {
        zuvotest::gfx_init_on_host();
    }
    void TearDown() override {
        gfx_deinit();
    }
    // Decodes a file's bytes; the picture as RGBA, laid over black unless the decoded form has alpha.
    static bool decode(const Bytes& file, Picture* out, bool* has_alpha) {
        GfxImageDsc dsc = {};
        // Rebuilds the header fields from the file's little-endian bytes and hands the decoder
        // everything after the 12-byte header, palette and alpha plane included.
        dsc.header.cf = file[1];
        dsc.header.flags = static_cast<uint16_t>(file[2] | file[3] << 8);
        dsc.header.w = static_cast<uint16_t>(file[4] | file[5] << 8);
        dsc.header.h = static_cast<uint16_t>(file[6] | file[7] << 8);
        dsc.header.stride = static_cast<uint16_t>(file[8] | file[9] << 8);
        dsc.data = file.data() + assets::kImageHeaderSize;
        dsc.data_size = static_cast<uint32_t>(file.size() - assets::kImageHeaderSize);
        GfxImageSrc src = {GfxImageSrcDsc, nullptr, &dsc};
        GfxImageDsc decoded = {};
        // The decoded form is expected in one of the four formats handled below; any other fails
        // the decode.
        if(gfx_image_decoder_bin.open_cb(&src, &decoded, nullptr) != GfxResultOk) return false;
        *out = Picture(decoded.header.w, decoded.header.h);
        *has_alpha = false;
        for(uint32_t y = 0; y < decoded.header.h; y++) {
            for(uint32_t x = 0; x < decoded.header.w; x++) {
                const uint8_t* p = decoded.data + y * decoded.header.stride;
                switch(decoded.header.cf) {
                // Rgb888 and Argb8888 are stored blue first, so the bytes are swapped back to
                // RGBA.
                case GfxColorFormatRgb888: out->set(x, y, p[x * 3 + 2], p[x * 3 + 1], p[x * 3]); break;
                case GfxColorFormatArgb8888:
                    out->set(x, y, p[x * 4 + 2], p[x * 4 + 1], p[x * 4], p[x * 4 + 3]);
                    *has_alpha = true;
                    break;
                case GfxColorFormatL8: out->set(x, y, p[x], p[x], p[x]); break;
                case GfxColorFormatA8:
                    // A8 becomes white with that alpha, matching what the test expects for
                    // alpha-only formats.
                    out->set(x, y, 255, 255, 255, p[x]);
                    *has_alpha = true;
                    break;
                default: return false;
                }
            }
        }
        // The decoded pixels are freed with the toolkit's allocator once copied.
        gfx_mem_free(const_cast<uint8_t*>(decoded.data));
        return true;
    }
};

// A 7×3 picture (odd width, so sub-byte rows end in a partial byte) with transparency.
Picture test_picture(uint32_t colours) {
    // Colours in order: transparent black, opaque white, another opaque colour, and one at alpha
    // 128.
    const uint8_t palette[4][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {200, 40, 10, 255}, {20, 90, 250, 128}};
    Picture p(7, 3);
    for(uint32_t y = 0; y < 3; y++) {
        for(uint32_t x = 0; x < 7; x++) {
            // Colour index (x + 2y) mod colours: with 2 colours pixels alternate transparent black
            // and opaque white, with 4 all four appear.
            const uint8_t* c = palette[(x + y * 2) % colours];
            p.set(x, y, c[0], c[1], c[2], c[3]);
        }
    }
    return p;
}

TEST_F(ImageRoundTrip, EveryColourFormatDecodesToThePicture) {
    // Tolerances are about half a quantisation step: A2 levels are 85 apart, so up to 42.5 off,
    // hence 43; A4 steps of 17 give 9; 5-bit channels with steps near 8.2 get 5.
    struct Case {
        assets::ImageFormat format;
        uint32_t colours;   // distinct colours in the test picture
        int tolerance;      // per channel
        bool keeps_alpha;
        bool alpha_only;
    } cases[] = {
        {assets::ImageI1, 2, 0, true, false},      {assets::ImageI2, 4, 0, true, false},
        {assets::ImageI4, 4, 0, true, false},      {assets::ImageI8, 4, 0, true, false},
        {assets::ImageRgb888, 4, 0, false, false}, {assets::ImageArgb8888, 4, 0, true, false},
        {assets::ImageXrgb8888, 4, 0, false, false}, {assets::ImageRgb565, 4, 5, false, false},
        {assets::ImageArgb8565, 4, 5, true, false}, {assets::ImageRgb565A8, 4, 5, true, false},
        {assets::ImageA1, 2, 0, true, true},       {assets::ImageA2, 4, 43, true, true},
        {assets::ImageA4, 4, 9, true, true},       {assets::ImageA8, 4, 0, true, true},
        {assets::ImageL8, 4, 1, false, false},     {assets::ImageAl88, 4, 1, true, false},
    };
    for(const Case& c : cases) {
        const Picture source = test_picture(c.colours);
        Bytes file;
        std::string error;
        ASSERT_TRUE(assets::write_image(source, c.format, &file, &error)) << error;
        ASSERT_EQ(file[0], assets::kImageMagic);
        Picture decoded;
        bool has_alpha = false;
        ASSERT_TRUE(decode(file, &decoded, &has_alpha)) << assets::image_format_name(c.format);
        ASSERT_EQ(decoded.width, 7u);
        ASSERT_EQ(decoded.height, 3u);
        for(uint32_t y = 0; y < 3; y++) {
            for(uint32_t x = 0; x < 7; x++) {
                const uint8_t* s = source.px(x, y);
                const uint8_t* d = decoded.px(x, y);
                int expected[4];
                // Alpha-only formats decode as white with an alpha; the source picture is not
                // fully opaque, so the writer used alpha rather than luminance.
                if(c.alpha_only) {
                    expected[0] = expected[1] = expected[2] = 255;
                    expected[3] = s[3];
                } else if(c.format == assets::ImageL8 || c.format == assets::ImageAl88) {
                    uint8_t r = s[0], g = s[1], b = s[2];
                    // L8 has no alpha, so the colour is laid over black before luminance; AL88
                    // keeps alpha and takes the luminance of the raw colour.
                    if(c.format == assets::ImageL8) assets::over_black(s, &r, &g, &b);
                    expected[0] = expected[1] = expected[2] = assets::luminance(r, g, b);
                    expected[3] = c.keeps_alpha ? s[3] : 255;
                } else if(c.keeps_alpha) {
                    // Formats with alpha hold the straight colour.
                    for(int i = 0; i < 4; i++) expected[i] = s[i];
                } else {
                    uint8_t r, g, b;
                    assets::over_black(s, &r, &g, &b);
                    expected[0] = r;
                    expected[1] = g;
                    expected[2] = b;
                    expected[3] = 255;
                }
                // Fully transparent pixels have no colour to compare.
                const int channels_from = (c.keeps_alpha && expected[3] == 0) ? 3 : 0;
                for(int i = channels_from; i < 4; i++) {
                    // Alpha is exact except in alpha-only formats, where it is the quantised
                    // channel itself.
                    const int tolerance = i == 3 && !c.alpha_only ? 0 : c.tolerance;
                    ASSERT_NEAR(d[i], expected[i], tolerance) << assets::image_format_name(c.format) << " pixel " << x
                                                              << "," << y << " channel " << i;
                }
            }
        }
    }
}

TEST_F(ImageRoundTrip, TooManyColoursForAnIndexedFormatAreRefused) {
    Bytes file;
    std::string error;
    // test_picture(4) has four colours, and I1 holds two.
    EXPECT_FALSE(assets::write_image(test_picture(4), assets::ImageI1, &file, &error));
    // The error names the format.
    EXPECT_NE(error.find("I1"), std::string::npos);
}

TEST_F(ImageRoundTrip, TheProgramWritesWhatTheLibraryWrites) {
    TempDir dir;
    std::string error;
    const Picture source = test_picture(4);
    ASSERT_TRUE(assets::write_png(dir.path() / "in.png", source, &error));
    const fs::path out = dir.path() / "out.image";
    // Lower-case "i2" must be accepted; four colours fit I2's four entries.
    ASSERT_EQ(run(std::string(IMAGE_ENCODE) + " --format i2 " + (dir.path() / "in.png").string() + " " + out.string()), 0);
    Bytes expected;
    ASSERT_TRUE(assets::write_image(source, assets::ImageI2, &expected, &error));
    // The program's file must match the library's byte for byte.
    EXPECT_EQ(read_file(out), expected);
    // The same picture in I1 must fail with a nonzero status, reusing the output path.
    EXPECT_NE(run(std::string(IMAGE_ENCODE) + " --format i1 " + (dir.path() / "in.png").string() + " " + out.string()), 0);
}

} // namespace
