// Styles of the graphics toolkit: sets of properties added to objects for a part and a state.
#pragma once

#include "gfx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxFont GfxFont;

// Parts of an object (high bits of a selector) and states (low bits). A style added with a state
// applies while the object has all of that state's bits; with several matches, the higher state wins.
typedef uint32_t GfxSelector;
typedef enum {
    GfxPartMain = 0x000000,
    GfxPartScrollbar = 0x010000,
    GfxPartIndicator = 0x020000,
} GfxPart;
typedef enum {
    GfxStateDefault = 0x0000,
    GfxStateFocused = 0x0001,
    GfxStateEdited = 0x0002,
    GfxStateDisabled = 0x0004,
} GfxState;
#define GFX_PART_MASK 0xFF0000u
#define GFX_STATE_MASK 0x00FFFFu

// Every style property: name, identifier, value type. Properties marked inherited in gfx_style.cpp
// take the parent's value when no style of the object sets them.
#define GFX_STYLE_PROPS(X)                                 \
    X(width, GfxStylePropWidth, GfxCoord)                  \
    X(height, GfxStylePropHeight, GfxCoord)                \
    X(max_width, GfxStylePropMaxWidth, GfxCoord)           \
    X(x, GfxStylePropX, GfxCoord)                          \
    X(y, GfxStylePropY, GfxCoord)                          \
    X(align, GfxStylePropAlign, GfxAlign)                  \
    X(pad_left, GfxStylePropPadLeft, GfxCoord)             \
    X(pad_right, GfxStylePropPadRight, GfxCoord)           \
    X(pad_top, GfxStylePropPadTop, GfxCoord)               \
    X(pad_bottom, GfxStylePropPadBottom, GfxCoord)         \
    X(pad_row, GfxStylePropPadRow, GfxCoord)               \
    X(pad_column, GfxStylePropPadColumn, GfxCoord)         \
    X(margin_left, GfxStylePropMarginLeft, GfxCoord)       \
    X(margin_right, GfxStylePropMarginRight, GfxCoord)     \
    X(margin_top, GfxStylePropMarginTop, GfxCoord)         \
    X(margin_bottom, GfxStylePropMarginBottom, GfxCoord)   \
    X(radius, GfxStylePropRadius, GfxCoord)                \
    X(bg_color, GfxStylePropBgColor, GfxColor)             \
    X(bg_opa, GfxStylePropBgOpa, GfxOpa)                   \
    X(bg_grad_color, GfxStylePropBgGradColor, GfxColor)    \
    X(bg_grad_dir, GfxStylePropBgGradDir, GfxGradDir)      \
    X(bg_main_opa, GfxStylePropBgMainOpa, GfxOpa)          \
    X(bg_grad_opa, GfxStylePropBgGradOpa, GfxOpa)          \
    X(border_width, GfxStylePropBorderWidth, GfxCoord)     \
    X(border_color, GfxStylePropBorderColor, GfxColor)     \
    X(border_opa, GfxStylePropBorderOpa, GfxOpa)           \
    X(text_color, GfxStylePropTextColor, GfxColor)         \
    X(text_opa, GfxStylePropTextOpa, GfxOpa)               \
    X(text_font, GfxStylePropTextFont, const GfxFont*)     \
    X(text_align, GfxStylePropTextAlign, GfxTextAlign)     \
    X(text_line_space, GfxStylePropTextLineSpace, GfxCoord) \
    X(image_opa, GfxStylePropImageOpa, GfxOpa)             \
    X(image_recolor, GfxStylePropImageRecolor, GfxColor)   \
    X(image_recolor_opa, GfxStylePropImageRecolorOpa, GfxOpa) \
    X(opa, GfxStylePropOpa, GfxOpa)                        \
    X(blend_mode, GfxStylePropBlendMode, GfxBlendMode)     \
    X(layout, GfxStylePropLayout, GfxLayout)               \
    X(flex_flow, GfxStylePropFlexFlow, GfxFlexFlow)        \
    X(flex_main_place, GfxStylePropFlexMainPlace, GfxFlexAlign) \
    X(flex_cross_place, GfxStylePropFlexCrossPlace, GfxFlexAlign) \
    X(flex_track_place, GfxStylePropFlexTrackPlace, GfxFlexAlign) \
    X(flex_grow, GfxStylePropFlexGrow, uint8_t)

typedef enum {
#define GFX_STYLE_ENUM(name, id, type) id,
    GFX_STYLE_PROPS(GFX_STYLE_ENUM)
#undef GFX_STYLE_ENUM
    GfxStylePropCount,
} GfxStyleProp;

typedef union {
    int32_t num;
    GfxColor color;
    const void* ptr;
} GfxStyleValue;

typedef struct {
    uint16_t prop;
    GfxStyleValue value;
} GfxStyleEntry;

// A style: initialise once, set properties, add to objects. The style must outlive the objects using it.
typedef struct {
    GfxStyleEntry* entries;
    uint16_t count;
    uint16_t capacity;
} GfxStyle;

void gfx_style_init(GfxStyle* style);
void gfx_style_reset(GfxStyle* style);
void gfx_style_set_prop(GfxStyle* style, GfxStyleProp prop, GfxStyleValue value);
bool gfx_style_get_prop(const GfxStyle* style, GfxStyleProp prop, GfxStyleValue* value);
bool gfx_style_remove_prop(GfxStyle* style, GfxStyleProp prop);

// Shorthands that set several properties.
void gfx_style_set_pad_all(GfxStyle* style, GfxCoord pad);
void gfx_style_set_pad_hor(GfxStyle* style, GfxCoord pad);
void gfx_style_set_pad_ver(GfxStyle* style, GfxCoord pad);
void gfx_style_set_pad_gap(GfxStyle* style, GfxCoord pad);
void gfx_style_set_margin_all(GfxStyle* style, GfxCoord margin);
void gfx_style_set_size(GfxStyle* style, GfxCoord width, GfxCoord height);

#define GFX_STYLE_SETTER(name, id, type) void gfx_style_set_##name(GfxStyle* style, type value);
GFX_STYLE_PROPS(GFX_STYLE_SETTER)
#undef GFX_STYLE_SETTER

#ifdef __cplusplus
}
#endif
