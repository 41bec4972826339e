// Tests of the graphics toolkit: pixel-exact drawing on small displays, layout, text, images, timers,
// animations, scrolling, focus and the untrusted-input paths of the loaders.
#include "gfx_test_port.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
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
        // Everything the toolkit allocated came back once its displays, timers and cache were released.
        EXPECT_EQ(gfx_test::port().allocs, gfx_test::port().frees);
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
    // A 72 × 16 RGB888 display whose screen gets an opaque colour, so every pixel of the expected
    // picture starts from bg.
    display(72, 16, GfxColorFormatRgb888);
    gfx_obj_set_style_bg_color(screen(), col({10, 20, 30}), 0);
    gfx_obj_set_style_bg_opa(screen(), 255, 0);
    // A solid rectangle covering x 2..11 and y 3..6, with nothing drawn over it.
    rect(screen(), 2, 3, 10, 4, {200, 0, 0});
    // Horizontal gradient with per-stop opacity over the screen colour.
    GfxObj* g = rect(screen(), 20, 0, 11, 2, {0, 0, 0});
    // The gradient runs from black on the left to orange on the right. Its opacity runs from the
    // main 255 down to the gradient stop's 51.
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
    // One refresh gives exactly one flush for the whole picture.
    ASSERT_EQ(flushes_, 1);

    const Rgb bg = {10, 20, 30};
    for(GfxCoord y = 0; y < 16; y++) {
        for(GfxCoord x = 0; x < 72; x++) {
            Rgb e = bg;
            if(x >= 2 && x < 12 && y >= 3 && y < 7) e = {200, 0, 0};
            if(x >= 20 && x <= 30 && y < 2) {
                // The gradient position across the 11 pixels runs from t = 0 at x = 20 to 255 at x
                // = 30. At x = 25, t = 127, so red is ref_mix(255, 0, 127) = 127 and green
                // ref_mix(128, 0, 127) = 64.
                int t = (x - 20) * 255 / 10;
                Rgb c = {ref_mix(255, 0, t), ref_mix(128, 0, t), 0};
                // The opacity follows the same t, from the main 255 (ref_mix(51, 255, 0) = 255)
                // down to the gradient stop's 51, and the colour is put over bg at that opacity.
                e = ref_put(c, bg, ref_mix(51, 255, t));
            }
            if(x >= 40 && x < 42) {
                // The vertical position over 16 rows: y = 0 is pure green and y = 15 gives t =
                // 255, pure blue. The result is put over bg at 128.
                int t = y * 255 / 15;
                e = ref_put({0, ref_mix(0, 255, t), ref_mix(255, 0, t)}, bg, 128);
            }
            // The top-layer square comes first, then the system-layer square. The second wins
            // where they overlap at x 62..63, y 2..3.
            if(x >= 60 && x < 64 && y < 4) e = {1, 2, 3};
            if(x >= 62 && x < 66 && y >= 2 && y < 6) e = {4, 5, 6};
            ASSERT_EQ(px(x, y), e) << "at " << x << "," << y;
        }
    }
}

// The object sits at (1, 1), is 12 × 8, has radius 3 and a one-pixel red border. The expected map
// holds no '?', so every corner pixel must come out as pure border, fill or black, never a partial
// blend.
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
            // Each pixel is classified as border, fill or black. Anything else becomes '?' and
            // makes the comparison fail at once.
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

// One blend mode and one opacity for the parameterised blend test.
struct BlendCase {
    GfxBlendMode mode;
    GfxOpa opa;
};

// The pixel fixture with a BlendCase parameter.
class GfxBlend : public Gfx, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(GfxBlend, ModesCombineWithTheBackground) {
    const BlendCase c = GetParam();
    display(8, 4, GfxColorFormatRgb888);
    const Rgb base = {100, 150, 200}, fg = {180, 60, 250};
    rect(screen(), 0, 0, 8, 4, base);
    GfxObj* top = rect(screen(), 2, 1, 4, 2, fg, c.opa);
    gfx_obj_set_style_blend_mode(top, c.mode, 0);
    refresh();
    // This reads a pixel inside the top rectangle. For example, Additive at 255 gives (min(255,
    // 180 + 100), 60 + 150, min(255, 250 + 200)) = (255, 210, 255).
    EXPECT_EQ(px(3, 1), ref_put(fg, base, c.opa, c.mode));
    // Outside the top rectangle the base stays as drawn.
    EXPECT_EQ(px(0, 0), base);
    // The same on a grey display: the colour is turned grey first.
    gfx_display_delete(disp_);
    display(8, 4, GfxColorFormatL8);
    rect(screen(), 0, 0, 8, 4, base);
    top = rect(screen(), 2, 1, 4, 2, fg, c.opa);
    gfx_obj_set_style_blend_mode(top, c.mode, 0);
    refresh();
    // On L8 both colours are reduced to luma first. The mode and the opacity mix then work on
    // those single values.
    EXPECT_EQ(grey(3, 1), ref_mix(ref_blend(ref_luma(fg), ref_luma(base), c.mode), ref_luma(base), c.opa));
}

// Covers each blend mode at full opacity, and some at partial opacity, where the blended value is
// mixed back toward the background.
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
    // The parent is put at 128 over the black screen. The child is then put at 128 over that
    // result, so the expectation composes the two opacities one after the other.
    Rgb parent_px = ref_put({0, 0, 200}, kBlack, 128);
    Rgb child_px = ref_put({255, 255, 0}, parent_px, 128);
    // The child starts at x = 2 − 3 = −1 and y = 2 + 1 = 3 and is 5 × 10. Inside the parent's 6 ×
    // 4 area that leaves only columns 2..3 and rows 3..5.
    EXPECT_EQ(ascii(child_px, parent_px, 2, 2, 6, 4), "......\n##....\n##....\n##....\n");
    // The child's own area covers (1, 3) and (3, 7), but both lie outside the parent, so they must
    // stay black.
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
    // The first refresh draws everything and flushes once.
    EXPECT_EQ(flushes_, 1);
    refresh();
    EXPECT_EQ(flushes_, 1) << "nothing changed, nothing flushed";
    // Writes 7 into the blue byte of pixel (21, 1), inside the second rectangle. The mark survives
    // only if that rectangle is left alone by the next redraw.
    buf_[(size_t)(1 * 32 + 21) * 3] = 7;  // a mark inside the unchanged rectangle
    gfx_obj_set_style_bg_color(a, col({255, 0, 0}), 0);
    refresh();
    EXPECT_EQ(flushes_, 2);
    // The flushed area is just the changed rectangle, x 1..4 with inclusive ends, while the
    // callback still receives the start of the whole buffer.
    EXPECT_EQ(last_area_.x1, 1);
    EXPECT_EQ(last_area_.x2, 4);
    EXPECT_EQ(px(2, 2), (Rgb{255, 0, 0}));
    EXPECT_EQ(buf_[(size_t)(1 * 32 + 21) * 3], 7) << "an area outside the change was redrawn";
    // Hiding the object redraws its area with the screen, which is black here.
    gfx_obj_add_flag(a, GfxObjFlagHidden);
    refresh();
    EXPECT_EQ(px(2, 2), kBlack);
}

