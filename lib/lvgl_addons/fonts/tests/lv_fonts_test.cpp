// The built-in 5-pixel font: complete printable ASCII and the signs the screens show, with the same metrics
// as the card's copy of it.
#include "lv_font_zuvo_regular_5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The glyph as rows of '.' and '#', top row first.
std::string draw(uint32_t letter) {
    // The result lists the rows, then "@" with ofs_y and "+" with adv_w. For 'A' that is a box 3
    // wide and 5 high, with ofs_y 0 and an advance of 4.
    GfxGlyphInfo info;
    if(!gfx_font_get_glyph_info(&lv_font_zuvo_regular_5, letter, 0, &info)) return "missing";
    // The buffer holds one byte beyond box_w × box_h, so even a 0-by-0 box gets a non-empty
    // buffer. Any non-zero coverage counts as ink.
    std::vector<uint8_t> cover(size_t{info.box_w} * info.box_h + 1);
    EXPECT_TRUE(gfx_font_get_glyph_bitmap(&lv_font_zuvo_regular_5, info.glyph_id, cover.data(),
                                          static_cast<uint32_t>(cover.size())));
    std::string out;
    for(uint32_t y = 0; y < info.box_h; y++) {
        for(uint32_t x = 0; x < info.box_w; x++) out += cover[y * info.box_w + x] ? '#' : '.';
        out += '/';
    }
    return out + "@" + std::to_string(info.ofs_y) + "+" + std::to_string(info.adv_w);
}

TEST(BuiltinFont, HasEveryPrintableAsciiCharacterAndTheScreensSigns) {
    for(uint32_t c = 0x20; c <= 0x7E; c++) {
        GfxGlyphInfo info;
        EXPECT_TRUE(gfx_font_get_glyph_info(&lv_font_zuvo_regular_5, c, 0, &info)) << c;
        EXPECT_GT(info.adv_w, 0) << c;
        if(c != ' ') {
            // Ink must fit between one pixel below the baseline and 5 pixels above it. The space
            // is left out of this check.
            EXPECT_LE(info.ofs_y + info.box_h, 5) << c;
            EXPECT_GE(info.ofs_y, -1) << c;
        }
    }
    for(uint32_t c : {0x221Eu, 0xB0u, 0x2026u, 0xE4u, 0xDCu}) {
        GfxGlyphInfo info;
        EXPECT_TRUE(gfx_font_get_glyph_info(&lv_font_zuvo_regular_5, c, 0, &info)) << c;
    }
    GfxGlyphInfo info;
    // A code point outside the font's set must report that it has no glyph.
    EXPECT_FALSE(gfx_font_get_glyph_info(&lv_font_zuvo_regular_5, 0x263A, 0, &info));
    EXPECT_EQ(gfx_font_get_line_height(&lv_font_zuvo_regular_5), 6);
}

TEST(BuiltinFont, GlyphsAreDrawnAsInTheirSource) {
    EXPECT_EQ(draw('A'), ".#./#.#/###/#.#/#.#/@0+4");
    // 'g' has ofs_y -1, the lowest offset that the first test allows.
    EXPECT_EQ(draw('g'), ".##/#.#/.##/##./@-1+4");
    EXPECT_EQ(draw('-'), "###/@2+4");
    EXPECT_EQ(draw(0x221E), ".#.#./#.#.#/.#.#./@0+6");
    // Letter space is zero, so the expected width is written as one advance per character of
    // "12:34", in order, 17 in all.
    EXPECT_EQ(gfx_text_get_width("12:34", &lv_font_zuvo_regular_5, 0, false), 3 + 4 + 2 + 4 + 4);
}

} // namespace
