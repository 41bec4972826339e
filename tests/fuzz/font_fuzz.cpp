// ".font" files loaded by the toolkit, then every glyph of their code-point ranges measured (with kerning
// against the next code point) and decoded, and a text laid out with them. Input: the file as it is on the card.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gfx_fuzz.h"

namespace {

// Caps the code points tried per cmap range, so a range whose range_length is, say, 70000 is cut
// to 512 and the run stays short.
constexpr uint32_t kCodePointsPerRange = 512;
// Largest glyph box that is decoded: 65536 pixels, so a 256 by 256 box; larger and empty boxes are
// skipped.
constexpr uint32_t kGlyphPixelsMax = 256 * 256;

// Appends cp as UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, four below
// 0x110000, none from 0x110000 up. Example: 0xE9 gives 0xC3 0xA9.
void encode_utf8(uint32_t cp, std::string& out) {
    if(cp < 0x80) {
        out += static_cast<char>(cp);
    } else if(cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if(cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if(cp < 0x110000) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zuvofuzz::start_gfx();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 keeps inputs above the font file limit out of the corpus.
    if(size > GFX_FONT_FILE_MAX) return -1;
    GfxFont* font = gfx_font_load_from_memory(data, static_cast<uint32_t>(size));
    if(font == nullptr) return 0;
    const GfxFontData* d = font->data;
    // A font that loads must have glyphs and 1 to 4 bits per pixel; anything else aborts.
    if(d == nullptr || d->glyphs == nullptr || d->glyph_count == 0 || d->bpp < 1 || d->bpp > 4) std::abort();
    gfx_font_get_line_height(font);

    std::vector<uint8_t> pixels;
    std::string text;
    for(uint16_t i = 0; i < d->cmap_count; i++) {
        const GfxFontCmap& cmap = d->cmaps[i];
        const uint32_t count = cmap.range_length < kCodePointsPerRange ? cmap.range_length : kCodePointsPerRange;
        for(uint32_t ofs = 0; ofs < count; ofs++) {
            const uint32_t cp = cmap.range_start + ofs;
            GfxGlyphInfo info = {};
            // The next code point is given as the kerning partner; code points with no glyph are
            // skipped.
            if(!gfx_font_get_glyph_info(font, cp, cp + 1, &info)) continue;
            // A found glyph must lie within 1 to glyph_count - 1.
            if(info.glyph_id == 0 || info.glyph_id >= d->glyph_count) std::abort();
            // The range start serves here as the neighbour for the width.
            gfx_font_get_glyph_width(font, cp, cmap.range_start);
            const uint32_t area = static_cast<uint32_t>(info.box_w) * info.box_h;
            if(area > 0 && area <= kGlyphPixelsMax) {
                pixels.assign(area, 0);
                gfx_font_get_glyph_bitmap(font, info.glyph_id, pixels.data(), area);
            }
            // Text stops growing once it reaches 256 bytes, so one more code point can take it to
            // at most 259.
            if(text.size() < 256) encode_utf8(cp, text);
        }
    }
    // Glyphs no code point reaches are decoded too (a font's ranges may leave some out).
    const uint32_t glyphs = d->glyph_count < 1024 ? d->glyph_count : 1024;
    // Starts at 1, as the id check above does; at most 1023 glyphs are decoded.
    for(uint32_t id = 1; id < glyphs; id++) {
        const uint32_t area = static_cast<uint32_t>(d->glyphs[id].box_w) * d->glyphs[id].box_h;
        if(area == 0 || area > kGlyphPixelsMax) continue;
        pixels.assign(area, 0);
        gfx_font_get_glyph_bitmap(font, id, pixels.data(), area);
    }
    // The text is measured twice, with the last two arguments set each way.
    gfx_text_get_width(text.c_str(), font, 1, false);
    gfx_text_get_width(text.c_str(), font, 0, true);
    gfx_font_free(font);
    return 0;
}