TEST_F(Gfx, StylesSelectByPartAndStateLocalStylesWin) {
    display(8, 4, GfxColorFormatRgb888);
    // These styles live in the test's frame and must outlive o. That is why o is deleted before
    // the styles are reset at the end.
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
    // normal applies in every state (selector 0). disabled and focused apply only while the object
    // has that state.
    gfx_obj_add_style(o, &normal, 0);
    gfx_obj_add_style(o, &disabled, GfxStateDisabled);
    gfx_obj_add_style(o, &focused, GfxStateFocused);
    struct Case {
        uint16_t state;
        Rgb expect;
    } cases[] = {{0, {1, 1, 1}}, {GfxStateFocused, {2, 2, 2}}, {GfxStateDisabled, {3, 3, 3}},
                 {GfxStateFocused | GfxStateDisabled, {3, 3, 3}}, {GfxStateEdited, {1, 1, 1}}};
    // Each case clears every state bit and sets only its own. Focused | Disabled expects the
    // disabled colour, and Edited, which has no style, falls back to normal.
    for(const Case& c : cases) {
        gfx_obj_remove_state(o, 0xFFFF);
        gfx_obj_add_state(o, c.state);
        refresh();
        EXPECT_EQ(px(0, 0), c.expect) << "state " << c.state;
    }
    gfx_obj_remove_state(o, 0xFFFF);
    // A local style for the focused state beats the added focused style: 9 wins over 2.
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

// ---------------------------------------------------------------------------------------------------------
// Object tree, events and layout

TEST_F(Gfx, TreeEventsAndClassAncestry) {
    display(32, 16, GfxColorFormatRgb888);
    // These classes are defined by the test. base derives from the plain object class with a
    // default size of 50 % × 100 %. derived has base as parent and sizes of 0, so its defaults
    // come from base.
    static const GfxObjClass base_class = {&gfx_obj_class, "base", nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, GFX_PCT(50), GFX_PCT(100), sizeof(GfxObj)};
    static const GfxObjClass derived_class = {&base_class, "derived", nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, 0, 0, sizeof(GfxObj)};
    std::vector<std::string> events;
    // One capture-free callback serves both objects through user data. Every code other than
    // delete and child-created is recorded as "size". "self" means the target is the object the
    // callback sits on.
    auto record = [](GfxEvent* e) {
        auto* ev = static_cast<std::vector<std::string>*>(e->user_data);
        const char* name = e->code == GfxEventDelete ? "delete" : e->code == GfxEventChildCreated ? "child" : "size";
        ev->push_back(std::string(name) + ":" + (e->target == e->current_target ? "self" : "other"));
    };
    GfxObj* parent = gfx_obj_create(screen());
    // The parent hears every event code, while d listens only for its own deletion.
    gfx_obj_add_event_cb(parent, record, GfxEventAll, &events);
    GfxObj* d = gfx_obj_class_create_obj(&derived_class, parent);
    gfx_obj_add_event_cb(d, record, GfxEventDelete, &events);
    // has_class walks the whole ancestry, so d is both a base and a plain object. check_type
    // matches only the exact class.
    EXPECT_TRUE(gfx_obj_has_class(d, &base_class));
    EXPECT_TRUE(gfx_obj_has_class(d, &gfx_obj_class));
    EXPECT_FALSE(gfx_obj_check_type(d, &base_class));
    EXPECT_FALSE(gfx_obj_has_class(parent, &base_class));
    gfx_obj_update_layout(d);
    // The default size comes from the nearest class that has one: 50 % × 100 % of the 100 × 100 parent.
    EXPECT_EQ(gfx_obj_get_width(d), 50);
    EXPECT_EQ(gfx_obj_get_height(d), 100);
    GfxObj* second = gfx_obj_create(parent);
    // Indexes count from 0 in creation order, with d at 0. get_child with −1 takes the last child.
    EXPECT_EQ(gfx_obj_get_index(second), 1);
    EXPECT_EQ(gfx_obj_get_child(parent, -1), second);
    // clean deletes every child but keeps the parent itself.
    gfx_obj_clean(parent);
    EXPECT_EQ(gfx_obj_get_child_count(parent), 0u);
    gfx_obj_delete(parent);
    // Creating d and second each notify the parent with the child as target. Laying out d sends
    // one size event on the parent itself. d's delete callback fires during clean, and the
    // parent's own delete comes last. No child deletion reaches the parent's callback as "other".
    std::vector<std::string> want = {"child:other", "size:self", "child:other", "delete:self", "delete:self"};
    EXPECT_EQ(events, want);
}

// One layout case: flow, main/cross/track alignment, column gap, and the expected x, y, width and
// height of the three children in the box's coordinates.
struct FlexCase {
    const char* name;
    GfxFlexFlow flow;
    GfxFlexAlign main, cross, track;
    GfxCoord gap;
    std::vector<std::array<GfxCoord, 4>> expect;  // x, y, w, h of the three children
};

// The pixel fixture with a FlexCase parameter.
class GfxFlex : public Gfx, public ::testing::WithParamInterface<FlexCase> {};

TEST_P(GfxFlex, PlacesChildren) {
    const FlexCase& c = GetParam();
    display(80, 40, GfxColorFormatRgb888);
    GfxObj* box = gfx_obj_create(screen());
    gfx_obj_set_size(box, 60, 30);
    gfx_obj_set_style_pad_all(box, 1, 0);  // content area 58 × 28 at (1, 1)
    gfx_obj_set_flex_flow(box, c.flow);
    gfx_obj_set_flex_align(box, c.main, c.cross, c.track);
    gfx_obj_set_style_pad_column(box, c.gap, 0);
    // The row gap follows the column gap, except when wrapping. There rows stay 2 apart while
    // columns are 20 apart, so the third child is forced onto a new row.
    gfx_obj_set_style_pad_row(box, c.flow == GfxFlexFlowRowWrap ? 2 : c.gap, 0);
    GfxObj* kids[3];
    for(int i = 0; i < 3; i++) {
        kids[i] = gfx_obj_create(box);
        // The children are 10 × 6, 12 × 7 and 14 × 8, 36 pixels wide together.
        gfx_obj_set_size(kids[i], 10 + 2 * i, 6 + i);
    }
    // In "grow" the middle child takes the free width, and the last child's −2 margin pulls it
    // left. 10 + 2 + w + 2 − 2 + 14 = 58 gives w = 32, and x = 13 + 32 + 2 − 2 = 45.
    if(std::string(c.name) == "grow") {
        gfx_obj_set_flex_grow(kids[1], 1);
        gfx_obj_set_style_margin_left(kids[2], -2, 0);
    }
    // In "ignored" the middle child leaves the flow and is aligned to the content's bottom-right,
    // at 1 + 58 − 12 = 47 and 1 + 28 − 7 = 22. The last child moves into its place at x = 13.
    if(std::string(c.name) == "ignored") {
        gfx_obj_add_flag(kids[1], GfxObjFlagIgnoreLayout);
        gfx_obj_align(kids[1], GfxAlignBottomRight, 0, 0);
    }
    gfx_obj_update_layout(box);
    for(int i = 0; i < 3; i++) {
        std::array<GfxCoord, 4> got = {gfx_obj_get_x(kids[i]), gfx_obj_get_y(kids[i]), gfx_obj_get_width(kids[i]),
                                       gfx_obj_get_height(kids[i])};
        EXPECT_EQ(got, c.expect[i]) << c.name << " child " << i;
    }
}

// row_end_cross_end: 36 + two gaps = 40, ending at the right edge, so x = 1 + 58 − 40 = 19, and
// the bottoms meet y = 29, so y = 23, 22, 21. row_between spreads 22 free pixels into two gaps of
// 11. row_wrap needs 10 + 20 + 12 + 20 + 14 = 76 > 58, so the third child wraps; rows 7 + 2 + 8 =
// 17 high are centred in 28, starting at y = 6. column_reverse stacks the last child first, at y =
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GfxFlex,
    ::testing::Values(
        FlexCase{"row_start", GfxFlexFlowRow, GfxFlexAlignStart, GfxFlexAlignStart, GfxFlexAlignStart, 2,
                 {{{1, 1, 10, 6}}, {{13, 1, 12, 7}}, {{27, 1, 14, 8}}}},
        FlexCase{"row_end_cross_end", GfxFlexFlowRow, GfxFlexAlignEnd, GfxFlexAlignEnd, GfxFlexAlignStart, 2,
                 {{{19, 23, 10, 6}}, {{31, 22, 12, 7}}, {{45, 21, 14, 8}}}},
        FlexCase{"row_center", GfxFlexFlowRow, GfxFlexAlignCenter, GfxFlexAlignCenter, GfxFlexAlignStart, 0,
                 {{{12, 12, 10, 6}}, {{22, 11, 12, 7}}, {{34, 11, 14, 8}}}},
        FlexCase{"row_evenly", GfxFlexFlowRow, GfxFlexAlignSpaceEvenly, GfxFlexAlignStart, GfxFlexAlignStart, 0,
                 {{{6, 1, 10, 6}}, {{21, 1, 12, 7}}, {{38, 1, 14, 8}}}},
        FlexCase{"row_around", GfxFlexFlowRow, GfxFlexAlignSpaceAround, GfxFlexAlignStart, GfxFlexAlignStart, 0,
                 {{{4, 1, 10, 6}}, {{21, 1, 12, 7}}, {{40, 1, 14, 8}}}},
        FlexCase{"row_between", GfxFlexFlowRow, GfxFlexAlignSpaceBetween, GfxFlexAlignStart, GfxFlexAlignStart, 0,
                 {{{1, 1, 10, 6}}, {{22, 1, 12, 7}}, {{45, 1, 14, 8}}}},
        FlexCase{"column_reverse", GfxFlexFlowColumnReverse, GfxFlexAlignStart, GfxFlexAlignCenter,
                 GfxFlexAlignStart, 1, {{{25, 18, 10, 6}}, {{24, 10, 12, 7}}, {{23, 1, 14, 8}}}},
        FlexCase{"row_wrap", GfxFlexFlowRowWrap, GfxFlexAlignStart, GfxFlexAlignStart, GfxFlexAlignCenter, 20,
                 {{{1, 6, 10, 6}}, {{31, 6, 12, 7}}, {{1, 15, 14, 8}}}},
        FlexCase{"grow", GfxFlexFlowRow, GfxFlexAlignStart, GfxFlexAlignStart, GfxFlexAlignStart, 2,
                 {{{1, 1, 10, 6}}, {{13, 1, 32, 7}}, {{45, 1, 14, 8}}}},
        FlexCase{"ignored", GfxFlexFlowRow, GfxFlexAlignStart, GfxFlexAlignStart, GfxFlexAlignStart, 2,
                 {{{1, 1, 10, 6}}, {{47, 22, 12, 7}}, {{13, 1, 14, 8}}}}),
    [](const ::testing::TestParamInfo<FlexCase>& i) { return std::string(i.param.name); });

