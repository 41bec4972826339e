// Tests of the graphics toolkit: pixel-exact drawing on small displays, layout, text, images, timers,
// animations, scrolling, focus and the untrusted-input paths of the loaders.
#include "gfx_test_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// Reference arithmetic, written out independently of the toolkit's helpers.
uint8_t ref_mix(int fg, int bg, int a) { return (uint8_t)((fg * a + bg * (255 - a) + 127) / 255); }
uint8_t ref_blend(int f, int b, GfxBlendMode m) {
    switch(m) {
    case GfxBlendModeAdditive: return (uint8_t)std::min(255, f + b);
    case GfxBlendModeSubtractive: return (uint8_t)std::max(0, b - f);
    case GfxBlendModeMultiply: return (uint8_t)((f * b + 127) / 255);
    case GfxBlendModeDifference: return (uint8_t)std::abs(b - f);
    default: return (uint8_t)f;
    }
}
Rgb ref_put(Rgb fg, Rgb bg, int a, GfxBlendMode m = GfxBlendModeNormal) {
    return {ref_mix(ref_blend(fg.r, bg.r, m), bg.r, a), ref_mix(ref_blend(fg.g, bg.g, m), bg.g, a),
            ref_mix(ref_blend(fg.b, bg.b, m), bg.b, a)};
}
uint8_t ref_luma(Rgb c) { return (uint8_t)((c.r * 77 + c.g * 151 + c.b * 28 + 128) >> 8); }
GfxColor col(Rgb c) { return gfx_color_make(c.r, c.g, c.b); }

class Gfx : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gfx_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        gfx_test::init(dir_);
    }
    void TearDown() override {
        gfx_test::deinit();
        std::filesystem::remove_all(dir_);
    }

    GfxDisplay* display(GfxCoord w, GfxCoord h, GfxColorFormat cf) {
        uint32_t bpp = cf == GfxColorFormatL8 ? 1 : 3;
        buf_.assign((size_t)w * h * bpp, 0xAA);
        GfxDisplay* d = gfx_display_create(w, h);
        gfx_display_set_color_format(d, cf);
        gfx_display_set_buffer(d, buf_.data(), (uint32_t)buf_.size());
        gfx_display_set_user_data(d, this);
        gfx_display_set_flush_cb(d, [](GfxDisplay* disp, const GfxArea* area, uint8_t* b) {
            auto* self = static_cast<Gfx*>(gfx_display_get_user_data(disp));
            EXPECT_EQ(b, self->buf_.data());
            self->flushes_++;
            self->last_area_ = *area;
            gfx_display_flush_ready(disp);
        });
        disp_ = d;
        w_ = w;
        cf_ = cf;
        return d;
    }
    void refresh() { gfx_display_refresh_now(disp_); }
    Rgb px(GfxCoord x, GfxCoord y) const {
        const uint8_t* p = &buf_[((size_t)y * w_ + x) * 3];
        return {p[2], p[1], p[0]};
    }
    uint8_t grey(GfxCoord x, GfxCoord y) const { return buf_[(size_t)y * w_ + x]; }
    GfxObj* rect(GfxObj* parent, GfxCoord x, GfxCoord y, GfxCoord w, GfxCoord h, Rgb c, GfxOpa opa = 255) {
        GfxObj* o = gfx_obj_create(parent);
        gfx_obj_set_pos(o, x, y);
        gfx_obj_set_size(o, w, h);
        gfx_obj_set_style_bg_color(o, col(c), 0);
        gfx_obj_set_style_bg_opa(o, opa, 0);
        return o;
    }
    GfxObj* screen() { return gfx_display_get_screen_active(disp_); }
    // The display as characters: '#' where the pixel equals fg, '.' where it equals bg, '?' otherwise.
    std::string ascii(Rgb fg, Rgb bg, GfxCoord x0, GfxCoord y0, GfxCoord w, GfxCoord h) const {
        std::string s;
        for(GfxCoord y = y0; y < y0 + h; y++) {
            for(GfxCoord x = x0; x < x0 + w; x++) s += px(x, y) == fg ? '#' : (px(x, y) == bg ? '.' : '?');
            s += '\n';
        }
        return s;
    }
    void write_file(const std::string& rel, const std::vector<uint8_t>& bytes) {
        std::filesystem::path p = std::filesystem::path(dir_) / rel.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }

    std::string dir_;
    std::vector<uint8_t> buf_;
    GfxDisplay* disp_ = nullptr;
    GfxCoord w_ = 0;
    GfxColorFormat cf_ = GfxColorFormatRgb888;
    int flushes_ = 0;
    GfxArea last_area_ = {};
};

const Rgb kBlack = {0, 0, 0};
const Rgb kWhite = {255, 255, 255};

// ---------------------------------------------------------------------------------------------------------
// Displays, drawing and styles

