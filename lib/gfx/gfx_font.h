// Bitmap fonts of the graphics toolkit: the in-memory font structure and the ".font" file loader.
#pragma once

#include "gfx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Glyph ids of a code-point range: the code point minus range_start indexes one of four forms.
typedef enum {
    GfxFontCmapFormat0Full = 0,     // glyph_id_ofs_list: one byte per code point (0: missing)
    GfxFontCmapSparseFull = 1,      // unicode_list + glyph_id_ofs_list (uint16) per entry
    GfxFontCmapFormat0Tiny = 2,     // glyph id = glyph_id_start + offset
    GfxFontCmapSparseTiny = 3,      // unicode_list; glyph id = glyph_id_start + position
} GfxFontCmapType;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t* unicode_list;
    const void* glyph_id_ofs_list;
    uint16_t list_length;
    uint8_t type;  // GfxFontCmapType
} GfxFontCmap;

// One glyph: its pixels are a bit stream in the font's bitmap from bit_start (inclusive) to bit_end.
typedef struct {
    uint32_t bit_start;
    uint32_t bit_end;
    uint32_t adv_w;   // advance width in 1/16 pixel
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;    // box's bottom-left corner relative to the baseline origin, y up
    int16_t ofs_y;
} GfxFontGlyph;

typedef struct {
    const uint8_t* bitmap;        // glyph pixel streams
    uint32_t bitmap_size;         // bytes
    const GfxFontGlyph* glyphs;   // indexed by glyph id; id 0 is "missing"
    uint32_t glyph_count;
    const GfxFontCmap* cmaps;
    uint16_t cmap_count;
    uint8_t bpp;                  // 1, 2, 3 or 4
    uint8_t compression;          // 0 none, 1 RLE with row XOR pre-filter, 2 RLE
    // Kerning: kern_format 0 none, 1 a sorted pair table (the file's format 0), 3 classes (the file's format 3).
    uint8_t kern_format;
    uint8_t glyph_id_bytes;       // 1 or 2 (pair table entries are 2 × this)
    uint16_t kern_scale;          // 12.4 fixed point
    uint32_t kern_pair_count;
    const uint8_t* kern_pairs;
    const int8_t* kern_values;
    uint16_t kern_class_glyphs;   // format 3
    uint8_t kern_left_classes;
    uint8_t kern_right_classes;
    const uint8_t* kern_left_class;
    const uint8_t* kern_right_class;
    const int8_t* kern_class_values;
} GfxFontData;

// A font. A built-in font is a constant GfxFont over a constant GfxFontData whose tables live in flash
// (glyph bit streams, glyph records, code-point ranges), exactly as the loader builds them in memory.
struct GfxFont {
    int16_t line_height;
    int16_t base_line;      // pixels from the bottom of the line to the baseline
    int16_t underline_position;
    int16_t underline_thickness;
    const GfxFontData* data;
    void* owned;            // set for loaded fonts
};
typedef struct GfxFont GfxFont;

// Loads a ".font" file; NULL (and a warning) when it cannot be read or fails a check.
GfxFont* gfx_font_load(const char* path);
GfxFont* gfx_font_load_from_memory(const void* data, uint32_t size);
void gfx_font_free(GfxFont* font);  // loaded fonts only

// Largest ".font" file the loader accepts.
#define GFX_FONT_FILE_MAX (512u * 1024u)

// Glyph metrics of a code point (false when the font has no glyph).
typedef struct {
    int32_t adv_w;   // whole pixels, kerning with the next code point included
    uint16_t box_w, box_h;
    int16_t ofs_x, ofs_y;
    uint32_t glyph_id;
} GfxGlyphInfo;
bool gfx_font_get_glyph_info(const GfxFont* font, uint32_t letter, uint32_t letter_next, GfxGlyphInfo* info);
int32_t gfx_font_get_glyph_width(const GfxFont* font, uint32_t letter, uint32_t letter_next);
// Decodes a glyph into one byte of coverage a pixel (box_w × box_h); false on a corrupt stream.
bool gfx_font_get_glyph_bitmap(const GfxFont* font, uint32_t glyph_id, uint8_t* out, uint32_t out_size);
GfxCoord gfx_font_get_line_height(const GfxFont* font);

// Width in pixels of the widest line of a text (UTF-8; "\n" breaks lines), without recolour markup when
// recolor is true.
GfxCoord gfx_text_get_width(const char* text, const GfxFont* font, GfxCoord letter_space, bool recolor);

// Next code point of a UTF-8 text; advances *index. Invalid bytes read as U+FFFD one byte at a time.
uint32_t gfx_utf8_next(const char* text, uint32_t* index);

#ifdef __cplusplus
}
#endif