TEST_F(Gfx, SizesInPercentContentAndMaxWidthAndOutsideAlignment) {
    // The holder is 100 × 50 with no top or bottom padding.
    display(160, 80, GfxColorFormatL8);
    GfxObj* holder = gfx_obj_create(screen());
    gfx_obj_set_size(holder, 100, 50);
    // A left padding of 10 leaves a content area 90 wide and 50 high, the base for every
    // percentage below.
    gfx_obj_set_style_pad_left(holder, 10, 0);
    GfxObj* pct = gfx_obj_create(holder);
    // 50 % of 90 is 45 wide, and 20 % of 50 is 10 high.
    gfx_obj_set_size(pct, GFX_PCT(50), GFX_PCT(20));
    GfxObj* fit = gfx_obj_create(holder);
    // Sized to its content: inner at (4, 1), 30 × 5, plus padding 2 on each side gives 38 × 10
    // before the max width applies.
    gfx_obj_set_size(fit, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
    gfx_obj_set_style_pad_all(fit, 2, 0);
    gfx_obj_align(fit, GfxAlignCenter, 0, 0);
    GfxObj* inner = gfx_obj_create(fit);
    gfx_obj_set_size(inner, 30, 5);
    gfx_obj_set_pos(inner, 4, 1);
    // A max width of 30 % of 90 = 27 caps the 38 content width.
    gfx_obj_set_style_max_width(fit, GFX_PCT(30), 0);
    GfxObj* outside = gfx_obj_create(holder);
    gfx_obj_set_size(outside, 6, 4);
    gfx_obj_update_layout(holder);
    // Aligns the object just outside pct's right edge, one pixel away and vertically centred on
    // it: x = 10 + 45 + 1 and y = (10 − 4)/2 = 3. The layout is updated first so that pct already
    // has its size.
    gfx_obj_align_to(outside, pct, GfxAlignOutRightMid, 1, 0);
    gfx_obj_update_layout(holder);
    EXPECT_EQ(gfx_obj_get_width(pct), 45);
    EXPECT_EQ(gfx_obj_get_height(pct), 10);
    EXPECT_EQ(gfx_obj_get_height(fit), 1 + 5 + 4);
    EXPECT_EQ(gfx_obj_get_width(fit), 27) << "content width 38 limited to 30 % of 90";
    // Centring 27 in 90 after the padding gives 10 + 63/2 = 41.
    EXPECT_EQ(gfx_obj_get_x(fit), 10 + (90 - 27) / 2);
    EXPECT_EQ(gfx_obj_get_x(outside), 10 + 45 + 1);
    EXPECT_EQ(gfx_obj_get_y(outside), 3);
}

// ---------------------------------------------------------------------------------------------------------
// Fonts and labels

std::string fixture(const char* name) { return std::string(GFX_FIXTURES) + "/" + name; }

// The font fixture. Its tests are skipped when the converted font files are absent.
class GfxText : public Gfx {
protected:
    void SetUp() override {
        Gfx::SetUp();
        // GTEST_SKIP in SetUp skips the test body, and TearDown still runs and checks the
        // allocation balance.
        if(!std::filesystem::exists(fixture("dejavu9_b4.font"))) GTEST_SKIP() << "font converter not installed";
    }
    // Loads a fixture font with a "D:" drive prefix. A failed load is recorded as a test failure,
    // but the null is still returned so the caller can stop.
    GfxFont* load(const char* name) {
        GfxFont* f = gfx_font_load(("D:" + fixture(name)).c_str());
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // White text on black in an L8 display: every pixel is the glyph coverage.
    GfxObj* text(const GfxFont* font, const char* str, GfxCoord x = 0, GfxCoord y = 0) {
        GfxObj* l = gfx_label_create(screen());
        gfx_obj_set_style_text_font(l, font, 0);
        gfx_obj_set_style_text_color(l, gfx_color_white(), 0);
        gfx_obj_set_pos(l, x, y);
        gfx_label_set_text(l, str);
        return l;
    }
    // Draws str at (0, 0) on a fresh 96 × 12 L8 display and returns a copy of its buffer. The
    // display is deleted so the next call can make its own, and two renders then compare byte for
    // byte.
    std::vector<uint8_t> render_l8(const GfxFont* font, const char* str) {
        display(96, 12, GfxColorFormatL8);
        text(font, str);
        refresh();
        std::vector<uint8_t> out = buf_;
        gfx_display_delete(disp_);
        return out;
    }
    // Uses '.' for 0, '#' for 255 and '+' for any partial coverage.
    std::string ascii_l8(GfxCoord w, GfxCoord h) const {
        std::string s;
        for(GfxCoord y = 0; y < h; y++) {
            for(GfxCoord x = 0; x < w; x++) s += grey(x, y) == 0 ? '.' : (grey(x, y) == 255 ? '#' : '+');
            s += '\n';
        }
        return s;
    }
};

TEST_F(GfxText, EveryBppAndCompressionDecodesTheConvertersGlyphs) {
    // Glyphs apart from each other, so no pixel is covered twice.
    const char* str = "H g  A  \xC3\x84 \xC3\xB6  W & 8";
    GfxFont* f4 = load("dejavu9_b4.font");
    GfxFont* f4n = load("dejavu9_b4n.font");
    GfxFont* f4p = load("dejavu9_b4p.font");
    ASSERT_TRUE(f4 && f4n && f4p);
    // The 4-bpp file without compression is the reference. Both compressed variants must give
    // identical bytes.
    std::vector<uint8_t> ref = render_l8(f4n, str);
    EXPECT_EQ(render_l8(f4, str), ref) << "RLE with row filter";
    EXPECT_EQ(render_l8(f4p, str), ref) << "RLE without row filter";
    // The converter quantises the same coverage to fewer bits: the k-bpp value is the 4-bpp value >> (4 - k).
    // (Its 1-bpp glyphs come from a separate monochrome rasteriser; they are checked by picture below.)
    const uint8_t scale3[8] = {0, 36, 73, 109, 146, 182, 219, 255};
    struct Variant {
        const char* file;
        int bpp;
    } variants[] = {{"dejavu9_b2.font", 2}, {"dejavu9_b2n.font", 2}, {"dejavu9_b3.font", 3}};
    for(const Variant& v : variants) {
        GfxFont* f = load(v.file);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> got = render_l8(f, str);
        int lit = 0;
        for(size_t i = 0; i < ref.size(); i++) {
            // ref/17 recovers the 4-bit level (255/17 = 15), and then the low bits are dropped.
            // For example, ref 170 is level 10: at 2 bpp that is 2, giving 2 · 85 = 170; at 3 bpp
            // it is 5, giving scale3[5] = 182.
            int v4 = ref[i] / 17, q = v4 >> (4 - v.bpp);
            int want = v.bpp == 2 ? q * 85 : scale3[q];
            ASSERT_EQ(got[i], want) << v.file << " pixel " << i << " ref " << int(ref[i]);
            lit += got[i] != 0;
        }
        // More than 40 lit pixels keep a font that draws nothing from passing against a blank
        // reference.
        EXPECT_GT(lit, 40) << v.file;
        gfx_font_free(f);
    }
    // The 1-bpp picture, as a reader sees it.
    GfxFont* f1 = load("dejavu9_b1.font");
    display(20, 10, GfxColorFormatL8);
    text(f1, "Hi!");
    refresh();
    EXPECT_EQ(ascii_l8(14, 10), std::string("..............\n"
                                           ".#...#..#..#..\n"
                                           ".#...#.....#..\n"
                                           ".#...#..#..#..\n"
                                           ".#####..#..#..\n"
                                           ".#...#..#.....\n"
                                           ".#...#..#.....\n"
                                           ".#...#..#..#..\n"
                                           "..............\n"
                                           "..............\n"));
    gfx_font_free(f1);
    gfx_font_free(f4);
    gfx_font_free(f4n);
    gfx_font_free(f4p);
}

#if GFX_HAVE_STATIC_FONT
}  // namespace
// This is declared outside the anonymous namespace so that the name keeps external C linkage. It
// exists only when GFX_HAVE_STATIC_FONT is set.
extern "C" const GfxFont gfx_test_font_dejavu9;
namespace {

TEST_F(GfxText, FontTurnedIntoConstantTablesDrawsLikeTheLoadedFile) {
    GfxFont* loaded = load("dejavu9_b4.font");
    ASSERT_NE(loaded, nullptr);
    const char* str = "Quick brown fox, \xC3\x84rger & 0123";
    std::vector<uint8_t> ref = render_l8(loaded, str);
    EXPECT_EQ(render_l8(&gfx_test_font_dejavu9, str), ref);
    // More than 100 lit bytes keep the comparison from passing on two blank renders.
    EXPECT_GT(std::count_if(ref.begin(), ref.end(), [](uint8_t v) { return v != 0; }), 100);
    gfx_font_free(loaded);
}
#endif

TEST_F(GfxText, KerningPairsAndClassesMoveTheSameGlyphs) {
    GfxFont* pairs = load("serif12_pairs.font");
    GfxFont* classes = load("serif12_classes.font");
    ASSERT_TRUE(pairs && classes);
    // The two files store the same kerning in different forms: explicit pairs (format 1) and glyph
    // classes (format 3).
    ASSERT_EQ(pairs->data->kern_format, 1);
    ASSERT_EQ(classes->data->kern_format, 3);
    // The A-V kerning makes the pair narrower than the two letters measured alone.
    EXPECT_LT(gfx_text_get_width("AV", pairs, 0, false),
              gfx_text_get_width("A", pairs, 0, false) + gfx_text_get_width("V", pairs, 0, false));
    const char* str = "AVATAR Tokyo WAVY";
    EXPECT_EQ(gfx_text_get_width(str, pairs, 0, false), gfx_text_get_width(str, classes, 0, false));
    EXPECT_EQ(render_l8(classes, str), render_l8(pairs, str));
    gfx_font_free(pairs);
    gfx_font_free(classes);
}

TEST_F(GfxText, RecolourMarkupColoursTheMarkedWordsAndTakesNoSpace) {
    GfxFont* f = load("dejavu9_b1.font");
    ASSERT_NE(f, nullptr);
    display(96, 12, GfxColorFormatRgb888);
    GfxObj* plain = text(f, "ab cd ef");
    // "#FF0000 cd#" marks cd red. With recolour on, the markup itself takes no width.
    GfxObj* marked = text(f, "ab #FF0000 cd# ef", 0, 0);
    gfx_label_set_recolor(marked, true);
    // Only the marked label is drawn, so every lit pixel belongs to it.
    gfx_obj_add_flag(plain, GfxObjFlagHidden);
    gfx_obj_update_layout(marked);
    EXPECT_EQ(gfx_obj_get_width(marked), gfx_text_get_width("ab cd ef", f, 0, false));
    refresh();
    // ab is the x where "cd" starts and cd is where it ends, both measured on the plain text.
    GfxCoord ab = gfx_text_get_width("ab ", f, 0, false), cd = gfx_text_get_width("ab cd", f, 0, false);
    int red = 0, white = 0;
    for(GfxCoord y = 0; y < 12; y++) {
        for(GfxCoord x = 0; x < 96; x++) {
            Rgb p = px(x, y);
            if(p == kBlack) continue;
            // Lit pixels inside the marked word must be pure red, and all others pure white.
            bool in_cd = x >= ab && x < cd;
            EXPECT_EQ(p, in_cd ? (Rgb{255, 0, 0}) : kWhite) << x << "," << y;
            (in_cd ? red : white)++;
        }
    }
    // Lower bounds on both counts make sure each colour was actually drawn.
    EXPECT_GT(red, 10);
    EXPECT_GT(white, 20);
    // Without recolour the markup is plain text.
    gfx_label_set_recolor(marked, false);
    gfx_obj_update_layout(marked);
    // Without recolour the markup characters are laid out as text and widen the label.
    EXPECT_GT(gfx_obj_get_width(marked), gfx_text_get_width("ab cd ef", f, 0, false));
    gfx_obj_delete(marked);
    gfx_obj_delete(plain);
    gfx_font_free(f);
}

TEST_F(GfxText, LongModesWrapDotsClipAndScroll) {
    GfxFont* f = load("dejavu9_b1.font");
    ASSERT_NE(f, nullptr);
    // The line height is the unit for all the height checks below.
    const GfxCoord lh = gfx_font_get_line_height(f);
    display(160, 40, GfxColorFormatL8);
    // Wrap: the height follows the lines at a fixed width.
    GfxObj* wrap = text(f, "one two three four");
    // The width is one pixel more than "one two", so that fits one line and the rest wraps onto
    // two more: three lines.
    gfx_obj_set_width(wrap, gfx_text_get_width("one two", f, 0, false) + 1);
    gfx_obj_update_layout(wrap);
    EXPECT_EQ(gfx_obj_get_height(wrap), 3 * lh);
    gfx_obj_set_style_text_line_space(wrap, 2, 0);
    gfx_obj_update_layout(wrap);
    // The line space adds 2 between lines: two gaps for three lines, so + 4.
    EXPECT_EQ(gfx_obj_get_height(wrap), 3 * lh + 4);
    gfx_obj_delete(wrap);

    // Dots: one line high, the end replaced by "..." so that it fits; same pixels as a label with that text.
    const GfxCoord w = 30;
    GfxObj* dots = text(f, "abcdefghijklmnop", 0, 0);
    gfx_label_set_long_mode(dots, GfxLabelLongDots);
    gfx_obj_set_size(dots, w, lh);
    // The loop drops letters from the end until the text plus "..." fits 30 pixels. That is the
    // text the dots label must show.
    std::string cut = "abcdefghijklmnop";
    while(gfx_text_get_width((cut + "...").c_str(), f, 0, false) > w) cut.pop_back();
    // The reference label at y = 20 shows the shortened text directly, so it can be compared row
    // by row with the dots label.
    GfxObj* ref = text(f, (cut + "...").c_str(), 0, 20);
    refresh();
    for(GfxCoord y = 0; y < lh; y++) {
        for(GfxCoord x = 0; x < 160; x++) ASSERT_EQ(grey(x, y), grey(x, y + 20)) << x << "," << y;
    }
    gfx_obj_delete(dots);
    gfx_obj_delete(ref);

    // Clip and scroll: the text is cut at the label's edge; scrolling moves it by up to the overflow.
    const char* str = "scrolling text goes by";
    GfxCoord tw = gfx_text_get_width(str, f, 0, false);
    GfxObj* full = text(f, str, 0, 20);
    GfxObj* clip = text(f, str, 0, 0);
    gfx_label_set_long_mode(clip, GfxLabelLongClip);
    gfx_obj_set_width(clip, 40);
    refresh();
    // The full text must fit the 160-pixel display, so that the reference at y = 20 holds all of
    // it.
    ASSERT_LT(tw, 150);
    for(GfxCoord x = 0; x < 160; x++) {
        // Left of 40 the clipped label matches the full one. From x = 40 on nothing is drawn.
        for(GfxCoord y = 0; y < lh; y++) ASSERT_EQ(grey(x, y), x < 40 ? grey(x, y + 20) : 0) << x << "," << y;
    }
    gfx_label_set_long_mode(clip, GfxLabelLongScroll);
    // Each direction of the scroll takes 1000 ms, so after 1000 ms the offset is tw − 40 and after
    // 2000 ms it is back at 0.
    gfx_label_set_scroll_duration(clip, 1000);
    refresh();
    gfx_test::advance(1000);
    refresh();
    // At the end of the first way the last 40 pixels of the text show.
    for(GfxCoord x = 0; x < 40; x++) {
        for(GfxCoord y = 0; y < lh; y++) ASSERT_EQ(grey(x, y), grey(x + tw - 40, y + 20)) << x << "," << y;
    }
    gfx_test::advance(1000);
    refresh();
    for(GfxCoord x = 0; x < 40; x++) {
        for(GfxCoord y = 0; y < lh; y++) ASSERT_EQ(grey(x, y), grey(x, y + 20)) << "back at the start " << x;
    }
    // Circular: after a quarter run the text has moved by a quarter of (width + gap) and keeps going one way.
    gfx_label_set_long_mode(clip, GfxLabelLongScrollCircular);
    refresh();
    // Circular scrolling runs over the text plus a gap of three spaces. After 250 of 1000 ms the
    // text has moved span/4 pixels to the left.
    GfxCoord span = tw + 3 * gfx_font_get_glyph_width(f, ' ', 0);
    gfx_test::advance(250);
    refresh();
    GfxCoord shift = span / 4;
    for(GfxCoord x = 0; x < 40; x++) {
        for(GfxCoord y = 0; y < lh; y++) ASSERT_EQ(grey(x, y), grey(x + shift, y + 20)) << "circular " << x;
    }
    gfx_obj_delete(full);
    gfx_obj_delete(clip);
    // The running count shows that the label's scroll animation ended with the label.
    EXPECT_EQ(gfx_anim_count_running(), 0u) << "deleting the label stops its scroll animation";
    gfx_font_free(f);
}

TEST_F(GfxText, TextAlignmentPlacesEachLine) {
    GfxFont* f = load("dejavu9_b1.font");
    ASSERT_NE(f, nullptr);
    display(60, 60, GfxColorFormatL8);
    const char* str = "ab\nlonger";
    GfxCoord w1 = gfx_text_get_width("ab", f, 0, false), w2 = gfx_text_get_width("longer", f, 0, false);
    // The width of multi-line text is that of its longest line.
    ASSERT_EQ(gfx_text_get_width(str, f, 0, false), w2);
    // "ab" on the left at y = 0 is the reference for the first line of both aligned labels.
    GfxObj* left = text(f, "ab", 0, 0);
    GfxObj* al[2] = {text(f, str, 0, 12), text(f, str, 0, 34)};
    GfxTextAlign modes[2] = {GfxTextAlignCenter, GfxTextAlignRight};
    for(int i = 0; i < 2; i++) {
        gfx_obj_set_width(al[i], 40);
        gfx_obj_set_style_text_align(al[i], modes[i], 0);
    }
    refresh();
    // Centre moves the short first line right by (40 − w1)/2, and right alignment moves it by 40 −
    // w1.
    GfxCoord shift[2] = {(40 - w1) / 2, 40 - w1};
    for(int i = 0; i < 2; i++) {
        for(GfxCoord y = 0; y < gfx_font_get_line_height(f); y++) {
            for(GfxCoord x = 0; x < 40; x++) {
                // Pixels left of the shift must be empty, and the rest must equal the reference
                // moved right by the shift.
                uint8_t want = x >= shift[i] ? grey(x - shift[i], y) : 0;
                ASSERT_EQ(grey(x, 12 + 22 * i + y), want) << "mode " << i << " at " << x << "," << y;
            }
        }
    }
    gfx_obj_delete(left);
    gfx_font_free(f);
}

TEST_F(GfxText, TruncatedOrDamagedFontFilesAreLoadErrors) {
    std::ifstream in(fixture("dejavu9_b4.font"), std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 100u);
    display(96, 12, GfxColorFormatL8);
    // Tries every prefix in steps of 7 bytes, starting from the empty one. Any prefix that still
    // parses must also draw and free.
    for(size_t len = 0; len < good.size(); len += 7) {
        GfxFont* f = gfx_font_load_from_memory(good.data(), (uint32_t)len);
        if(f != nullptr) {
            // A prefix that still parses must draw without reading outside the file.
            GfxObj* l = text(f, "Hg&8W");
            refresh();
            gfx_obj_delete(l);
            gfx_font_free(f);
        }
    }
    // Corrupt counts and offsets.
    struct Patch {
        size_t offset;
        uint8_t value;
    } patches[] = {{0, 0xFF}, {3, 0x7F}, {37, 9}, {41, 7}, {48 + 8, 0xFF}, {48 + 11, 0x7F}};
    // Each patch changes one byte of an otherwise valid file, and each must make the load fail.
    for(const Patch& p : patches) {
        std::vector<uint8_t> bad = good;
        bad[p.offset] = p.value;
        EXPECT_EQ(gfx_font_load_from_memory(bad.data(), (uint32_t)bad.size()), nullptr) << "offset " << p.offset;
    }
    // A 60-byte truncated file is loaded by path and a path with no file at all. Both give null,
    // and the log must name a font load error.
    write_file("/fonts/bad.font", std::vector<uint8_t>(good.begin(), good.begin() + 60));
    EXPECT_EQ(gfx_font_load("/fonts/bad.font"), nullptr);
    EXPECT_EQ(gfx_font_load("/fonts/missing.font"), nullptr);
    EXPECT_TRUE(gfx_test::log_contains("Font load error"));
}

// A font file made by hand: one 2 x 2 glyph for 'A' (1 bit a pixel, a sparse cmap with a 16-bit code list),
// with a head table of head_len bytes (the format lets a table have any length).
std::vector<uint8_t> tiny_font(uint32_t head_len) {
    // Values are stored little-endian. put32 writes the low half first, then the high half.
    auto put16 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        v[at] = (uint8_t)x;
        v[at + 1] = (uint8_t)(x >> 8);
    };
    auto put32 = [&](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        put16(v, at, x & 0xFFFF);
        put16(v, at + 2, x >> 16);
    };
    // Each table starts with its total length in 4 bytes, counting this header, then a 4-byte tag.
    // The rest stays zero until set.
    auto table = [&](const char* tag, size_t len) {
        std::vector<uint8_t> t(len, 0);
        put32(t, 0, (uint32_t)len);
        memcpy(t.data() + 4, tag, 4);
        return t;
    };
    std::vector<uint8_t> head = table("head", head_len);
    put16(head, 12, 3);   // tables after the head: no kerning
    put16(head, 16, 3);   // ascent
    put16(head, 30, 3);   // default advance
    head[37] = 1;         // bits a pixel
    head[38] = 4;         // bits of the box position
    head[39] = 4;         // bits of the box size
    head[40] = 8;         // bits of the advance
    // The cmap is 30 bytes: the 8-byte header, a subtable count at 8, one 16-byte subtable from
    // 12, and the 16-bit code list at 28.
    std::vector<uint8_t> cmap = table("cmap", 12 + 16 + 2);
    put32(cmap, 8, 1);
    put32(cmap, 12, 28);  // the code list, right after the one subtable
    put32(cmap, 16, 'A');
    put16(cmap, 20, 1);   // range length
    put16(cmap, 22, 1);   // first glyph id
    put16(cmap, 24, 1);   // list length
    cmap[26] = 3;         // sparse, glyph ids in list order
    put16(cmap, 28, 0);   // 'A' - range start
    // loca holds the 8-byte header, a glyph count of 2 at 8, and 16-bit offsets from 12. Glyph 0
    // stays at offset 0.
    std::vector<uint8_t> loca = table("loca", 12 + 2 * 2);
    put32(loca, 8, 2);
    put16(loca, 14, 8);   // glyph 1 right after the glyf header
    // glyf holds its 8-byte header followed by the 4 bytes of glyph 1.
    std::vector<uint8_t> glyf = table("glyf", 8 + 4);
    // Advance 3, box at (0, 0), 2 x 2, pixels 1 0 / 0 1.
    const uint8_t bits[4] = {0x03, 0x00, 0x22, 0x90};
    memcpy(glyf.data() + 8, bits, 4);
    std::vector<uint8_t> f;
    // The tables are joined head, cmap, loca, glyf with no padding, so head_len alone decides
    // where every later table starts.
    for(const auto* t : {&head, &cmap, &loca, &glyf}) f.insert(f.end(), t->begin(), t->end());
    return f;
}

// A head table of odd length puts the 16-bit code list at an odd address: it is refused, never read there
// (a fault on cores that trap on unaligned access).
TEST_F(Gfx, FontTablesAtOddAddressesAreLoadErrors) {
    display(4, 3, GfxColorFormatL8);
    // With a 48-byte head the cmap starts at 48, and its code list sits at 48 + 28 = 76, an even
    // offset.
    const std::vector<uint8_t> even = tiny_font(48);
    GfxFont* font = gfx_font_load_from_memory(even.data(), (uint32_t)even.size());
    ASSERT_NE(font, nullptr);
    GfxObj* label = gfx_label_create(screen());
    gfx_obj_set_style_text_font(label, font, 0);
    gfx_obj_set_style_text_color(label, gfx_color_white(), 0);
    gfx_label_set_text(label, "A");
    refresh();
    // The glyph's two pixels lie on rows 1 and 2 of the display, lit on the diagonal from (0, 1)
    // to (1, 2).
    EXPECT_EQ(grey(0, 1), 255);
    EXPECT_EQ(grey(1, 1), 0);
    EXPECT_EQ(grey(0, 2), 0);
    EXPECT_EQ(grey(1, 2), 255);
    gfx_obj_delete(label);
    gfx_font_free(font);

    // A head of 49 bytes moves the code list to 77, an odd offset.
    const std::vector<uint8_t> odd = tiny_font(49);
    // Clearing the log makes sure the message found comes from this load.
    gfx_test::port().log_lines.clear();
    EXPECT_EQ(gfx_font_load_from_memory(odd.data(), (uint32_t)odd.size()), nullptr);
    EXPECT_TRUE(gfx_test::log_contains("Font load error: cmap data"));
}

// ---------------------------------------------------------------------------------------------------------
// Images

std::vector<uint8_t> image_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, const std::vector<uint8_t>& payload,
                                uint16_t flags = 0) {
    // The 12-byte header is a fixed first byte, the colour-format code, then 16-bit flags, width,
    // height and stride (all little-endian) and two zero bytes. The payload follows directly.
    const uint8_t header[] = {0x19, cf, (uint8_t)flags, (uint8_t)(flags >> 8), (uint8_t)w, (uint8_t)(w >> 8),
                              (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)stride, (uint8_t)(stride >> 8), 0, 0};
    // Sized once: growing a vector made from an initialiser list trips g++ 12's -Warray-bounds.
    std::vector<uint8_t> f(sizeof(header) + payload.size());
    std::copy(std::begin(header), std::end(header), f.begin());
    std::copy(payload.begin(), payload.end(), f.begin() + sizeof(header));
    return f;
}