TEST_F(Gfx, FillsGradientsAndLayersDrawPixelExact) {
    display(72, 16, GfxColorFormatRgb888);
    gfx_obj_set_style_bg_color(screen(), col({10, 20, 30}), 0);
    gfx_obj_set_style_bg_opa(screen(), 255, 0);
    rect(screen(), 2, 3, 10, 4, {200, 0, 0});
    // Horizontal gradient with per-stop opacity over the screen colour.
    GfxObj* g = rect(screen(), 20, 0, 11, 2, {0, 0, 0});
    gfx_obj_set_style_bg_grad_color(g, col({255, 128, 0}), 0);
    gfx_obj_set_style_bg_grad_dir(g, GfxGradDirHor, 0);
    gfx_obj_set_style_bg_main_opa(g, 255, 0);
    gfx_obj_set_style_bg_grad_opa(g, 51, 0);
    // Vertical gradient at half opacity.
    GfxObj* v = rect(screen(), 40, 0, 2, 16, {0, 255, 0}, 128);
    gfx_obj_set_style_bg_grad_color(v, col({0, 0, 255}), 0);
    gfx_obj_set_style_bg_grad_dir(v, GfxGradDirVer, 0);
    // Layers: the system layer covers the top layer covers the screen.
    rect(gfx_display_get_layer_top(disp_), 60, 0, 4, 4, {1, 2, 3});
    rect(gfx_display_get_layer_sys(disp_), 62, 2, 4, 4, {4, 5, 6});
    rect(gfx_display_get_layer_bottom(disp_), 0, 0, 72, 16, {9, 9, 9});  // hidden by the opaque screen
    refresh();
    ASSERT_EQ(flushes_, 1);

    const Rgb bg = {10, 20, 30};
    for(GfxCoord y = 0; y < 16; y++) {
        for(GfxCoord x = 0; x < 72; x++) {
            Rgb e = bg;
            if(x >= 2 && x < 12 && y >= 3 && y < 7) e = {200, 0, 0};
            if(x >= 20 && x <= 30 && y < 2) {
                int t = (x - 20) * 255 / 10;
                Rgb c = {ref_mix(255, 0, t), ref_mix(128, 0, t), 0};
                e = ref_put(c, bg, ref_mix(51, 255, t));
            }
            if(x >= 40 && x < 42) {
                int t = y * 255 / 15;
                e = ref_put({0, ref_mix(0, 255, t), ref_mix(255, 0, t)}, bg, 128);
            }
            if(x >= 60 && x < 64 && y < 4) e = {1, 2, 3};
            if(x >= 62 && x < 66 && y >= 2 && y < 6) e = {4, 5, 6};
            ASSERT_EQ(px(x, y), e) << "at " << x << "," << y;
        }
    }
}

TEST_F(Gfx, RoundedCornersAndBorderFollowPixelCentres) {
    display(16, 10, GfxColorFormatRgb888);
    GfxObj* o = rect(screen(), 1, 1, 12, 8, kWhite);
    gfx_obj_set_style_radius(o, 3, 0);
    gfx_obj_set_style_border_width(o, 1, 0);
    gfx_obj_set_style_border_color(o, col({255, 0, 0}), 0);
    refresh();
    // 'b' border, '#' fill, '.' black.
    std::string s;
    for(GfxCoord y = 0; y < 10; y++) {
        for(GfxCoord x = 0; x < 16; x++) {
            Rgb p = px(x, y);
            s += p == Rgb{255, 0, 0} ? 'b' : (p == kWhite ? '#' : (p == kBlack ? '.' : '?'));
        }
        s += '\n';
    }
    EXPECT_EQ(s,
              "................\n"
              "..bbbbbbbbbb....\n"
              ".bb########bb...\n"
              ".b##########b...\n"
              ".b##########b...\n"
              ".b##########b...\n"
              ".b##########b...\n"
              ".bb########bb...\n"
              "..bbbbbbbbbb....\n"
              "................\n");
}

struct BlendCase {
    GfxBlendMode mode;
    GfxOpa opa;
};

class GfxBlend : public Gfx, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(GfxBlend, ModesCombineWithTheBackground) {
    const BlendCase c = GetParam();
    display(8, 4, GfxColorFormatRgb888);
    const Rgb base = {100, 150, 200}, fg = {180, 60, 250};
    rect(screen(), 0, 0, 8, 4, base);
    GfxObj* top = rect(screen(), 2, 1, 4, 2, fg, c.opa);
    gfx_obj_set_style_blend_mode(top, c.mode, 0);
    refresh();
    EXPECT_EQ(px(3, 1), ref_put(fg, base, c.opa, c.mode));
    EXPECT_EQ(px(0, 0), base);
    // The same on a grey display: the colour is turned grey first.
    gfx_display_delete(disp_);
    display(8, 4, GfxColorFormatL8);
    rect(screen(), 0, 0, 8, 4, base);
    top = rect(screen(), 2, 1, 4, 2, fg, c.opa);
    gfx_obj_set_style_blend_mode(top, c.mode, 0);
    refresh();
    EXPECT_EQ(grey(3, 1), ref_mix(ref_blend(ref_luma(fg), ref_luma(base), c.mode), ref_luma(base), c.opa));
}

