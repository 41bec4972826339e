// The front and back themes: one style set each and a table of the styles every class receives.
#include "lv_theme.h"

#include "font_registry.h"
#include "gfx/gfx.h"
#include "tavi/core/core.h"

#include <cstring>

namespace {

// The style list is written once and expanded three times: into the members of ThemeStyles, into
// gfx_style_init in theme_alloc, and into gfx_style_reset in lv_theme_free. A name added here is
// therefore declared, initialised and reset together.
#define THEME_STYLES(X)                                                                                        \
    X(screen) X(normal) X(focused) X(disabled) X(inverted) X(transparent) X(transparent_all) X(scrollbar)     \
    X(menu) X(menu_item) X(menu_icon) X(menu_icon_animated) X(menu_sublabel) X(menu_arrow) X(submenu)        \
    X(submenu_item) X(var_item) X(submenu_cursor) X(dialog) X(dialog_text) X(dialog_text_main)               \
    X(dialog_text_sub) X(dialog_option) X(dialog_cursor) X(var_item_editor) X(margin_right) X(title_card)     \
    X(title_card_label) X(title_card_container) X(qr_code_card) X(slider_view) X(slider_view_bar)            \
    X(slider_view_image) X(slider_view_text_container) X(progress_bar) X(progress_bar_fill)                   \
    X(status_view_icon) X(status_view_header) X(status_view_additional_text)

// Holds one GfxStyle per name in THEME_STYLES. Each Theme owns one instance, and the rule tables
// refer to its members through pointers-to-member, so the same tables serve every Theme.
struct ThemeStyles {
#define THEME_STYLE_MEMBER(name) GfxStyle name;
    THEME_STYLES(THEME_STYLE_MEMBER)
#undef THEME_STYLE_MEMBER
};

using StyleMember = GfxStyle ThemeStyles::*;

// One style a class receives, for a part and state.
struct StyleUse {
    // A pointer-to-member into ThemeStyles. A null value ends a rule's list.
    StyleMember style;
    // Part and state combined, as built by selector below.
    GfxSelector selector;
};

// Tells how a ClassRule decides whether it applies to an object; matches holds the exact tests.
enum ClassMatch : uint8_t {
    MatchName,   // the object's class has this name
    MatchScreen, // an object without parent
    MatchObj,    // the toolkit's plain object
    MatchBar,    // the toolkit's bar
};

// One row of a rule table: what to match, the class name for MatchName, whether to snap, and up to
// five style uses.
struct ClassRule {
    ClassMatch match;
    const char* name;
    bool snap_center; // vertical scroll snaps to the centre
    // Entries left out of a row's initialiser are value-initialised, so their style is a null
    // member pointer, which stops apply's loop. A row with no entries, such as the front
    // "widget-menu", adds no styles and only sets snapping.
    StyleUse uses[5];
};

// The OR of a part and a state. kFocused is the main part in the focused state, and kIndicator is
// the indicator part in the default state.
constexpr GfxSelector selector(GfxPart part, GfxState state) {
    return static_cast<GfxSelector>(part) | static_cast<GfxSelector>(state);
}
constexpr GfxSelector kDefault = selector(GfxPartMain, GfxStateDefault);
constexpr GfxSelector kFocused = selector(GfxPartMain, GfxStateFocused);
constexpr GfxSelector kEdited = selector(GfxPartMain, GfxStateEdited);
constexpr GfxSelector kDisabled = selector(GfxPartMain, GfxStateDisabled);
constexpr GfxSelector kScrollbar = selector(GfxPartScrollbar, GfxStateDefault);
constexpr GfxSelector kIndicator = selector(GfxPartIndicator, GfxStateDefault);

// Shorthand for the member pointers in the tables below. apply stops at the first row that
// matches, so an object that fits two rows gets only the earlier row's styles. Within a row, the
// uses are added in the order listed.
#define S(name) &ThemeStyles::name

// Front display (LED matrix).
constexpr ClassRule kFrontRules[] = {
    {MatchScreen, nullptr, false, {{S(screen), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchObj, nullptr, false, {{S(normal), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchBar, nullptr, false, {{S(normal), kDefault}, {S(focused), kIndicator}}},
    {MatchName, "widget", false, {{S(normal), kDefault}}},
    {MatchName, "widget-label", false, {{S(focused), kDefault}}},
    {MatchName, "widget-menu", true, {}},
    {MatchName, "menu-item", false, {{S(normal), kDefault}, {S(menu_item), kDefault}, {S(focused), kFocused}}},
    {MatchName, "menu-icon", false,
     {{S(transparent), kDefault}, {S(margin_right), kDefault}, {S(menu_icon), kFocused}, {S(margin_right), kFocused}}},
    {MatchName, "menu-icon-animated", false,
     {{S(transparent_all), kDefault},
      {S(margin_right), kDefault},
      {S(menu_icon_animated), kFocused},
      {S(margin_right), kFocused}}},
    {MatchName, "menu-sublabel", false, {{S(menu_sublabel), kDefault}, {S(transparent), kDefault}, {S(focused), kFocused}}},
    {MatchName, "menu-arrow", false, {{S(menu_arrow), kDefault}, {S(transparent), kDefault}, {S(focused), kFocused}}},
    {MatchName, "widget-submenu", true, {{S(normal), kDefault}, {S(submenu), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "submenu-item", false, {{S(focused), kFocused}}},
    {MatchName, "submenu-cursor", false, {{S(transparent), kDefault}, {S(submenu_cursor), kDefault}, {S(focused), kFocused}}},
    {MatchName, "widget-var-item-list", true, {{S(normal), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "var-item", false, {{S(normal), kDefault}, {S(focused), kFocused}}},
    {MatchName, "var-item-editor", false, {{S(normal), kDefault}, {S(var_item_editor), kDefault}, {S(focused), kEdited}}},
    {MatchName, "var-item-cursor", false,
     {{S(transparent), kDefault}, {S(submenu_cursor), kDefault}, {S(normal), kEdited}, {S(focused), kFocused}}},
    {MatchName, "var-item-arrow", false, {{S(normal), kDisabled}}},
    {MatchName, "widget-dialog", false, {{S(normal), kDefault}, {S(dialog), kDefault}}},
    {MatchName, "dialog-text", false, {{S(focused), kDefault}, {S(dialog_text), kDefault}}},
    {MatchName, "dialog-text-sub", false, {{S(normal), kDefault}, {S(dialog_text), kDefault}}},
    {MatchName, "dialog-option", false, {{S(normal), kDefault}, {S(focused), kFocused}}},
    {MatchName, "dialog-cursor", false, {{S(transparent), kDefault}, {S(submenu_cursor), kDefault}, {S(focused), kFocused}}},
    {MatchName, "widget-progress-bar", false, {{S(progress_bar), kDefault}}},
    {MatchName, "widget-progress-bar-fill", false, {{S(progress_bar_fill), kDefault}}},
    {MatchName, "widget-anim-title-card", false, {{S(title_card), kDefault}}},
    {MatchName, "widget-countdown", false, {{S(focused), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "slider-view-image", false, {{S(slider_view_image), kDefault}}},
    {MatchName, "slider-view-text-container", false, {{S(slider_view_text_container), kDefault}}},
    {MatchName, "status-view-icon", false, {{S(status_view_icon), kDefault}}},
    {MatchName, "status-view-header", false, {{S(status_view_header), kDefault}}},
    {MatchName, "status-view-additional-text", false, {{S(status_view_additional_text), kDefault}}},
};

// Back display (grey panel).
constexpr ClassRule kBackRules[] = {
    {MatchScreen, nullptr, false, {{S(screen), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchObj, nullptr, false, {{S(normal), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchBar, nullptr, false, {{S(normal), kDefault}, {S(focused), kIndicator}}},
    {MatchName, "widget", false, {{S(normal), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "widget-label", false, {{S(focused), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "widget-menu", false, {{S(menu), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "menu-item", false, {{S(normal), kDefault}, {S(menu_item), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "menu-icon", false, {{S(menu_icon), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "menu-sublabel", false, {{S(transparent), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "menu-arrow", false, {{S(menu_arrow), kDefault}, {S(transparent), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "widget-submenu", false, {{S(menu), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "submenu-item", false, {{S(normal), kDefault}, {S(submenu_item), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "submenu-cursor", false, {{S(submenu_cursor), kDefault}}},
    {MatchName, "widget-var-item-list", false, {{S(menu), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "var-item", false, {{S(normal), kDefault}, {S(var_item), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "var-item-editor", false, {{S(var_item), kDefault}, {S(var_item_editor), kDefault}, {S(inverted), kEdited}}},
    {MatchName, "var-item-cursor", false, {{S(submenu_cursor), kDefault}}},
    {MatchName, "var-item-arrow", false, {{S(menu_arrow), kDefault}, {S(normal), kDisabled}, {S(menu_arrow), kDisabled}}},
    {MatchName, "widget-dialog", false, {{S(dialog), kDefault}}},
    {MatchName, "dialog-text", false, {{S(normal), kDefault}, {S(focused), kDefault}, {S(dialog_text_main), kDefault}}},
    {MatchName, "dialog-text-sub", false, {{S(normal), kDefault}, {S(dialog_text_sub), kDefault}}},
    {MatchName, "dialog-option", false,
     {{S(normal), kDefault}, {S(submenu_item), kDefault}, {S(dialog_option), kDefault}, {S(inverted), kFocused}}},
    {MatchName, "dialog-cursor", false, {{S(submenu_cursor), kDefault}, {S(inverted), kFocused}, {S(dialog_cursor), kFocused}}},
    {MatchName, "widget-progress-bar", false, {{S(progress_bar), kDefault}}},
    {MatchName, "widget-progress-bar-fill", false, {{S(progress_bar_fill), kDefault}}},
    {MatchName, "title-card-label", false, {{S(title_card_label), kDefault}}},
    {MatchName, "title-card-container", false, {{S(title_card_container), kDefault}}},
    {MatchName, "widget-qr_code", false, {{S(qr_code_card), kDefault}}},
    {MatchName, "widget-countdown", false, {{S(focused), kDefault}, {S(scrollbar), kScrollbar}}},
    {MatchName, "slider-view", false, {{S(slider_view), kDefault}}},
    {MatchName, "slider-view-bar", false, {{S(slider_view_bar), kDefault}}},
    {MatchName, "slider-view-image", false, {{S(slider_view_image), kDefault}}},
    {MatchName, "slider-view-text-container", false, {{S(slider_view_text_container), kDefault}}},
    {MatchName, "status-view-icon", false, {{S(status_view_icon), kDefault}}},
    {MatchName, "status-view-header", false, {{S(status_view_header), kDefault}}},
    {MatchName, "status-view-additional-text", false, {{S(status_view_additional_text), kDefault}}},
};

#undef S

// Allocated by theme_alloc and freed by lv_theme_free. The toolkit only ever sees &base.
struct Theme {
    GfxTheme base; // first: the toolkit hands the theme back as a GfxTheme
    ThemeStyles styles;
    // The table this theme applies, front or back, and its length.
    const ClassRule* rules;
    size_t rule_count;
    // The font registry record, opened in theme_alloc and closed in lv_theme_free.
    FontRegistry* registry;
    const GfxFont* fonts[5]; // every font taken from the registry, released by lv_theme_free
};

// A screen is an object with no parent. The plain-object and name rules require a parent, so they
// never match a screen. The bar rule checks type alone.
bool matches(const ClassRule& rule, const GfxObj* obj) {
    switch(rule.match) {
    case MatchScreen: return gfx_obj_get_parent(obj) == nullptr;
    case MatchObj: return gfx_obj_get_parent(obj) != nullptr && gfx_obj_check_type(obj, &gfx_obj_class);
    case MatchBar: return gfx_obj_check_type(obj, &gfx_bar_class);
    case MatchName: {
        // A class without a name never matches a name rule.
        const GfxObjClass* cls = gfx_obj_get_class(obj);
        return gfx_obj_get_parent(obj) != nullptr && cls->name != nullptr && std::strcmp(cls->name, rule.name) == 0;
    }
    }
    // Reached only for a match value outside the enum.
    return false;
}

// Installed as apply_cb. It takes the first rule that matches, sets centre snapping on the y axis
// if the rule asks for it, adds the rule's styles in table order, and stops. An object that no
// rule matches gets no styles.
void apply(GfxTheme* base, GfxObj* obj) {
    // Valid because base is the first member of Theme and every theme handed to the toolkit comes
    // from theme_alloc.
    auto* theme = reinterpret_cast<Theme*>(base);
    for(size_t i = 0; i < theme->rule_count; i++) {
        const ClassRule& rule = theme->rules[i];
        if(!matches(rule, obj)) continue;
        if(rule.snap_center) gfx_obj_set_scroll_snap_y(obj, GfxScrollSnapCenter);
        for(const StyleUse& use : rule.uses) {
            if(use.style == nullptr) break;
            // Adds the theme's own style, by address and picked through the member pointer, under
            // the use's selector.
            gfx_obj_add_style(obj, &(theme->styles.*use.style), use.selector);
        }
        return;
    }
}

Theme* theme_alloc(GfxDisplay* display, const ClassRule* rules, size_t rule_count) {
    // Every style is initialised here, before either alloc function sets properties on it.
    auto* theme = tavi::make<Theme>();
#define THEME_STYLE_INIT(name) gfx_style_init(&theme->styles.name);
    THEME_STYLES(THEME_STYLE_INIT)
#undef THEME_STYLE_INIT
    theme->base.apply_cb = apply;
    theme->base.display = display;
    theme->base.user_data = nullptr;
    theme->rules = rules;
    theme->rule_count = rule_count;
    // Opened once per theme. lv_theme_free closes it once.
    theme->registry = static_cast<FontRegistry*>(tavi_record_open(RECORD_FONT_REGISTRY));
    return theme;
}

// Records the font in the given slot so that lv_theme_free can unload it. The slot must be below
// 5, and each theme uses each slot once, so no font is overwritten before it is unloaded.
const GfxFont* take_font(Theme* theme, size_t slot, const char* path) {
    theme->fonts[slot] = font_registry_load_font(theme->registry, path);
    return theme->fonts[slot];
}

// text and background each set a colour with full opacity. recolor does the same for an image's
// recolour.
void text(GfxStyle* s, uint32_t rgb) {
    gfx_style_set_text_opa(s, GFX_OPA_COVER);
    gfx_style_set_text_color(s, gfx_color_hex(rgb));
}

void background(GfxStyle* s, uint32_t rgb) {
    gfx_style_set_bg_opa(s, GFX_OPA_COVER);
    gfx_style_set_bg_color(s, gfx_color_hex(rgb));
}

void recolor(GfxStyle* s, uint32_t rgb) {
    gfx_style_set_image_recolor(s, gfx_color_hex(rgb));
    gfx_style_set_image_recolor_opa(s, GFX_OPA_COVER);
}

// The rounded box of an entry in the back display's lists.
void list_item(GfxStyle* s) {
    gfx_style_set_pad_hor(s, 3);
    gfx_style_set_pad_top(s, 2);
    gfx_style_set_pad_bottom(s, 1);
    gfx_style_set_radius(s, 4);
}

// Turns on flex layout and sets the flow and all three placements in one call. The dialog, title
// card container and slider view styles use it.
void flex(GfxStyle* s, GfxFlexFlow flow, GfxFlexAlign main, GfxFlexAlign cross, GfxFlexAlign track) {
    gfx_style_set_layout(s, GfxLayoutFlex);
    gfx_style_set_flex_flow(s, flow);
    gfx_style_set_flex_main_place(s, main);
    gfx_style_set_flex_cross_place(s, cross);
    gfx_style_set_flex_track_place(s, track);
}

} // namespace

// Front theme: the small and normal fonts are both the 5-pixel font, and the large font is the
// 7-pixel one. Slots 3 and 4 are not taken.
extern "C" GfxTheme* lv_theme_front_alloc(GfxDisplay* display) {
    Theme* theme = theme_alloc(display, kFrontRules, sizeof(kFrontRules) / sizeof(kFrontRules[0]));
    ThemeStyles& s = theme->styles;
    theme->base.font_small = take_font(theme, 0, LV_THEME_FONT_REGULAR_5);
    theme->base.font_normal = take_font(theme, 1, LV_THEME_FONT_REGULAR_5);
    theme->base.font_large = take_font(theme, 2, LV_THEME_FONT_REGULAR_7);

    background(&s.screen, 0x000000);
    text(&s.normal, 0x666666);
    gfx_style_set_text_font(&s.normal, theme->base.font_normal);
    // normal text is grey and focused text is white. A row that pairs normal at kDefault with
    // focused at kFocused therefore adds white text in the focused state.
    text(&s.focused, 0xFFFFFF);
    gfx_style_set_text_opa(&s.disabled, GFX_OPA_50);
    gfx_style_set_image_opa(&s.disabled, GFX_OPA_50);
    // transparent hides background, text and image one by one, while transparent_all sets the
    // opacity of the whole object. Front menu icons get the first by default, and menu_icon sets
    // the image back to full opacity when focused.
    gfx_style_set_bg_opa(&s.transparent, GFX_OPA_TRANSP);
    gfx_style_set_text_opa(&s.transparent, GFX_OPA_TRANSP);
    gfx_style_set_image_opa(&s.transparent, GFX_OPA_TRANSP);
    gfx_style_set_opa(&s.transparent_all, GFX_OPA_TRANSP);
    background(&s.scrollbar, 0xFFFFFF);
    // The scrollbar is 0 wide on the front display and 3 wide on the back display.
    gfx_style_set_width(&s.scrollbar, 0);
    gfx_style_set_pad_all(&s.menu_item, 0);
    gfx_style_set_image_opa(&s.menu_icon, GFX_OPA_COVER);
    gfx_style_set_opa(&s.menu_icon_animated, GFX_OPA_COVER);
    gfx_style_set_max_width(&s.menu_sublabel, 26);
    gfx_style_set_pad_left(&s.menu_arrow, 1);
    gfx_style_set_pad_row(&s.submenu, 1);
    gfx_style_set_pad_left(&s.submenu_cursor, 2);
    gfx_style_set_pad_right(&s.submenu_cursor, 1);
    // The dialog lays its children in a row spread to both ends and centres them across it.
    flex(&s.dialog, GfxFlexFlowRow, GfxFlexAlignSpaceBetween, GfxFlexAlignCenter, GfxFlexAlignCenter);
    gfx_style_set_pad_top(&s.dialog_text, 0);
    gfx_style_set_pad_bottom(&s.dialog_text, 0);
    gfx_style_set_width(&s.dialog_text, GFX_PCT(60));
    gfx_style_set_pad_left(&s.var_item_editor, 2);
    gfx_style_set_pad_column(&s.var_item_editor, 2);
    gfx_style_set_margin_right(&s.margin_right, 2);
    gfx_style_set_pad_column(&s.title_card, 2);
    // The title card and the slider text use the large font.
    gfx_style_set_text_font(&s.title_card, theme->base.font_large);
    gfx_style_set_align(&s.slider_view_image, GfxAlignLeftMid);
    gfx_style_set_x(&s.slider_view_image, 1);
    gfx_style_set_pad_column(&s.slider_view_text_container, 3);
    gfx_style_set_align(&s.slider_view_text_container, GfxAlignRightMid);
    gfx_style_set_x(&s.slider_view_text_container, -1);
    gfx_style_set_text_font(&s.slider_view_text_container, theme->base.font_large);
    background(&s.progress_bar, 0x333333);
    // The fill is a horizontal gradient from 0x104224 to 0x16A34A, drawn over a 0x333333 track.
    background(&s.progress_bar_fill, 0x104224);
    gfx_style_set_bg_grad_color(&s.progress_bar_fill, gfx_color_hex(0x16A34A));
    gfx_style_set_bg_grad_dir(&s.progress_bar_fill, GfxGradDirHor);
    gfx_style_set_align(&s.status_view_icon, GfxAlignLeftMid);
    gfx_style_set_align(&s.status_view_header, GfxAlignLeftMid);
    // The header and the additional text both sit 10 pixels right of the left middle, while the
    // icon sits at the left middle itself.
    gfx_style_set_x(&s.status_view_header, 10);
    text(&s.status_view_header, 0xFFFFFF);
    gfx_style_set_align(&s.status_view_additional_text, GfxAlignLeftMid);
    gfx_style_set_x(&s.status_view_additional_text, 10);
    text(&s.status_view_additional_text, 0x666666);
    // The toolkit receives the embedded base, and lv_theme_free turns it back into the Theme.
    return &theme->base;
}

// Back theme: a 5-pixel small font, a 9-pixel normal font, a bold 10-pixel large font, a 7-pixel
// dialog font in slot 3 and, further down, a 14-pixel title font in slot 4. All five slots are
// used.
extern "C" GfxTheme* lv_theme_back_alloc(GfxDisplay* display) {
    Theme* theme = theme_alloc(display, kBackRules, sizeof(kBackRules) / sizeof(kBackRules[0]));
    ThemeStyles& s = theme->styles;
    theme->base.font_small = take_font(theme, 0, LV_THEME_FONT_REGULAR_5);
    theme->base.font_normal = take_font(theme, 1, LV_THEME_FONT_REGULAR_9);
    theme->base.font_large = take_font(theme, 2, LV_THEME_FONT_BOLD_10);
    const GfxFont* dialog_font = take_font(theme, 3, LV_THEME_FONT_REGULAR_7);

    background(&s.screen, 0x000000);
    text(&s.normal, 0xAAAAAA);
    gfx_style_set_text_font(&s.normal, theme->base.font_normal);
    text(&s.focused, 0xFFFFFF);
    text(&s.disabled, 0x444444);
    // inverted is a white background with black text and a black image recolour. The back rules
    // add it in the focused state.
    background(&s.inverted, 0xFFFFFF);
    text(&s.inverted, 0x000000);
    gfx_style_set_image_recolor(&s.inverted, gfx_color_hex(0x000000));
    gfx_style_set_bg_opa(&s.transparent, GFX_OPA_TRANSP);
    gfx_style_set_text_opa(&s.transparent, GFX_OPA_TRANSP);
    background(&s.scrollbar, 0xFFFFFF);
    gfx_style_set_width(&s.scrollbar, 3);
    gfx_style_set_pad_left(&s.menu, 2);
    gfx_style_set_pad_top(&s.menu, 2);
    gfx_style_set_pad_right(&s.menu, 8);
    gfx_style_set_pad_row(&s.menu, 2);
    list_item(&s.menu_item);
    gfx_style_set_flex_cross_place(&s.menu_item, GfxFlexAlignCenter);
    gfx_style_set_margin_right(&s.menu_icon, 6);
    recolor(&s.menu_icon, 0xAAAAAA);
    gfx_style_set_pad_left(&s.menu_arrow, 1);
    gfx_style_set_text_font(&s.menu_arrow, theme->base.font_normal);
    // Submenu items and variable items share the list box and add a column gap of 3.
    for(GfxStyle* item : {&s.submenu_item, &s.var_item}) {
        list_item(item);
        gfx_style_set_pad_column(item, 3);
    }
    gfx_style_set_width(&s.submenu_cursor, 0);
    gfx_style_set_margin_right(&s.submenu_cursor, -3);
    // The dialog stacks its children in a column from the top left, with 2 pixels of padding on
    // three sides and 2 between rows.
    flex(&s.dialog, GfxFlexFlowColumn, GfxFlexAlignStart, GfxFlexAlignStart, GfxFlexAlignStart);
    gfx_style_set_pad_left(&s.dialog, 2);
    gfx_style_set_pad_top(&s.dialog, 2);
    gfx_style_set_pad_right(&s.dialog, 2);
    gfx_style_set_pad_row(&s.dialog, 2);
    // The main dialog text grows into the column's free space. The sub text keeps its size and is
    // held to 60% of the width. Both use the 7-pixel dialog font.
    gfx_style_set_flex_grow(&s.dialog_text_main, 1);
    gfx_style_set_text_font(&s.dialog_text_main, dialog_font);
    gfx_style_set_flex_grow(&s.dialog_text_sub, 0);
    gfx_style_set_max_width(&s.dialog_text_sub, GFX_PCT(60));
    gfx_style_set_text_font(&s.dialog_text_sub, dialog_font);
    gfx_style_set_width(&s.dialog_option, GFX_PCT(100));
    gfx_style_set_width(&s.dialog_cursor, GFX_SIZE_CONTENT);
    gfx_style_set_margin_right(&s.dialog_cursor, 0);
    gfx_style_set_pad_column(&s.var_item_editor, 4);
    // These margins mirror list_item's padding of 3 left and right, 2 top and 1 bottom, with the
    // opposite sign.
    gfx_style_set_margin_left(&s.var_item_editor, -3);
    gfx_style_set_margin_right(&s.var_item_editor, -3);
    gfx_style_set_margin_top(&s.var_item_editor, -2);
    gfx_style_set_margin_bottom(&s.var_item_editor, -1);
    text(&s.title_card_label, 0xFFFFFF);
    // Slot 4 is taken here, in the middle of the style setup, rather than with the other fonts.
    gfx_style_set_text_font(&s.title_card_label, take_font(theme, 4, LV_THEME_FONT_REGULAR_14));
    flex(&s.title_card_container, GfxFlexFlowRow, GfxFlexAlignStart, GfxFlexAlignCenter, GfxFlexAlignStart);
    gfx_style_set_pad_column(&s.title_card_container, 6);
    background(&s.qr_code_card, 0xFFFFFF);
    gfx_style_set_radius(&s.qr_code_card, 4);
    gfx_style_set_pad_all(&s.qr_code_card, 4);
    gfx_style_set_margin_right(&s.slider_view, 4);
    gfx_style_set_pad_row(&s.slider_view, 6);
    // The slider view stacks its children bottom up, with a row gap of 6.
    flex(&s.slider_view, GfxFlexFlowColumnReverse, GfxFlexAlignStart, GfxFlexAlignCenter, GfxFlexAlignStart);
    gfx_style_set_margin_left(&s.slider_view_bar, 4);
    gfx_style_set_margin_right(&s.slider_view_bar, 4);
    gfx_style_set_margin_top(&s.slider_view_bar, -2);
    gfx_style_set_radius(&s.slider_view_bar, 4);
    gfx_style_set_height(&s.slider_view_bar, 12);
    background(&s.slider_view_bar, 0x444444);
    recolor(&s.slider_view_image, 0xFFFFFF);
    gfx_style_set_pad_column(&s.slider_view_text_container, 3);
    gfx_style_set_text_font(&s.slider_view_text_container, theme->base.font_normal);
    // The track sets only an opacity of 51 and a radius of 3. The fill is solid white with the
    // same radius.
    gfx_style_set_bg_opa(&s.progress_bar, 51);
    gfx_style_set_radius(&s.progress_bar, 3);
    background(&s.progress_bar_fill, 0xFFFFFF);
    gfx_style_set_radius(&s.progress_bar_fill, 3);
    // The icon, the header and the additional text are all centred. Their y offsets from the
    // middle are -15, 12 and 15.
    gfx_style_set_align(&s.status_view_icon, GfxAlignCenter);
    gfx_style_set_y(&s.status_view_icon, -15);
    gfx_style_set_align(&s.status_view_header, GfxAlignCenter);
    gfx_style_set_y(&s.status_view_header, 12);
    text(&s.status_view_header, 0xFFFFFF);
    gfx_style_set_text_align(&s.status_view_header, GfxTextAlignCenter);
    gfx_style_set_align(&s.status_view_additional_text, GfxAlignCenter);
    gfx_style_set_y(&s.status_view_additional_text, 15);
    text(&s.status_view_additional_text, 0xAAAAAA);
    return &theme->base;
}

// A null theme is ignored. Styles are reset before fonts are unloaded, so no style still points at
// a font once it is gone. The registry record is closed once, matching the open in theme_alloc.
// The Theme is destroyed last because the loop reads its registry and fonts.
extern "C" void lv_theme_free(GfxTheme* base) {
    if(base == nullptr) return;
    auto* theme = reinterpret_cast<Theme*>(base);
#define THEME_STYLE_RESET(name) gfx_style_reset(&theme->styles.name);
    THEME_STYLES(THEME_STYLE_RESET)
#undef THEME_STYLE_RESET
    for(const GfxFont* font : theme->fonts) {
        // Each font taken through take_font is unloaded through the same registry it came from.
        if(font != nullptr) font_registry_unload_font(theme->registry, font);
    }
    tavi_record_close(RECORD_FONT_REGISTRY);
    tavi::destroy(theme);
}