struct Argb {
    Rgb c;
    uint8_t a;
};

// One colour format: its file code, row stride and optional palette, the bytes of one row and, for
// RGB565A8, one alpha row, and the colour and opacity expected of both pixels.
struct ImageCase {
    const char* name;
    uint8_t cf;
    uint16_t stride;             // of one row (two pixels); rows are padded to it
    std::vector<uint8_t> palette;
    std::vector<uint8_t> row;    // one row; the second row repeats it after the padding
    std::vector<uint8_t> alpha_row;  // RGB565A8 only
    Argb px0, px1;
};

// The alpha-only formats are drawn in this colour, which is set as every image's recolour.
const Rgb kRecolor = {40, 90, 250};

// Palette entries are written in blue, green, red, alpha byte order and padded with zero entries
// up to count. For example, two entries with count 2 give 8 bytes.
std::vector<uint8_t> pal(std::initializer_list<Argb> entries, size_t count) {
    std::vector<uint8_t> p;
    for(const Argb& e : entries) p.insert(p.end(), {e.c.b, e.c.g, e.c.r, e.a});
    p.resize(count * 4, 0);
    return p;
}

// The pixel fixture with an ImageCase parameter.
class GfxImageFormats : public Gfx, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(GfxImageFormats, DecodeAndDrawEveryColourFormat) {
    const ImageCase& c = GetParam();
    // The payload is the palette, then two colour rows each padded to the stride with 0xEE. For
    // RGB565A8 two alpha rows follow, padded to half the stride.
    std::vector<uint8_t> payload = c.palette;
    for(int r = 0; r < 2; r++) {
        std::vector<uint8_t> row = c.row;
        row.resize(c.stride, 0xEE);  // padding that must not show
        payload.insert(payload.end(), row.begin(), row.end());
    }
    for(int r = 0; r < 2 && !c.alpha_row.empty(); r++) {
        std::vector<uint8_t> row = c.alpha_row;
        row.resize(c.stride / 2, 0xEE);
        payload.insert(payload.end(), row.begin(), row.end());
    }
    write_file("/img/pic.image", image_file(c.cf, 2, 2, c.stride, payload));
    display(8, 6, GfxColorFormatRgb888);
    const Rgb bg = {10, 20, 30};
    rect(screen(), 0, 0, 8, 6, bg);
    GfxObj* img = gfx_image_create(screen());
    gfx_obj_set_pos(img, 1, 1);
    // The recolour is set in every case, but the expectations show it only for the alpha-only
    // formats.
    gfx_obj_set_style_image_recolor(img, col(kRecolor), 0);
    ASSERT_TRUE(gfx_image_set_src_file(img, "/img/pic.image"));
    refresh();
    gfx_obj_update_layout(img);
    EXPECT_EQ(gfx_obj_get_width(img), 2);
    EXPECT_EQ(gfx_obj_get_height(img), 2);
    for(int y = 1; y <= 2; y++) {
        // Both rows must show the same two pixels, so the padding between rows is skipped. Each
        // pixel is put over bg at its own alpha.
        EXPECT_EQ(px(1, y), ref_put(c.px0.c, bg, c.px0.a)) << c.name << " row " << y;
        EXPECT_EQ(px(2, y), ref_put(c.px1.c, bg, c.px1.a)) << c.name << " row " << y;
    }
    // Right of and below the 2 × 2 picture the background is untouched.
    EXPECT_EQ(px(3, 1), bg);
    EXPECT_EQ(px(1, 3), bg);
}