INSTANTIATE_TEST_SUITE_P(All, GfxBlend,
                         ::testing::Values(BlendCase{GfxBlendModeNormal, 200}, BlendCase{GfxBlendModeAdditive, 255},
                                           BlendCase{GfxBlendModeAdditive, 100}, BlendCase{GfxBlendModeSubtractive, 255},
                                           BlendCase{GfxBlendModeMultiply, 255}, BlendCase{GfxBlendModeMultiply, 77},
                                           BlendCase{GfxBlendModeDifference, 255}));

TEST_F(Gfx, SubtreeOpacityAndClippingToTheParent) {
    display(16, 8, GfxColorFormatRgb888);
    GfxObj* parent = rect(screen(), 2, 2, 6, 4, {0, 0, 200});
    gfx_obj_set_style_opa(parent, 128, 0);
    // The child reaches out of its parent on the left and bottom; it is cut at the parent's edge.
    GfxObj* child = rect(parent, -3, 1, 5, 10, {255, 255, 0});
    (void)child;
    refresh();
    Rgb parent_px = ref_put({0, 0, 200}, kBlack, 128);
    Rgb child_px = ref_put({255, 255, 0}, parent_px, 128);
    EXPECT_EQ(ascii(child_px, parent_px, 2, 2, 6, 4), "......\n##....\n##....\n##....\n");
    EXPECT_EQ(px(1, 3), kBlack);
    EXPECT_EQ(px(3, 7), kBlack);
    // Opacity 0 on the parent hides the whole subtree.
    gfx_obj_set_style_opa(parent, 0, 0);
    refresh();
    EXPECT_EQ(px(2, 3), kBlack);
}

TEST_F(Gfx, OnlyChangedAreasAreRedrawnAndTheWholeBufferIsFlushed) {
    display(32, 8, GfxColorFormatRgb888);
    GfxObj* a = rect(screen(), 1, 1, 4, 4, kWhite);
    rect(screen(), 20, 1, 4, 4, kWhite);
    refresh();
    EXPECT_EQ(flushes_, 1);
    refresh();
    EXPECT_EQ(flushes_, 1) << "nothing changed, nothing flushed";
    buf_[(size_t)(1 * 32 + 21) * 3] = 7;  // a mark inside the unchanged rectangle
    gfx_obj_set_style_bg_color(a, col({255, 0, 0}), 0);
    refresh();
    EXPECT_EQ(flushes_, 2);
    EXPECT_EQ(last_area_.x1, 1);
    EXPECT_EQ(last_area_.x2, 4);
    EXPECT_EQ(px(2, 2), (Rgb{255, 0, 0}));
    EXPECT_EQ(buf_[(size_t)(1 * 32 + 21) * 3], 7) << "an area outside the change was redrawn";
    gfx_obj_add_flag(a, GfxObjFlagHidden);
    refresh();
    EXPECT_EQ(px(2, 2), kBlack);
}

TEST_F(Gfx, StylesSelectByPartAndStateLocalStylesWin) {
    display(8, 4, GfxColorFormatRgb888);
    GfxStyle normal, focused, disabled;
    gfx_style_init(&normal);
    gfx_style_init(&focused);
    gfx_style_init(&disabled);
    gfx_style_set_bg_opa(&normal, 255);
    gfx_style_set_bg_color(&normal, col({1, 1, 1}));
    gfx_style_set_bg_color(&focused, col({2, 2, 2}));
    gfx_style_set_bg_color(&disabled, col({3, 3, 3}));
    GfxObj* o = gfx_obj_create(screen());
    gfx_obj_set_size(o, 8, 4);
    gfx_obj_add_style(o, &normal, 0);
    gfx_obj_add_style(o, &disabled, GfxStateDisabled);
    gfx_obj_add_style(o, &focused, GfxStateFocused);
    struct Case {
        uint16_t state;
        Rgb expect;
    } cases[] = {{0, {1, 1, 1}}, {GfxStateFocused, {2, 2, 2}}, {GfxStateDisabled, {3, 3, 3}},
                 {GfxStateFocused | GfxStateDisabled, {3, 3, 3}}, {GfxStateEdited, {1, 1, 1}}};
    for(const Case& c : cases) {
        gfx_obj_remove_state(o, 0xFFFF);
        gfx_obj_add_state(o, c.state);
        refresh();
        EXPECT_EQ(px(0, 0), c.expect) << "state " << c.state;
    }
    gfx_obj_remove_state(o, 0xFFFF);
    gfx_obj_set_style_bg_color(o, col({9, 9, 9}), GfxStateFocused);
    gfx_obj_add_state(o, GfxStateFocused);
    refresh();
    EXPECT_EQ(px(0, 0), (Rgb{9, 9, 9}));
    // Text colour is inherited from the parent.
    gfx_obj_set_style_text_color(screen(), col({5, 6, 7}), 0);
    GfxColor tc = gfx_obj_get_style_text_color(o, GfxPartMain);
    EXPECT_EQ(tc.red, 5);
    EXPECT_EQ(tc.blue, 7);
    gfx_obj_delete(o);
    gfx_style_reset(&normal);
    gfx_style_reset(&focused);
    gfx_style_reset(&disabled);
}

}  // namespace
