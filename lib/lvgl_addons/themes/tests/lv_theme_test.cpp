// The themes: the styles each class receives on each display, checked through the resulting style values.
#include "lv_theme.h"

#include "font_registry.h"
#include "gfx/gfx.h"
#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "lvgl_addons/fonts/lv_font_zuvo_regular_5.h"
#include "tavi/core/core.h"
#include "test_support/gfx_port.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Classes of view modules, known to the themes only by name. A class's name is its key in the map, which
// stays where it is while the map lives.
const GfxObjClass& named_class(const std::string& name) {
    // Classes are created on first lookup and never erased, so the reference returned and the name
    // it carries stay valid for the rest of the process. A std::map node keeps its key at a fixed
    // address when later names are inserted, which lets cls.name point straight into the key.
    static std::map<std::string, GfxObjClass> classes;
    auto it = classes.find(name);
    if(it == classes.end()) {
        it = classes.emplace(name, GfxObjClass{}).first;
        GfxObjClass& cls = it->second;
        // With gfx_obj_class as base, a named class behaves as a plain object whose only
        // difference is its name, so any style it gets comes from the theme's rule for that name.
        cls.base_class = &gfx_obj_class;
        cls.name = it->first.c_str();
        cls.instance_size = sizeof(GfxObj);
    }
    return it->second;
}

// Each test gets a fresh graphics state with a front display (72×16) and a back display (160×80),
// each carrying its own theme.
class ThemeTest : public ::testing::Test {
protected:
    // Runs once, before any SetUp. The theme allocators wait for the font registry record, so
    // registering it here keeps SetUp from blocking.
    static void SetUpTestSuite() {
        tavi_host_start_detached();
        // No font files here: every font falls back to the built-in one.
        tavi_record_create(RECORD_FONT_REGISTRY, font_registry_alloc());
    }
    void SetUp() override {
        zuvotest::gfx_init_on_host();
        front_ = gfx_display_create(72, 16);
        back_ = gfx_display_create(160, 80);
        front_theme_ = lv_theme_front_alloc(front_);
        back_theme_ = lv_theme_back_alloc(back_);
        // Themes are set only after both are built; every object created later on a display
        // resolves its styles through that display's theme.
        gfx_display_set_theme(front_, front_theme_);
        gfx_display_set_theme(back_, back_theme_);
    }
    // The displays and their objects go first, so no object still uses a theme when lv_theme_free
    // releases it; gfx_deinit comes last.
    void TearDown() override {
        gfx_display_delete(front_);
        gfx_display_delete(back_);
        lv_theme_free(front_theme_);
        lv_theme_free(back_theme_);
        gfx_deinit();
    }
    // "obj" and "bar" use their own constructors; any other name becomes an instance of a named
    // class on the chosen display's active screen.
    GfxObj* create(bool back, const std::string& cls) {
        GfxObj* screen = gfx_display_get_screen_active(back ? back_ : front_);
        if(cls == "obj") return gfx_obj_create(screen);
        if(cls == "bar") return gfx_bar_create(screen);
        return gfx_obj_class_create_obj(&named_class(cls), screen);
    }
    GfxDisplay* front_ = nullptr;
    GfxDisplay* back_ = nullptr;
    GfxTheme* front_theme_ = nullptr;
    GfxTheme* back_theme_ = nullptr;
};

// Packs the channels as 0xRRGGBB, e.g. red 0x16, green 0xA3, blue 0x4A gives 0x16A34A, the form
// used in the expected column.
uint32_t rgb(GfxColor c) {
    return uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue;
}

