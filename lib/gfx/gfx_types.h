// Basic types of the graphics toolkit: colours, areas, sizes and the shared enumerations.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t GfxCoord;
typedef uint8_t GfxOpa;

#define GFX_OPA_TRANSP 0
#define GFX_OPA_50 127
#define GFX_OPA_COVER 255

// One colour, stored blue, green, red (the RGB888 frame buffer order).
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} GfxColor;

static inline GfxColor gfx_color_make(uint8_t r, uint8_t g, uint8_t b) {
    GfxColor c = {b, g, r};
    return c;
}
static inline GfxColor gfx_color_hex(uint32_t rgb) {
    return gfx_color_make((uint8_t)(rgb >> 16), (uint8_t)(rgb >> 8), (uint8_t)rgb);
}
static inline GfxColor gfx_color_black(void) { return gfx_color_make(0, 0, 0); }
static inline GfxColor gfx_color_white(void) { return gfx_color_make(255, 255, 255); }

typedef struct {
    GfxCoord x1, y1, x2, y2;  // inclusive
} GfxArea;

typedef struct {
    GfxCoord x, y;
} GfxPoint;

// Size values: plain pixels, a percentage of the parent's content area, or "fit the content".
#define GFX_COORD_SPECIAL 0x20000000
#define GFX_PCT(x) ((GfxCoord)(GFX_COORD_SPECIAL | ((x) < 0 ? (0x1000 - (x)) : (x))))
#define GFX_SIZE_CONTENT ((GfxCoord)(GFX_COORD_SPECIAL | 0x7FF))
static inline bool gfx_coord_is_pct(GfxCoord c) {
    return (c & GFX_COORD_SPECIAL) != 0 && c != GFX_SIZE_CONTENT;
}
static inline int32_t gfx_coord_pct_value(GfxCoord c) {
    int32_t v = c & 0xFFFF;
    return v > 0x1000 ? 0x1000 - v : v;
}

// Pixel formats; the numbers are the codes of the ".image" file header.
typedef enum {
    GfxColorFormatUnknown = 0x00,
    GfxColorFormatL8 = 0x06,
    GfxColorFormatI1 = 0x07,
    GfxColorFormatI2 = 0x08,
    GfxColorFormatI4 = 0x09,
    GfxColorFormatI8 = 0x0A,
    GfxColorFormatA1 = 0x0B,
    GfxColorFormatA2 = 0x0C,
    GfxColorFormatA4 = 0x0D,
    GfxColorFormatA8 = 0x0E,
    GfxColorFormatRgb888 = 0x0F,
    GfxColorFormatArgb8888 = 0x10,
    GfxColorFormatXrgb8888 = 0x11,
    GfxColorFormatRgb565 = 0x12,
    GfxColorFormatArgb8565 = 0x13,
    GfxColorFormatRgb565A8 = 0x14,
    GfxColorFormatAl88 = 0x15,
    // In memory only: ARGB8888 whose colour channels are already multiplied by alpha.
    GfxColorFormatArgb8888Premultiplied = 0x1A,
} GfxColorFormat;

// Bits a pixel of a format (0 for unknown).
uint8_t gfx_color_format_bpp(GfxColorFormat cf);

// Alignment of an object to its parent (0..9) or, with gfx_obj_align_to, around another object (10..21).
typedef enum {
    GfxAlignDefault = 0,
    GfxAlignTopLeft = 1,
    GfxAlignTopMid = 2,
    GfxAlignTopRight = 3,
    GfxAlignBottomLeft = 4,
    GfxAlignBottomMid = 5,
    GfxAlignBottomRight = 6,
    GfxAlignLeftMid = 7,
    GfxAlignRightMid = 8,
    GfxAlignCenter = 9,
    GfxAlignOutTopLeft = 10,
    GfxAlignOutTopMid = 11,
    GfxAlignOutTopRight = 12,
    GfxAlignOutBottomLeft = 13,
    GfxAlignOutBottomMid = 14,
    GfxAlignOutBottomRight = 15,
    GfxAlignOutLeftTop = 16,
    GfxAlignOutLeftMid = 17,
    GfxAlignOutLeftBottom = 18,
    GfxAlignOutRightTop = 19,
    GfxAlignOutRightMid = 20,
    GfxAlignOutRightBottom = 21,
} GfxAlign;

typedef enum {
    GfxBlendModeNormal = 0,
    GfxBlendModeAdditive = 1,
    GfxBlendModeSubtractive = 2,
    GfxBlendModeMultiply = 3,
    GfxBlendModeDifference = 4,
} GfxBlendMode;

typedef enum {
    GfxGradDirNone = 0,
    GfxGradDirVer = 1,
    GfxGradDirHor = 2,
} GfxGradDir;

typedef enum {
    GfxTextAlignAuto = 0,
    GfxTextAlignLeft = 1,
    GfxTextAlignCenter = 2,
    GfxTextAlignRight = 3,
} GfxTextAlign;

typedef enum {
    GfxLayoutNone = 0,
    GfxLayoutFlex = 1,
} GfxLayout;

typedef enum {
    GfxFlexFlowRow = 0,
    GfxFlexFlowColumn = 1,
    GfxFlexFlowRowWrap = 2,
    GfxFlexFlowColumnWrap = 3,
    GfxFlexFlowRowReverse = 4,
    GfxFlexFlowColumnReverse = 5,
    GfxFlexFlowRowWrapReverse = 6,
    GfxFlexFlowColumnWrapReverse = 7,
} GfxFlexFlow;
#define GFX_FLEX_COLUMN_BIT 1
#define GFX_FLEX_WRAP_BIT 2
#define GFX_FLEX_REVERSE_BIT 4

typedef enum {
    GfxFlexAlignStart = 0,
    GfxFlexAlignEnd = 1,
    GfxFlexAlignCenter = 2,
    GfxFlexAlignSpaceEvenly = 3,
    GfxFlexAlignSpaceAround = 4,
    GfxFlexAlignSpaceBetween = 5,
} GfxFlexAlign;

typedef enum {
    GfxScrollbarModeOff = 0,
    GfxScrollbarModeOn = 1,
    GfxScrollbarModeActive = 2,
    GfxScrollbarModeAuto = 3,
} GfxScrollbarMode;

typedef enum {
    GfxScrollSnapNone = 0,
    GfxScrollSnapStart = 1,
    GfxScrollSnapEnd = 2,
    GfxScrollSnapCenter = 3,
} GfxScrollSnap;

typedef enum {
    GfxResultOk = 0,
    GfxResultInvalid = 1,
} GfxResult;

#ifdef __cplusplus
}
#endif