// I4: the row byte 0x5A puts index 5 in the first pixel and 10 in the second, high nibble first.
// RGB888 rows store blue, green, red, so bytes 1, 2, 3 show as (3, 2, 1). XRGB8888 ignores its
// fourth byte, which is why 17 has no effect. RGB565 reads little-endian words: 0x00, 0xF8 is
// 0xF800, pure red.
INSTANTIATE_TEST_SUITE_P(
    Cases, GfxImageFormats,
    ::testing::Values(
        ImageCase{"I1", 0x07, 2, pal({{{255, 0, 0}, 255}, {{0, 255, 0}, 128}}, 2), {0x40}, {}, {{255, 0, 0}, 255},
                  {{0, 255, 0}, 128}},
        ImageCase{"I2", 0x08, 1, pal({{{1, 1, 1}, 255}, {{9, 8, 7}, 255}, {{2, 2, 2}, 255}, {{5, 6, 7}, 60}}, 4),
                  {0xD0}, {}, {{5, 6, 7}, 60}, {{9, 8, 7}, 255}},
        ImageCase{"I4", 0x09, 1,
                  [] {
                      auto p = pal({}, 16);
                      // Each entry is 4 bytes B, G, R, A. Byte 5·4 + 2 is entry 5's red and 10·4 +
                      // 0 is entry 10's blue, and both get alpha 255.
                      p[5 * 4 + 2] = 200, p[5 * 4 + 3] = 255, p[10 * 4 + 0] = 100, p[10 * 4 + 3] = 255;
                      return p;
                  }(),
                  {0x5A}, {}, {{200, 0, 0}, 255}, {{0, 0, 100}, 255}},
        ImageCase{"I8", 0x0A, 3,
                  [] {
                      auto p = pal({}, 256);
                      // Entry 200 gets green 77 at full alpha and entry 7 gets red 33 at alpha 99.
                      // The I8 row holds the indexes 200 and 7 directly.
                      p[200 * 4 + 1] = 77, p[200 * 4 + 3] = 255, p[7 * 4 + 2] = 33, p[7 * 4 + 3] = 99;
                      return p;
                  }(),
                  {200, 7}, {}, {{0, 77, 0}, 255}, {{33, 0, 0}, 99}},
        ImageCase{"A1", 0x0B, 1, {}, {0x80}, {}, {kRecolor, 255}, {kRecolor, 0}},
        ImageCase{"A2", 0x0C, 1, {}, {0xB0}, {}, {kRecolor, 170}, {kRecolor, 255}},
        ImageCase{"A4", 0x0D, 2, {}, {0x7F}, {}, {kRecolor, 119}, {kRecolor, 255}},
        ImageCase{"A8", 0x0E, 2, {}, {64, 200}, {}, {kRecolor, 64}, {kRecolor, 200}},
        ImageCase{"L8", 0x06, 4, {}, {50, 220}, {}, {{50, 50, 50}, 255}, {{220, 220, 220}, 255}},
        ImageCase{"RGB888", 0x0F, 8, {}, {1, 2, 3, 4, 5, 6}, {}, {{3, 2, 1}, 255}, {{6, 5, 4}, 255}},
        ImageCase{"ARGB8888", 0x10, 8, {}, {1, 2, 3, 128, 4, 5, 6, 255}, {}, {{3, 2, 1}, 128}, {{6, 5, 4}, 255}},
        ImageCase{"XRGB8888", 0x11, 9, {}, {1, 2, 3, 0, 4, 5, 6, 17}, {}, {{3, 2, 1}, 255}, {{6, 5, 4}, 255}},
        ImageCase{"RGB565", 0x12, 4, {}, {0x00, 0xF8, 0xE0, 0x07}, {}, {{255, 0, 0}, 255}, {{0, 255, 0}, 255}},
        ImageCase{"ARGB8565", 0x13, 7, {}, {0x1F, 0x00, 0x80, 0x00, 0xF8, 0xFF}, {}, {{0, 0, 255}, 128},
                  {{255, 0, 0}, 255}},
        ImageCase{"RGB565A8", 0x14, 6, {}, {0x00, 0xF8, 0x1F, 0x00}, {255, 100}, {{255, 0, 0}, 255},
                  {{0, 0, 255}, 100}},
        ImageCase{"AL88", 0x15, 4, {}, {100, 255, 200, 50}, {}, {{100, 100, 100}, 255}, {{200, 200, 200}, 50}}),
    [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

TEST_F(Gfx, BadImageFilesAreLoadErrorsThatDrawNothing) {
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Each case has a file name, its bytes and the text its log must contain. stride_too_small
    // gives 5 where two RGB888 pixels need 6. The compressed cases set flag 0x08 and put the
    // method number, 1, 2 or 7, in the first payload byte.
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    } cases[] = {
        {"short_header", {0x19, 0x0F, 0, 0, 2}, "Read file header failed"},
        {"truncated", [&] { auto f = image_file(0x0F, 2, 2, 6, rgb); f.pop_back(); return f; }(), "truncated"},
        {"stride_too_small", image_file(0x0F, 2, 2, 5, rgb), "rejected"},
        {"unknown_format", image_file(0x30, 2, 2, 6, rgb), "rejected"},
        {"format_zero", image_file(0x00, 2, 2, 6, rgb), "rejected"},
        {"too_big_for_cache", image_file(0x10, 1000, 1000, 4000, {}), "rejected"},
        {"rle", image_file(0x0F, 2, 2, 6, {1, 0, 0, 0}, 0x08), "RLE decompress is not enabled"},
        {"lz4", image_file(0x0F, 2, 2, 6, {2, 0, 0, 0}, 0x08), "LZ4 decompress is not enabled"},
        {"other", image_file(0x0F, 2, 2, 6, {7, 0, 0, 0}, 0x08), "Unknown compression method: 7"},
    };
    display(8, 4, GfxColorFormatRgb888);
    GfxObj* img = gfx_image_create(screen());
    // One image object is reused for every case. Each bad source must fail, log its message, leave
    // the screen's black at (0, 0) and leave the image cache empty.
    for(const Bad& b : cases) {
        gfx_test::port().log_lines.clear();
        std::string path = std::string("/bad/") + b.name + ".image";
        write_file(path, b.bytes);
        EXPECT_FALSE(gfx_image_set_src_file(img, path.c_str())) << b.name;
        EXPECT_TRUE(gfx_test::log_contains(b.log)) << b.name;
        refresh();
        EXPECT_EQ(px(0, 0), kBlack) << b.name;
        EXPECT_EQ(gfx_image_cache_get_used(), 0u);
    }
    EXPECT_FALSE(gfx_image_set_src_file(img, "/bad/missing.image"));
    EXPECT_FALSE(gfx_image_set_src_file(img, "/bad/rle.bin")) << "only the .image extension is read";
}

// Every byte a file may carry in its colour-format field: the codes of the file format are read, every other
// byte (also one beyond all the toolkit's codes) is a load error.
TEST_F(Gfx, OnlyTheFileFormatsColourCodesAreRead) {
    const std::set<int> known = {0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    const std::vector<uint8_t> payload(256 * 4 + 2 * 4, 0x11);  // room for the largest palette and planes
    // Every code is written to the same path and only its header is queried. get_info must succeed
    // exactly for the 16 codes in known.
    for(int cf = 0; cf < 256; cf++) {
        write_file("/codes/pic.image", image_file((uint8_t)cf, 1, 1, 4, payload));
        GfxImageSrc src = {GfxImageSrcFile, "/codes/pic.image", nullptr};
        GfxImageHeader header;
        EXPECT_EQ(gfx_image_decoder_get_info(&src, &header) == GfxResultOk, known.count(cf) == 1) << cf;
    }
}

// The older header has no magic: the colour format stands in the first byte, the rest is laid out as in the
// current one. It still shows, with a warning; its checks are those of the current header.
std::vector<uint8_t> legacy_image_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride,
                                       const std::vector<uint8_t>& payload) {
    // Same bytes as image_file, but the first byte carries the format code and the second is zero.
    std::vector<uint8_t> f = image_file(cf, w, h, stride, payload);
    f[0] = cf;
    f[1] = 0;
    return f;
}

TEST_F(Gfx, OlderImageHeaderWithTheFormatInTheFirstByteShowsWithAWarning) {
    display(8, 4, GfxColorFormatRgb888);
    GfxObj* img = gfx_image_create(screen());
    // An A8 picture in the older header, 2 × 1 with stride 3: two alpha bytes of 255 and one
    // padding byte.
    write_file("/old.image", legacy_image_file(0x0E, 2, 1, 3, {255, 255, 0xEE}));
    gfx_test::port().log_lines.clear();
    ASSERT_TRUE(gfx_image_set_src_file(img, "/old.image"));
    EXPECT_TRUE(gfx_test::log_contains("Legacy bin image detected: /old.image"));
    gfx_obj_update_layout(img);
    EXPECT_EQ(gfx_obj_get_width(img), 2);
    EXPECT_EQ(gfx_obj_get_height(img), 1);
    // A white recolour shows both pixels white. x = 2 lies beyond the width and stays black.
    gfx_obj_set_style_image_recolor(img, gfx_color_white(), 0);
    refresh();
    EXPECT_EQ(px(0, 0), kWhite);
    EXPECT_EQ(px(1, 0), kWhite);
    EXPECT_EQ(px(2, 0), kBlack);

    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The same failure kinds as with the current header. 0x1A, a premultiplied format, is refused
    // as a file format.
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    } cases[] = {
        {"short_header", {0x0F, 0, 0, 0, 2, 0, 2, 0}, "Read file header failed"},
        {"truncated", [&] { auto f = legacy_image_file(0x0F, 2, 2, 6, rgb); f.pop_back(); return f; }(), "truncated"},
        {"format_zero", legacy_image_file(0x00, 2, 2, 6, rgb), "rejected"},
        {"unknown_format", legacy_image_file(0xFF, 2, 2, 6, rgb), "rejected"},
        {"premultiplied_is_not_a_file_format", legacy_image_file(0x1A, 2, 2, 8, rgb), "rejected"},
    };
    for(const Bad& b : cases) {
        gfx_test::port().log_lines.clear();
        std::string path = std::string("/old/") + b.name + ".image";
        write_file(path, b.bytes);
        EXPECT_FALSE(gfx_image_set_src_file(img, path.c_str())) << b.name;
        EXPECT_TRUE(gfx_test::log_contains(b.log)) << b.name;
    }
}