// Each case builds one object, adds its state, reads one resolved property of one part and deletes
// the object, so cases never share objects.
TEST_F(ThemeTest, ClassesReceiveTheirStylesPerDisplayPartAndState) {
    enum Display { Front, Back };
    struct Case {
        Display display;
        const char* cls;
        uint16_t state;
        GfxPart part;
        GfxStyleProp prop;
        int32_t expected; // colours as 0xRRGGBB
    } cases[] = {
        {Front, "obj", GfxStateDefault, GfxPartMain, GfxStylePropTextColor, 0x666666},
        {Back, "obj", GfxStateDefault, GfxPartMain, GfxStylePropTextColor, 0xAAAAAA},
        {Back, "obj", GfxStateDefault, GfxPartScrollbar, GfxStylePropWidth, 3},
        {Front, "obj", GfxStateDefault, GfxPartScrollbar, GfxStylePropWidth, 0},
        {Back, "bar", GfxStateDefault, GfxPartIndicator, GfxStylePropTextColor, 0xFFFFFF},
        {Front, "menu-item", GfxStateDefault, GfxPartMain, GfxStylePropTextColor, 0x666666},
        {Front, "menu-item", GfxStateFocused, GfxPartMain, GfxStylePropTextColor, 0xFFFFFF},
        {Back, "menu-item", GfxStateDefault, GfxPartMain, GfxStylePropPadLeft, 3},
        {Back, "menu-item", GfxStateDefault, GfxPartMain, GfxStylePropRadius, 4},
        {Back, "menu-item", GfxStateFocused, GfxPartMain, GfxStylePropBgColor, 0xFFFFFF},
        {Back, "menu-item", GfxStateFocused, GfxPartMain, GfxStylePropTextColor, 0x000000},
        {Back, "menu-icon", GfxStateDefault, GfxPartMain, GfxStylePropImageRecolor, 0xAAAAAA},
        {Back, "menu-icon", GfxStateFocused, GfxPartMain, GfxStylePropImageRecolor, 0x000000},
        {Front, "menu-icon", GfxStateDefault, GfxPartMain, GfxStylePropImageOpa, 0},
        {Front, "menu-icon", GfxStateFocused, GfxPartMain, GfxStylePropImageOpa, 255},
        {Front, "menu-icon", GfxStateDefault, GfxPartMain, GfxStylePropMarginRight, 2},
        {Front, "menu-icon-animated", GfxStateDefault, GfxPartMain, GfxStylePropOpa, 0},
        {Front, "menu-icon-animated", GfxStateFocused, GfxPartMain, GfxStylePropOpa, 255},
        {Front, "var-item-editor", GfxStateEdited, GfxPartMain, GfxStylePropTextColor, 0xFFFFFF},
        {Back, "var-item-editor", GfxStateDefault, GfxPartMain, GfxStylePropMarginTop, -2},
        {Back, "var-item-arrow", GfxStateDisabled, GfxPartMain, GfxStylePropTextColor, 0xAAAAAA},
        {Back, "dialog-cursor", GfxStateFocused, GfxPartMain, GfxStylePropWidth, GFX_SIZE_CONTENT},
        {Back, "dialog-cursor", GfxStateDefault, GfxPartMain, GfxStylePropWidth, 0},
        {Back, "widget-dialog", GfxStateDefault, GfxPartMain, GfxStylePropFlexFlow, GfxFlexFlowColumn},
        {Front, "widget-dialog", GfxStateDefault, GfxPartMain, GfxStylePropFlexMainPlace, GfxFlexAlignSpaceBetween},
        {Front, "dialog-text", GfxStateDefault, GfxPartMain, GfxStylePropWidth, GFX_PCT(60)},
        {Front, "widget-progress-bar-fill", GfxStateDefault, GfxPartMain, GfxStylePropBgGradColor, 0x16A34A},
        {Back, "widget-progress-bar", GfxStateDefault, GfxPartMain, GfxStylePropBgOpa, 51},
        {Back, "slider-view-bar", GfxStateDefault, GfxPartMain, GfxStylePropHeight, 12},
        {Back, "status-view-header", GfxStateDefault, GfxPartMain, GfxStylePropY, 12},
        {Back, "status-view-header", GfxStateDefault, GfxPartMain, GfxStylePropTextAlign, GfxTextAlignCenter},
        {Front, "status-view-additional-text", GfxStateDefault, GfxPartMain, GfxStylePropX, 10},
        {Back, "widget-qr_code", GfxStateDefault, GfxPartMain, GfxStylePropPadTop, 4},
        {Front, "widget-label", GfxStateDefault, GfxPartMain, GfxStylePropTextColor, 0xFFFFFF},
    };
    for(const Case& c : cases) {
        GfxObj* obj = create(c.display == Back, c.cls);
        // The default state is the absence of any state, so only the other states are added.
        if(c.state != GfxStateDefault) gfx_obj_add_state(obj, c.state);
        const GfxStyleValue v = gfx_obj_get_style_prop(obj, c.part, c.prop);
        // Colour properties are compared as packed RGB; every other property through v.num,
        // including encoded sizes such as GFX_PCT(60) and GFX_SIZE_CONTENT.
        const bool colour = c.prop == GfxStylePropTextColor || c.prop == GfxStylePropBgColor ||
                            c.prop == GfxStylePropImageRecolor || c.prop == GfxStylePropBgGradColor;
        const int32_t got = colour ? static_cast<int32_t>(rgb(v.color)) : v.num;
        EXPECT_EQ(got, c.expected) << (c.display == Back ? "back " : "front ") << c.cls << " state " << c.state
                                   << " prop " << c.prop;
        gfx_obj_delete(obj);
    }
}

// Both screens must resolve to an opaque black background; a menu snaps its focused row to the
// centre only on the front display.
TEST_F(ThemeTest, ScreensAreOpaqueBlackAndMenusSnapOnTheFront) {
    for(GfxDisplay* d : {front_, back_}) {
        GfxObj* screen = gfx_display_get_screen_active(d);
        EXPECT_EQ(gfx_obj_get_style_bg_opa(screen, GfxPartMain), GFX_OPA_COVER);
        EXPECT_EQ(rgb(gfx_obj_get_style_bg_color(screen, GfxPartMain)), 0u);
    }
    EXPECT_EQ(gfx_obj_get_scroll_snap_y(create(false, "widget-menu")), GfxScrollSnapCenter);
    EXPECT_EQ(gfx_obj_get_scroll_snap_y(create(true, "widget-menu")), GfxScrollSnapNone);
}

// style_count 0 means the theme attached nothing. menu-icon-animated has rules on the front
// (opacity cases above) but none on the back.
TEST_F(ThemeTest, ClassesWithoutARuleGetNoStyle) {
    for(const char* cls : {"widget-anim-title-card", "menu-icon-animated", "some-other-class"}) {
        GfxObj* obj = create(true, cls);
        EXPECT_EQ(obj->style_count, 0u) << cls;
    }
    // title-card-label is checked on the front display only.
    EXPECT_EQ(create(false, "title-card-label")->style_count, 0u);
}

TEST_F(ThemeTest, FontsComeFromTheRegistry) {
    // The files are missing here, so each font is the built-in one the registry falls back to.
    EXPECT_EQ(front_theme_->font_small, &lv_font_zuvo_regular_5);
    // With no font files present, the front's small font and the back's normal font are both the
    // same 5-pixel built-in, so these checks cannot tell sizes apart.
    EXPECT_EQ(back_theme_->font_normal, &lv_font_zuvo_regular_5);
    // A plain object's text font resolves to the theme's normal font.
    EXPECT_EQ(gfx_obj_get_style_text_font(create(true, "obj"), GfxPartMain), back_theme_->font_normal);
}

} // namespace