// A picture in memory is drawn from the caller's bytes: a header that claims
// more than the data holds is refused, never read past.
TEST_F(Gfx, DescriptorsLargerThanTheirDataDrawNothing) {
    // 16 zero bytes, static so that the descriptors can point at them for the whole test.
    static const uint8_t data[16] = {};
    // huge needs 65535 · 65535 · 3 bytes. stride_short gives 3 for four RGB888 pixels that need
    // 12. rows_beyond_data needs 5 · 4 = 20 of the 16 bytes. no_data has no pointer.
    struct Case {
        const char* name;
        GfxImageDsc dsc;
    } cases[] = {
        {"huge", {{GfxColorFormatRgb888, 0, 65535, 65535, 65535 * 3}, sizeof(data), data}},
        {"stride_short", {{GfxColorFormatRgb888, 0, 4, 1, 3}, sizeof(data), data}},
        {"rows_beyond_data", {{GfxColorFormatL8, 0, 4, 5, 4}, sizeof(data), data}},
        {"no_data", {{GfxColorFormatL8, 0, 4, 4, 4}, sizeof(data), nullptr}},
    };
    display(8, 4, GfxColorFormatRgb888);
    GfxObj* img = gfx_image_create(screen());
    for(const Case& c : cases) {
        GfxImageSrc src = {GfxImageSrcDsc, nullptr, &c.dsc};
        // The cache refuses to open the descriptor. Setting it on the object must then draw
        // nothing either.
        EXPECT_EQ(gfx_image_cache_open(&src), nullptr) << c.name;
        gfx_image_set_src_dsc(img, &c.dsc);
        refresh();
        EXPECT_EQ(px(0, 0), kBlack) << c.name;
    }
}

// A PNG chunk: length (big-endian), type, data, and the CRC over type and data.
void png_chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data) {
    // The length is written big-endian, and it counts only the data, not the type.
    const uint32_t n = (uint32_t)data.size();
    file.insert(file.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    // zlib's crc32 starts from 0 and covers the type and the data, as PNG requires.
    const uint32_t crc = (uint32_t)crc32(0, body.data(), (uInt)body.size());
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& raw) {
    // compressBound sizes the buffer for the worst case. compress2 at level 9 then writes the
    // actual length into n, and the vector is shrunk to it.
    uLongf n = compressBound((uLong)raw.size());
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), (uLong)raw.size(), 9), Z_OK);
    out.resize(n);
    return out;
}

// One RGBA pixel, with one more chunk before the pixel data.
std::vector<uint8_t> one_pixel_png(const uint8_t rgba[4], const char* extra_type, const std::vector<uint8_t>& extra) {
    // After the PNG signature comes IHDR: width 1, height 1, bit depth 8, colour type 6 (RGBA),
    // standard compression and filter, no interlace. The extra chunk precedes IDAT.
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    png_chunk(f, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
    png_chunk(f, extra_type, extra);
    // One scanline: filter byte 0 followed by the four RGBA bytes.
    png_chunk(f, "IDAT", zlib_of({0, rgba[0], rgba[1], rgba[2], rgba[3]}));
    png_chunk(f, "IEND", {});
    return f;
}

// A few kilobytes of file whose text or colour-profile chunk inflates to megabytes: the picture shows, and the
// chunk never makes libpng ask the toolkit's memory for what it inflates to.
TEST_F(Gfx, PngChunksThatInflateToMegabytesAreNotInflatedIntoMemory) {
    // 7 MiB of 'a' compresses to a few kilobytes, and each chunk below carries this stream after
    // its own fields.
    const std::vector<uint8_t> packed = zlib_of(std::vector<uint8_t>(7 * 1024 * 1024, 'a'));
    auto with = [&](std::initializer_list<uint8_t> head) {
        std::vector<uint8_t> data(head);
        data.insert(data.end(), packed.begin(), packed.end());
        return data;
    };
    // zTXt has keyword, NUL and compression method 0. iTXt has keyword, NUL, compression flag 1,
    // method 0, and empty language tag and translated keyword. iCCP has profile name, NUL and
    // method 0.
    struct Case {
        const char* type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"zTXt", with({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0})},
        {"iTXt", with({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0})},
        {"iCCP", with({'I', 'C', 'C', 0, 0})},
    };
    const uint8_t rgba[4] = {200, 100, 50, 255};
    display(2, 1, GfxColorFormatRgb888);
    for(const Case& c : cases) {
        ASSERT_LT(c.data.size(), 16u * 1024) << c.type;
        write_file("/inflating.png", one_pixel_png(rgba, c.type, c.data));
        // Drops any cached decode of this path, so each case is read from its new file.
        gfx_image_cache_drop_path("/inflating.png");
        // Reset per case. The largest single allocation must stay under 256 KiB, far below the 7
        // MiB the chunk would inflate to.
        gfx_test::port().largest_alloc = 0;
        GfxObj* img = gfx_image_create(screen());
        EXPECT_TRUE(gfx_image_set_src_file(img, "/inflating.png")) << c.type;
        refresh();
        EXPECT_EQ(px(0, 0), (Rgb{200, 100, 50})) << c.type;
        EXPECT_LT(gfx_test::port().largest_alloc, 256u * 1024) << c.type;
        gfx_obj_delete(img);
    }
}

TEST_F(Gfx, DriveLettersPngCacheDropScaleOpacityAndDescriptors) {
    display(12, 8, GfxColorFormatRgb888);
    const Rgb bg = {10, 20, 30};
    rect(screen(), 0, 0, 12, 8, bg);
    // In BGR byte order, 0, 0, 255 is red.
    write_file("/a/red.image", image_file(0x0F, 1, 1, 3, {0, 0, 255}));
    GfxObj* img = gfx_image_create(screen());
    // The drive-letter prefix reaches the same file the later unprefixed path uses.
    ASSERT_TRUE(gfx_image_set_src_file(img, "C:/a/red.image"));
    refresh();
    EXPECT_EQ(px(0, 0), (Rgb{255, 0, 0}));
    // The file changes on the card: the cached picture stays until its source is dropped.
    write_file("/a/red.image", image_file(0x0F, 1, 1, 3, {0, 255, 0}));
    // Without the prefix this is the same source, so the cached decode is reused and the new green
    // content is not read.
    gfx_image_set_src_file(img, "/a/red.image");
    refresh();
    EXPECT_EQ(px(0, 0), (Rgb{255, 0, 0})) << "drawn from the cache";
    // Dropping the path and then invalidating the object makes the next refresh decode the file
    // again.
    gfx_image_cache_drop_path("/a/red.image");
    gfx_obj_invalidate(img);
    refresh();
    EXPECT_EQ(px(0, 0), (Rgb{0, 255, 0}));

    // PNG through libpng.
    png_image pi;
    memset(&pi, 0, sizeof(pi));
    pi.version = PNG_IMAGE_VERSION;
    pi.width = 2;
    pi.height = 1;
    pi.format = PNG_FORMAT_RGBA;
    const uint8_t rgba[8] = {200, 100, 50, 255, 0, 0, 255, 64};
    std::string png_path = dir_ + "/p.png";
    // libpng's simplified writer. A row stride of 0 means the rows are tightly packed.
    ASSERT_TRUE(png_image_write_to_file(&pi, png_path.c_str(), 0, rgba, 0, nullptr));
    GfxObj* png = gfx_image_create(screen());
    gfx_obj_set_pos(png, 4, 0);
    ASSERT_TRUE(gfx_image_set_src_file(png, "/p.png"));
    // Just the signature and two bytes, so the load must fail and draw nothing.
    write_file("/broken.png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0});
    GfxObj* broken = gfx_image_create(screen());
    EXPECT_FALSE(gfx_image_set_src_file(broken, "/broken.png"));
    refresh();
    EXPECT_EQ(px(4, 0), (Rgb{200, 100, 50}));
    // The second PNG pixel has alpha 64 and blends over bg.
    EXPECT_EQ(px(5, 0), ref_put({0, 0, 255}, bg, 64));

    // Twice enlarged, half opaque, recoloured a fifth towards white, and cut by its parent.
    GfxObj* box = gfx_obj_create(screen());
    gfx_obj_set_pos(box, 0, 2);
    // A 3 × 3 box at (0, 2) that cuts off the enlarged picture.
    gfx_obj_set_size(box, 3, 3);
    write_file("/a/two.image", image_file(0x0F, 2, 1, 6, {0, 0, 200, 200, 0, 0}));
    GfxObj* big = gfx_image_create(box);
    gfx_image_set_src_file(big, "/a/two.image");
    gfx_image_set_scale(big, 2);
    gfx_obj_set_style_image_opa(big, 128, 0);
    gfx_obj_set_style_image_recolor(big, gfx_color_white(), 0);
    gfx_obj_set_style_image_recolor_opa(big, 51, 0);
    refresh();
    // A white recolour at 51 turns 200 into ref_mix(255, 200, 51) = 211 and 0 into 51, and the
    // result is put over bg at 128. The enlarged red pixel covers x 0..1. The blue pixel starts at
    // x 2 and is cut by the box width of 3. Row 4 of the box lies below the picture.
    Rgb red = {ref_mix(255, 200, 51), 51, 51}, blue = {51, 51, ref_mix(255, 200, 51)};
    EXPECT_EQ(ascii(ref_put(red, bg, 128), bg, 0, 2, 5, 3), "##?..\n##?..\n.....\n");
    EXPECT_EQ(px(2, 2), ref_put(blue, bg, 128));

    // A descriptor over live memory is drawn without copying: changes show on the next redraw.
    uint8_t live[3 * 2] = {0, 0, 0, 0, 0, 0};
    // Header: RGB888, flags 0, 2 × 1, stride 6.
    GfxImageDsc dsc = {{GfxColorFormatRgb888, 0, 2, 1, 6}, sizeof(live), live};
    GfxObj* mirror = gfx_image_create(screen());
    gfx_obj_set_pos(mirror, 8, 6);
    ASSERT_TRUE(gfx_image_set_src_dsc(mirror, &dsc));
    // Byte 3 is the second pixel's blue, so it shows as (0, 0, 9).
    live[3] = 9;
    gfx_obj_invalidate(mirror);
    refresh();
    EXPECT_EQ(px(9, 6), (Rgb{0, 0, 9}));
    EXPECT_EQ(px(8, 6), kBlack);
    gfx_obj_set_style_blend_mode(mirror, GfxBlendModeAdditive, 0);
    refresh();
    // Additive adds (0, 0, 9) to bg (10, 20, 30). The black first pixel adds nothing and leaves
    // bg.
    EXPECT_EQ(px(9, 6), (Rgb{10, 20, 39})) << "added to what is below";
    EXPECT_EQ(px(8, 6), bg);
}

// ---------------------------------------------------------------------------------------------------------
// Timers and animations

TEST_F(Gfx, TimersRunByPeriodRepeatCountPauseAndReady) {
    struct Log {
        std::vector<uint32_t> at;
        GfxTimer* self_delete = nullptr;
    } log;
    // Records the tick of each run. When self_delete names this timer and this is the second
    // recorded run, the timer deletes itself.
    auto cb = [](GfxTimer* t) {
        auto* l = static_cast<Log*>(gfx_timer_get_user_data(t));
        l->at.push_back(gfx_tick_get());
        if(l->self_delete == t && l->at.size() == 2) gfx_timer_delete(t);
    };
    const uint32_t t0 = gfx_tick_get();
    GfxTimer* t = gfx_timer_create(cb, 100, &log);
    // After three runs the timer is removed, so later ticks add nothing.
    gfx_timer_set_repeat_count(t, 3);
    gfx_test::advance(1000, 10);
    EXPECT_EQ(log.at, (std::vector<uint32_t>{t0 + 100, t0 + 200, t0 + 300})) << "three runs, then it is gone";

    log.at.clear();
    GfxTimer* p = gfx_timer_create(cb, 50, &log);
    gfx_timer_pause(p);
    gfx_test::advance(200, 10);
    EXPECT_TRUE(log.at.empty());
    gfx_timer_resume(p);
    // ready makes the resumed timer due at once instead of a full period later.
    gfx_timer_ready(p);
    gfx_test::advance(10, 10);
    ASSERT_EQ(log.at.size(), 1u) << "ready runs it at the next handler call";
    // log.at already holds one run, so the next run is the second and deletes the timer. Every
    // later advance adds nothing.
    log.self_delete = p;
    gfx_test::advance(200, 10);
    EXPECT_EQ(log.at.size(), 2u) << "a timer may delete itself in its callback";
}

TEST_F(Gfx, AnimationsFollowPathsPlaybackRepeatsAndCompletion) {
    struct Var {
        std::vector<int32_t> values;
        int completed = 0;
    } v;
    auto exec = [](void* var, int32_t value) { static_cast<Var*>(var)->values.push_back(value); };
    GfxAnim a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &v);
    gfx_anim_set_exec_cb(&a, exec);
    gfx_anim_set_values(&a, 0, 100);
    gfx_anim_set_duration(&a, 100);
    gfx_anim_set_delay(&a, 40);
    gfx_anim_set_playback_duration(&a, 50);
    gfx_anim_set_repeat_count(&a, 2);
    gfx_anim_set_completed_cb(&a, [](GfxAnim* an) { static_cast<Var*>(an->var)->completed++; });
    // Timeline: a 40 ms delay, 100 ms from 0 to 100, then 50 ms back to 0, done twice. The second
    // run has no delay, so the animation ends at 40 + 150 + 150 = 340 ms, the total advanced
    // below.
    gfx_anim_start(&a);
    gfx_test::advance(40, 10);
    EXPECT_TRUE(v.values.empty()) << "nothing during the delay";
    gfx_test::advance(50, 10);
    // 50 ms into the 100 ms forward part the value is halfway.
    EXPECT_EQ(v.values.back(), 50);
    gfx_test::advance(50, 10);
    EXPECT_EQ(v.values.back(), 100);
    gfx_test::advance(25, 5);
    EXPECT_EQ(v.values.back(), 50) << "half-way back";
    gfx_test::advance(25 + 150, 5);
    EXPECT_EQ(v.values.back(), 0);
    EXPECT_EQ(v.completed, 1);
    EXPECT_EQ(std::count(v.values.begin(), v.values.end(), 100), 2) << "two runs, each to the end value";
    EXPECT_EQ(gfx_anim_count_running(), 0u);

    // Paths start and end at the values and ease as named.
    const GfxAnimPathCallback paths[] = {gfx_anim_path_linear, gfx_anim_path_ease_in, gfx_anim_path_ease_out,
                                         gfx_anim_path_ease_in_out};
    // Each path maps 0 and GFX_ANIM_RESOLUTION to themselves and never decreases, checked in steps
    // of 16.
    for(GfxAnimPathCallback path : paths) {
        EXPECT_EQ(path(&a, 0), 0);
        EXPECT_EQ(path(&a, GFX_ANIM_RESOLUTION), GFX_ANIM_RESOLUTION);
        for(int32_t t = 16; t <= GFX_ANIM_RESOLUTION; t += 16) EXPECT_GE(path(&a, t), path(&a, t - 16));
    }
    // Ease-in stays below the straight line early on, and ease-out stays above it.
    EXPECT_LT(gfx_anim_path_ease_in(&a, 256), 256);
    EXPECT_GT(gfx_anim_path_ease_out(&a, 256), 256);
    EXPECT_EQ(gfx_anim_path_ease_in_out(&a, 512), 512);

    // Deleting by variable and callback stops it without completion; starting again replaces the running one.
    v = Var{};
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    gfx_anim_set_delay(&a, 0);
    gfx_anim_start(&a);
    // Starting the same animation twice leaves one running, not two.
    gfx_anim_start(&a);
    EXPECT_EQ(gfx_anim_count_running(), 1u);
    // Deletion matches both the variable and the exec callback, so another callback on the same
    // variable matches nothing.
    EXPECT_FALSE(gfx_anim_delete(&v, [](void*, int32_t) {}));
    EXPECT_TRUE(gfx_anim_delete(&v, exec));
    gfx_test::advance(500);
    EXPECT_EQ(v.completed, 0);
    EXPECT_EQ(gfx_anim_count_running(), 0u);

    // An animation whose callback starts it again (or deletes its variable's animations) is replaced safely.
    static int restarts;
    restarts = 0;
    GfxAnim r;
    gfx_anim_init(&r);
    gfx_anim_set_var(&r, &v);
    gfx_anim_set_values(&r, 0, 10);
    gfx_anim_set_duration(&r, 100);
    gfx_anim_set_exec_cb(&r, [](void* var, int32_t value) {
        // restarts++ < 3 is true for 0, 1 and 2 and false on the fourth end, which still
        // increments. So 4 means the first run plus three restarts each reached 10.
        if(value == 10 && restarts++ < 3) {
            GfxAnim again;
            gfx_anim_init(&again);
            gfx_anim_set_var(&again, var);
            gfx_anim_set_values(&again, 0, 10);
            gfx_anim_set_duration(&again, 100);
            // The new animation takes over the exec callback of the one now running on var.
            gfx_anim_set_exec_cb(&again, gfx_anim_get(var, nullptr)->exec_cb);
            gfx_anim_start(&again);
        }
    });
    gfx_anim_start(&r);
    gfx_test::advance(1000);
    EXPECT_EQ(restarts, 4);
    EXPECT_EQ(gfx_anim_count_running(), 0u);
}

TEST_F(Gfx, DisplaysRefreshFromTheirTimerAndReportRefreshReady) {
    display(8, 4, GfxColorFormatRgb888);
    int ready = 0;
    // Counts the refresh-ready events through the int passed as user data.
    gfx_display_add_event_cb(
        disp_, [](GfxEvent* e) { ++*static_cast<int*>(e->user_data); }, GfxEventRefreshReady, &ready);
    GfxObj* o = rect(screen(), 0, 0, 2, 2, kWhite);
    // The first 16 ms bring the first frame from the display's own timer, without refresh().
    gfx_test::advance(16);
    EXPECT_EQ(flushes_, 1);
    EXPECT_EQ(ready, 1);
    gfx_test::advance(48);
    EXPECT_EQ(flushes_, 1) << "no change, no frame";
    // Moving the object invalidates its old and its new area. After two more 8 ms steps one more
    // frame has been flushed.
    gfx_obj_set_x(o, 3);
    gfx_test::advance(8);
    gfx_test::advance(8);
    EXPECT_EQ(flushes_, 2);
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(px(3, 0), kWhite);
    EXPECT_EQ(px(0, 0), kBlack);
}

// ---------------------------------------------------------------------------------------------------------
// Scrolling and focus

void jump_on_scroll(GfxEvent* e) {
    // The scroll-begin event may carry the scroll's animation as param, and a zero duration makes
    // the scroll complete at once. A null param leaves nothing to change.
    if(e->param != nullptr) gfx_anim_set_duration(static_cast<GfxAnim*>(e->param), 0);
}

TEST_F(Gfx, ListsScrollBoundedToViewAndSnapToCentre) {
    display(40, 30, GfxColorFormatRgb888);
    GfxObj* list = gfx_obj_create(screen());
    gfx_obj_set_size(list, 40, 30);
    gfx_obj_set_flex_flow(list, GfxFlexFlowColumn);
    GfxObj* items[6];
    for(int i = 0; i < 6; i++) {
        // Six 30 × 10 items in a column: 60 pixels of content in a 30-pixel view, so scroll_bottom
        // is 30. Item i has red 40i + 20.
        items[i] = rect(list, 0, 0, 30, 10, {(uint8_t)(40 * i + 20), 0, 0});
    }
    gfx_obj_update_layout(list);
    EXPECT_EQ(gfx_obj_get_scroll_bottom(list), 30);
    // A negative dy scrolls toward the end, and the bound stops it at 30.
    gfx_obj_scroll_by_bounded(list, 0, -100, false);
    gfx_obj_update_layout(list);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 30) << "bounded at the end";
    gfx_obj_scroll_by_bounded(list, 0, 12, false);
    // +12 from 30 gives 18.
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 18);
    gfx_obj_scroll_by_bounded(list, 0, 100, false);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 0);
    refresh();
    // At scroll 0, y = 25 falls in item 2, red 40·2 + 20 = 100.
    EXPECT_EQ(px(1, 25), (Rgb{100, 0, 0}));

    // Focus moves through a group without wrapping and brings the item into view; a list that sets the
    // scroll animation to 0 on scroll begin jumps there at once.
    GfxGroup* g = gfx_group_create();
    for(GfxObj* it : items) gfx_group_add_obj(g, it);
    gfx_obj_add_event_cb(list, jump_on_scroll, GfxEventScrollBegin, nullptr);
    int focus_events = 0;
    gfx_obj_add_event_cb(items[3], [](GfxEvent* e) { ++*static_cast<int*>(e->user_data); }, GfxEventFocused,
                         &focus_events);
    EXPECT_EQ(gfx_group_get_focused(g), items[0]);
    gfx_group_focus_prev(g);
    EXPECT_EQ(gfx_group_get_focused(g), items[0]) << "no wrap at the start";
    // Three "next" steps from item 0 reach item 3, and only item 3 receives a focus event.
    for(int i = 0; i < 3; i++) gfx_group_focus_next(g);
    EXPECT_EQ(focus_events, 1);
    EXPECT_TRUE(gfx_obj_has_state(items[3], GfxStateFocused));
    EXPECT_FALSE(gfx_obj_has_state(items[2], GfxStateFocused));
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 10) << "item 3 (30..39) brought to the bottom edge";
    for(int i = 0; i < 5; i++) gfx_group_focus_next(g);
    EXPECT_EQ(gfx_group_get_focused(g), items[5]) << "no wrap at the end";
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 30);

    // Snap to centre: the focused item's middle goes to the list's middle, even for the first item.
    gfx_obj_set_scroll_snap_y(list, GfxScrollSnapCenter);
    gfx_group_focus_obj(items[0]);
    // Item 0's middle is 5 and the list's middle is 15, so the scroll is −10, past the start.
    EXPECT_EQ(gfx_obj_get_scroll_y(list), -10);
    gfx_group_focus_obj(items[2]);
    // Item 2's middle 25 − 15 gives 10.
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 10);

    // Without the override the scroll is animated.
    EXPECT_TRUE(gfx_obj_remove_event_cb(list, jump_on_scroll));
    // Item 4's middle 45 − 15 gives 30, reached only once the animation has run.
    gfx_group_focus_obj(items[4]);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 10) << "starts where it was";
    gfx_test::advance(400);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 30);

    // Deleting the focused item hands the focus on; deleting the group's list leaves it empty.
    gfx_obj_delete(items[4]);
    // The focus passes to the next item in the group.
    EXPECT_EQ(gfx_group_get_focused(g), items[5]);
    gfx_obj_delete(list);
    EXPECT_EQ(gfx_group_get_obj_count(g), 0u);
    EXPECT_EQ(gfx_group_get_focused(g), nullptr);
    gfx_group_delete(g);
}

TEST_F(Gfx, ScrollbarShowsByModeAndPosition) {
    display(20, 20, GfxColorFormatRgb888);
    GfxObj* list = gfx_obj_create(screen());
    gfx_obj_set_size(list, 20, 20);
    // The scrollbar part is 2 pixels wide and opaque white.
    gfx_obj_set_style_width(list, 2, GfxPartScrollbar);
    gfx_obj_set_style_bg_color(list, gfx_color_white(), GfxPartScrollbar);
    gfx_obj_set_style_bg_opa(list, 255, GfxPartScrollbar);
    GfxObj* tall = gfx_obj_create(list);
    gfx_obj_set_size(tall, 10, 40);
    refresh();
    // Content 40 in a view of 20: the bar is 10 high at the top, in the right-most 2 columns.
    EXPECT_EQ(ascii(kWhite, kBlack, 16, 0, 4, 1) + ascii(kWhite, kBlack, 16, 9, 4, 2), "..##\n..##\n....\n");
    gfx_obj_scroll_to_y(list, 20, false);
    refresh();
    // At scroll 20, the end, the bar occupies rows 10..19.
    EXPECT_EQ(ascii(kWhite, kBlack, 16, 9, 4, 2) + ascii(kWhite, kBlack, 16, 19, 4, 1), "....\n..##\n..##\n");
    gfx_obj_set_scrollbar_mode(list, GfxScrollbarModeOff);
    refresh();
    EXPECT_EQ(px(19, 19), kBlack);
}

// ---------------------------------------------------------------------------------------------------------
// Canvas, bar and QR code

TEST_F(Gfx, CanvasDrawsIntoTheCallersBuffer) {
    display(12, 8, GfxColorFormatRgb888);
    const Rgb bg = {0, 0, 100};
    rect(screen(), 0, 0, 12, 8, bg);
    // The 6 × 5 RGB888 pixels (90 bytes) belong to the test and outlive the canvas.
    std::vector<uint8_t> rgb(6 * 5 * 3);
    GfxObj* c = gfx_canvas_create(screen());
    gfx_canvas_set_buffer(c, rgb.data(), 6, 5, GfxColorFormatRgb888);
    gfx_canvas_fill_bg(c, col({1, 2, 3}), 255);
    GfxCanvasRect r;
    gfx_canvas_rect_init(&r);
    r.bg_color = col({200, 0, 0});
    r.bg_opa = 128;
    r.border_color = gfx_color_white();
    r.border_width = 1;
    // A rectangle at (1, 1), 4 × 3, with a one-pixel white border. Its interior is half-opaque red
    // over the canvas fill.
    gfx_canvas_draw_rect(c, 1, 1, 4, 3, &r);
    gfx_canvas_set_px(c, 5, 4, col({9, 9, 9}), 255);
    gfx_canvas_set_px(c, 6, 4, col({9, 9, 9}), 255);  // outside: ignored
    refresh();
    Rgb fill = ref_put({200, 0, 0}, {1, 2, 3}, 128);
    std::string s;
    for(GfxCoord y = 0; y < 5; y++) {
        for(GfxCoord x = 0; x < 7; x++) {
            Rgb p = px(x, y);
            s += p == kWhite ? 'b' : p == fill ? 'f' : p == Rgb{1, 2, 3} ? '.' : p == Rgb{9, 9, 9} ? 'p' : p == bg ? ' ' : '?';
        }
        s += '\n';
    }
    // Column 6 lies outside the 6-wide canvas and shows the screen.
    EXPECT_EQ(s, "...... \n.bbbb. \n.bffb. \n.bbbb. \n.....p \n");

    // Premultiplied ARGB (the vector-animation frames): a half-transparent pixel blends on the display.
    std::vector<uint8_t> argb(2 * 1 * 4, 0);
    GfxObj* pm = gfx_canvas_create(screen());
    gfx_obj_set_pos(pm, 8, 6);
    gfx_canvas_set_buffer(pm, argb.data(), 2, 1, GfxColorFormatArgb8888Premultiplied);
    gfx_canvas_set_px(pm, 0, 0, col({0, 255, 0}), 128);
    refresh();
    // Premultiplied storage: green 255 at alpha 128 is stored as 128 in byte 1, the green byte in
    // B, G, R, A order.
    EXPECT_EQ(argb[1], 128);
    EXPECT_EQ(px(8, 6), ref_put({0, 255, 0}, bg, 128));
    EXPECT_EQ(px(9, 6), bg) << "a transparent pixel leaves the display alone";
}

TEST_F(Gfx, BarIndicatorAndQrCodeModules) {
    display(80, 40, GfxColorFormatL8);
    GfxObj* bar = gfx_bar_create(screen());
    gfx_obj_set_size(bar, 22, 4);
    gfx_obj_set_style_pad_left(bar, 1, 0);
    gfx_obj_set_style_pad_right(bar, 1, 0);
    gfx_obj_set_style_bg_opa(bar, 255, GfxPartIndicator);
    gfx_obj_set_style_bg_color(bar, gfx_color_white(), GfxPartIndicator);
    // 130 is clamped to 100.
    gfx_bar_set_value(bar, 50);
    gfx_bar_set_value(bar, 130);
    EXPECT_EQ(gfx_bar_get_value(bar), 100);
    gfx_bar_set_value(bar, 25);
    refresh();
    std::string row;
    for(GfxCoord x = 0; x < 12; x++) row += grey(x, 2) == 255 ? '#' : '.';
    // The content is 20 wide from x = 1, and 25 % of it is 5 pixels, x 1..5.
    EXPECT_EQ(row, ".#####......");

    const char* text = "https://example.com/help";
    GfxObj* qr = gfx_qrcode_create(screen());
    gfx_obj_set_pos(qr, 30, 0);
    gfx_qrcode_set_size(qr, 40);
    ASSERT_TRUE(gfx_qrcode_update(qr, text, (uint32_t)strlen(text)));
    refresh();
    // The reference symbol comes from libqrencode. Version 0 lets it pick the smallest symbol, at
    // error correction level L.
    QRcode* ref = QRcode_encodeData((int)strlen(text), reinterpret_cast<const unsigned char*>(text), 0, QR_ECLEVEL_L);
    ASSERT_NE(ref, nullptr);
    // m is the integer module size and ofs centres the n·m square in 40 pixels. For example, n =
    // 29 gives m = 1 and ofs = 5.
    const int n = ref->width, m = 40 / n, ofs = (40 - m * n) / 2;
    ASSERT_EQ(gfx_qrcode_get_module_count(qr), (uint32_t)n);
    for(int y = 0; y < 40; y++) {
        for(int x = 0; x < 40; x++) {
            int mx = (x - ofs) / m, my = (y - ofs) / m;
            bool in = x >= ofs && y >= ofs && mx < n && my < n;
            // Dark modules (low bit set) are black, and everything else, the margin included, is
            // white.
            uint8_t want = in && (ref->data[my * n + mx] & 1) ? 0 : 255;
            ASSERT_EQ(grey(30 + x, y), want) << x << "," << y;
        }
    }
    QRcode_free(ref);
    std::string huge(4000, 'x');
    // 4000 bytes are too many for one symbol, so the update fails and leaves no modules.
    EXPECT_FALSE(gfx_qrcode_update(qr, huge.data(), (uint32_t)huge.size()));
    EXPECT_EQ(gfx_qrcode_get_module_count(qr), 0u);
}

// A built-in font: constant tables, two 1-bpp glyphs 'A' (3 × 2) and 'B' (2 × 2) and kerning A-B of -1 px.
const uint8_t kBuiltinBits[] = {0b01011111, 0b11000000};  // 'A': .#. / ###, 'B': ## / ##
// Glyph 0 is empty. Advances are stored in sixteenths of a pixel: A has 4·16 and B has 3·16.
const GfxFontGlyph kBuiltinGlyphs[] = {
    {0, 0, 0, 0, 0, 0, 0},
    {0, 6, 4 * 16, 3, 2, 0, 0},
    {6, 10, 3 * 16, 2, 2, 0, 0},
};
const GfxFontCmap kBuiltinCmap[] = {{'A', 2, 1, nullptr, nullptr, 0, GfxFontCmapFormat0Tiny}};
const uint8_t kBuiltinPairs[] = {1, 2};
// Kerning of −16 for the pair of glyph ids 1 and 2 takes one pixel off A's advance when B follows.
const int8_t kBuiltinKern[] = {-16};
const GfxFontData kBuiltinData = {kBuiltinBits, sizeof(kBuiltinBits), kBuiltinGlyphs, 3, kBuiltinCmap, 1, 1, 0, 1, 1,
                                  16, 1, kBuiltinPairs, kBuiltinKern, 0, 0, 0, nullptr, nullptr, nullptr};
const GfxFont kBuiltinFont = {4, 1, 0, 0, &kBuiltinData, nullptr};

TEST_F(Gfx, BuiltInFontFromConstantTables) {
    display(12, 4, GfxColorFormatL8);
    GfxObj* l = gfx_label_create(screen());
    gfx_obj_set_style_text_font(l, &kBuiltinFont, 0);
    gfx_obj_set_style_text_color(l, gfx_color_white(), 0);
    // The pen positions are: A at 0, B at 4 − 1 = 3, the second A at 3 + 3 = 6. That is why the
    // picture's second A spans x 6..8.
    gfx_label_set_text(l, "ABxA");  // 'x' has no glyph: it takes no room
    refresh();
    std::string s;
    for(GfxCoord y = 0; y < 4; y++) {
        for(GfxCoord x = 0; x < 12; x++) s += grey(x, y) ? '#' : '.';
        s += '\n';
    }
    EXPECT_EQ(s, "............\n"
                 ".#.##..#....\n"
                 "#####.###...\n"
                 "............\n");
    // A advances 4 minus 1 for kerning, B advances 3 and A advances 4 again, which gives 10.
    EXPECT_EQ(gfx_text_get_width("ABxA", &kBuiltinFont, 0, false), 3 + 3 + 4);
    gfx_font_free(const_cast<GfxFont*>(&kBuiltinFont));  // not loaded: ignored
}

}  // namespace
