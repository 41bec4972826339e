// Bitmap fonts: glyph lookup, kerning, glyph decoding (plain and RLE coded) and the ".font" loader.
#include "gfx_i.h"

namespace {

// Reads bits most significant first, from bit position bit up to end. A read that would pass end
// sets error, returns 0 and leaves the position unchanged.
struct BitReader {
    const uint8_t* data;
    uint32_t bit;
    uint32_t end;
    bool error;
    uint32_t read(uint32_t n) {
        if(bit + n > end) {
            error = true;
            return 0;
        }
        uint32_t v = 0;
        for(uint32_t i = 0; i < n; i++, bit++) v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    }
    int32_t read_signed(uint32_t n) {
        uint32_t v = read(n);
        // Two's complement sign extension: n 4 and bits 1110 (14) give 14 - 16 = -2.
        if(n > 0 && (v & (1u << (n - 1)))) return (int32_t)v - (int32_t)(1u << n);
        return (int32_t)v;
    }
};

// Multi-byte fields are little-endian.
inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// One allocation holds this struct, followed directly by the cmap and glyph arrays, so a single
// free releases all three.
struct LoadedFont {
    GfxFont font;
    GfxFontData data;
    uint8_t* file;  // the whole file; tables point into it
    GfxFontCmap* cmaps;
    GfxFontGlyph* glyphs;
};

// Scans the cmaps in order and lets the first range containing cp decide; 0 means no glyph.
// Format0Tiny maps to consecutive ids, Format0Full uses a byte table where 0 means none, and the
// sparse types binary-search a sorted list of code offsets. For example, range_start 0x20 with cp
// 0x41 gives ofs 0x21, which Format0Tiny with glyph_id_start 1 maps to id 34.
uint32_t glyph_id_of(const GfxFontData* d, uint32_t cp) {
    for(uint16_t i = 0; i < d->cmap_count; i++) {
        const GfxFontCmap& c = d->cmaps[i];
        if(cp < c.range_start) continue;
        uint32_t ofs = cp - c.range_start;
        if(ofs >= c.range_length) continue;
        switch(c.type) {
        case GfxFontCmapFormat0Tiny: return c.glyph_id_start + ofs;
        case GfxFontCmapFormat0Full: {
            uint8_t v = static_cast<const uint8_t*>(c.glyph_id_ofs_list)[ofs];
            return v ? c.glyph_id_start + v : 0;
        }
        case GfxFontCmapSparseTiny:
        case GfxFontCmapSparseFull: {
            uint32_t lo = 0, hi = c.list_length;
            while(lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                if(c.unicode_list[mid] < ofs) lo = mid + 1;
                else hi = mid;
            }
            if(lo >= c.list_length || c.unicode_list[lo] != ofs) return 0;
            if(c.type == GfxFontCmapSparseTiny) return c.glyph_id_start + lo;
            return c.glyph_id_start + static_cast<const uint16_t*>(c.glyph_id_ofs_list)[lo];
        }
        default: return 0;
        }
    }
    return 0;
}

// Kerning between two glyphs in 1/16 pixel.
int32_t kern_of(const GfxFontData* d, uint32_t left, uint32_t right) {
    // Format 1 binary-searches pairs sorted by the key left<<8|right (16 bits each for two-byte
    // ids) and reads a signed byte value. Format 3 looks up each glyph's class, where class 0
    // means no kerning. The result is multiplied by kern_scale/16: -4 with kern_scale 64 gives
    // -16.
    int32_t v = 0;
    if(d->kern_format == 1) {
        uint32_t key = d->glyph_id_bytes == 1 ? (left << 8 | right) : (left << 16 | right);
        uint32_t lo = 0, hi = d->kern_pair_count;
        while(lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            const uint8_t* p = d->kern_pairs + mid * 2u * d->glyph_id_bytes;
            // One-byte ids form a big-endian key from the two bytes; two-byte ids read each id as
            // a little-endian 16-bit value.
            uint32_t k = d->glyph_id_bytes == 1 ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)rd16(p) << 16 | rd16(p + 2);
            if(k < key) lo = mid + 1;
            else hi = mid;
        }
        if(lo < d->kern_pair_count) {
            const uint8_t* p = d->kern_pairs + lo * 2u * d->glyph_id_bytes;
            uint32_t k = d->glyph_id_bytes == 1 ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)rd16(p) << 16 | rd16(p + 2);
            if(k == key) v = d->kern_values[lo];
        }
    } else if(d->kern_format == 3) {
        if(left >= d->kern_class_glyphs || right >= d->kern_class_glyphs) return 0;
        uint8_t lc = d->kern_left_class[left], rc = d->kern_right_class[right];
        if(lc == 0 || rc == 0 || lc > d->kern_left_classes || rc > d->kern_right_classes) return 0;
        v = d->kern_class_values[(lc - 1) * d->kern_right_classes + (rc - 1)];
    }
    return v * (int32_t)d->kern_scale / 16;
}

const uint8_t kScale3[8] = {0, 36, 73, 109, 146, 182, 219, 255};

// Expands a bpp-bit value to 8-bit coverage so the top value maps to 255: 2-bit 3 gives 255, and
// 4-bit 15 gives 15*17 = 255.
inline uint8_t to_a8(uint32_t v, uint8_t bpp) {
    switch(bpp) {
    case 1: return v ? 255 : 0;
    case 2: return (uint8_t)(v * 85);
    case 3: return kScale3[v & 7];
    default: return (uint8_t)(v * 17);
    }
}

}  // namespace

// Returns false when the font, its data or the glyph is missing. The advance is in 1/16 pixel,
// plus kerning against letter_next when that letter is non-zero, has a glyph, and the font has
// kerning.
bool gfx_font_get_glyph_info(const GfxFont* font, uint32_t letter, uint32_t letter_next, GfxGlyphInfo* info) {
    if(font == nullptr || font->data == nullptr) return false;
    const GfxFontData* d = font->data;
    uint32_t gid = glyph_id_of(d, letter);
    if(gid == 0 || gid >= d->glyph_count) return false;
    const GfxFontGlyph& g = d->glyphs[gid];
    int32_t adv = (int32_t)g.adv_w;
    if(d->kern_format != 0 && letter_next != 0) {
        uint32_t next = glyph_id_of(d, letter_next);
        if(next != 0) adv += kern_of(d, gid, next);
    }
    // Rounds to whole pixels: 200 (12.5 px) becomes (200 + 8) >> 4 = 13.
    info->adv_w = (adv + 8) >> 4;
    info->box_w = g.box_w;
    info->box_h = g.box_h;
    info->ofs_x = g.ofs_x;
    info->ofs_y = g.ofs_y;
    info->glyph_id = gid;
    return true;
}

int32_t gfx_font_get_glyph_width(const GfxFont* font, uint32_t letter, uint32_t letter_next) {
    GfxGlyphInfo info;
    return gfx_font_get_glyph_info(font, letter, letter_next, &info) ? info.adv_w : 0;
}

GfxCoord gfx_font_get_line_height(const GfxFont* font) { return font != nullptr ? font->line_height : 0; }

// Writes one coverage byte per pixel, row by row, box_w × box_h. Returns false when the id is
// invalid, out is too small or the bit data runs out.
bool gfx_font_get_glyph_bitmap(const GfxFont* font, uint32_t gid, uint8_t* out, uint32_t out_size) {
    const GfxFontData* d = font->data;
    if(gid == 0 || gid >= d->glyph_count) return false;
    const GfxFontGlyph& g = d->glyphs[gid];
    uint32_t n = (uint32_t)g.box_w * g.box_h;
    if(n > out_size) return false;
    BitReader br = {d->bitmap, g.bit_start, g.bit_end, false};
    if(d->compression == 0) {
        for(uint32_t i = 0; i < n; i++) out[i] = (uint8_t)br.read(d->bpp);
    } else {
        uint32_t i = 0;
        uint8_t prev = 0;
        bool prev_valid = false;
        while(i < n && !br.error) {
            uint8_t p = (uint8_t)br.read(d->bpp);
            out[i++] = p;
            // Two equal values in a row start a run. The 1 bits that follow, up to 10, add that
            // many more copies, while 11 ones are followed by a 6-bit count added to 10. For
            // example 5, 5 then bits 110 add two more 5s. After a run the comparison starts over.
            if(prev_valid && p == prev) {
                uint32_t ones = 0;
                while(ones < 11 && br.read(1) == 1) ones++;
                uint32_t extra = ones < 11 ? ones : 10 + br.read(6);
                for(uint32_t k = 0; k < extra && i < n; k++) out[i++] = p;
                prev_valid = false;
            } else {
                prev = p;
                prev_valid = true;
            }
        }
        // Compression 1 stores rows as differences, so each row is XORed with the already-restored
        // row above.
        if(d->compression == 1) {
            for(uint32_t y = 1; y < g.box_h; y++) {
                for(uint32_t x = 0; x < g.box_w; x++) out[y * g.box_w + x] ^= out[(y - 1) * g.box_w + x];
            }
        }
    }
    // Checked before expansion, so a truncated glyph leaves partial raw values in out and returns
    // false.
    if(br.error) return false;
    for(uint32_t i = 0; i < n; i++) out[i] = to_a8(out[i], d->bpp);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Loader

static bool table_at(const uint8_t* f, uint32_t size, uint32_t ofs, const char* tag, uint32_t* len) {
    // Checks ofs > size first so size - ofs cannot wrap. The 32-bit length includes the 8-byte
    // length-and-tag header and must keep the whole table inside the file.
    if(ofs > size || size - ofs < 8) return false;
    *len = rd32(f + ofs);
    return *len >= 8 && *len <= size - ofs && memcmp(f + ofs + 4, tag, 4) == 0;
}

static void font_fail(const char* why) { gfx_log(GfxLogLevelWarn, "Font load error: %s", why); }

// The tables must follow one another in the order head, cmap, loca, glyf, with an optional kern
// after them. Every count, offset and bit range is checked against the file before use. On any
// failure the allocated block is freed and null returned, leaving f for the caller to free.
static GfxFont* parse(uint8_t* f, uint32_t size) {
    uint32_t head_len = 0, cmap_len = 0, loca_len = 0, glyf_len = 0, kern_len = 0;
    // The comma expression logs the reason and then returns null.
    if(!table_at(f, size, 0, "head", &head_len) || head_len < 48) return font_fail("head"), nullptr;
    const uint8_t* h = f;
    uint8_t loca_fmt = h[34], gid_fmt = h[35], adv_fmt = h[36], bpp = h[37], xy_bits = h[38], wh_bits = h[39],
            adv_bits = h[40], compression = h[41];
    // Rejects headers outside what the decoder supports: 1 to 4 bpp, compression 0 to 2, one-bit
    // format flags, coordinate and size fields of at most 16 bits and an advance field of at most
    // 24.
    if(bpp < 1 || bpp > 4 || compression > 2 || loca_fmt > 1 || gid_fmt > 1 || adv_fmt > 1 || xy_bits > 16 ||
       wh_bits > 16 || adv_bits > 24) {
        return font_fail("head values"), nullptr;
    }
    uint32_t cmap_ofs = head_len;
    if(!table_at(f, size, cmap_ofs, "cmap", &cmap_len) || cmap_len < 12) return font_fail("cmap"), nullptr;
    uint32_t loca_ofs = cmap_ofs + cmap_len;
    if(!table_at(f, size, loca_ofs, "loca", &loca_len) || loca_len < 12) return font_fail("loca"), nullptr;
    uint32_t glyf_ofs = loca_ofs + loca_len;
    if(!table_at(f, size, glyf_ofs, "glyf", &glyf_len)) return font_fail("glyf"), nullptr;
    uint32_t kern_ofs = glyf_ofs + glyf_len;
    // Kerning is read only when the header value at offset 12 is above 3 and a valid kern table
    // follows. Otherwise the font loads without kerning.
    bool has_kern = rd16(h + 12) > 3 && table_at(f, size, kern_ofs, "kern", &kern_len) && kern_len >= 12;

    uint32_t cmap_count = rd32(f + cmap_ofs + 8);
    // Each cmap subheader takes 16 bytes after the 12-byte table header. The count must also fit
    // the 16-bit cmap_count, and 64-bit arithmetic keeps the product from overflowing.
    if(cmap_count > 0xFFFF || (uint64_t)cmap_count * 16 > cmap_len - 12) return font_fail("cmap count"), nullptr;
    uint32_t glyph_count = rd32(f + loca_ofs + 8);
    uint32_t loca_entry = loca_fmt ? 4 : 2;
    // The count includes id 0, which stands for a missing glyph, so it must be at least 1.
    if((uint64_t)glyph_count * loca_entry > loca_len - 12 || glyph_count == 0) return font_fail("loca count"), nullptr;

    size_t bytes = sizeof(LoadedFont) + sizeof(GfxFontCmap) * cmap_count + sizeof(GfxFontGlyph) * glyph_count;
    auto* lf = static_cast<LoadedFont*>(gfx_mem_zalloc(bytes));
    if(lf == nullptr) return font_fail("no memory"), nullptr;
    // The arrays sit right after the LoadedFont struct in the same block.
    lf->cmaps = reinterpret_cast<GfxFontCmap*>(lf + 1);
    lf->glyphs = reinterpret_cast<GfxFontGlyph*>(lf->cmaps + cmap_count);
    lf->file = f;

    const uint8_t* cm = f + cmap_ofs;
    for(uint32_t i = 0; i < cmap_count; i++) {
        const uint8_t* sh = cm + 12 + i * 16;
        GfxFontCmap& c = lf->cmaps[i];
        uint32_t data_ofs = rd32(sh);
        c.range_start = rd32(sh + 4);
        c.range_length = rd16(sh + 8);
        c.glyph_id_start = rd16(sh + 10);
        c.list_length = rd16(sh + 12);
        c.type = sh[14];
        // Bytes of list data each format needs: one per code for Format0Full, a 2-byte code plus a
        // 2-byte id per entry for SparseFull, a 2-byte code per entry for SparseTiny, and none for
        // Format0Tiny.
        uint32_t need = 0;
        switch(c.type) {
        case GfxFontCmapFormat0Full: need = c.range_length; break;
        case GfxFontCmapSparseFull: need = (uint32_t)c.list_length * 4; break;
        case GfxFontCmapFormat0Tiny: need = 0; break;
        case GfxFontCmapSparseTiny: need = (uint32_t)c.list_length * 2; break;
        default: gfx_mem_free(lf); return font_fail("cmap format"), nullptr;
        }
        // The code lists are read as 16-bit values in place: they must stand at an even address of the file
        // (whose buffer is aligned), which an odd-length table before the cmap would break.
        const bool list16 = c.type == GfxFontCmapSparseFull || c.type == GfxFontCmapSparseTiny;
        if(need > 0 && (data_ofs > cmap_len || need > cmap_len - data_ofs || (data_ofs & 1) || (list16 && (cmap_ofs & 1)))) {
            gfx_mem_free(lf);
            return font_fail("cmap data"), nullptr;
        }
        const uint8_t* data = cm + data_ofs;
        if(c.type == GfxFontCmapFormat0Full) {
            c.glyph_id_ofs_list = data;
        } else if(c.type != GfxFontCmapFormat0Tiny) {
            c.unicode_list = reinterpret_cast<const uint16_t*>(data);
            if(c.type == GfxFontCmapSparseFull) c.glyph_id_ofs_list = data + (uint32_t)c.list_length * 2;
        }
    }

    const uint8_t* loca = f + loca_ofs + 12;
    uint32_t hdr_bits = (adv_bits) + 2u * xy_bits + 2u * wh_bits;
    uint32_t default_adv = rd16(h + 30);
    // Glyph 0 is skipped and stays zeroed. Each glyph's data runs from its loca offset to the next
    // glyph's offset, or to the end of glyf for the last one; offsets are relative to glyf.
    for(uint32_t id = 1; id < glyph_count; id++) {
        uint32_t ofs = loca_fmt ? rd32(loca + id * 4) : rd16(loca + id * 2);
        uint32_t end = id + 1 < glyph_count ? (loca_fmt ? rd32(loca + (id + 1) * 4) : rd16(loca + (id + 1) * 2)) : glyf_len;
        // Offsets must lie past the 8-byte table header, must not decrease and must stay inside
        // glyf.
        if(ofs < 8 || ofs > end || end > glyf_len) {
            gfx_mem_free(lf);
            return font_fail("loca offset"), nullptr;
        }
        BitReader br = {f, (glyf_ofs + ofs) * 8, (glyf_ofs + end) * 8, false};
        GfxFontGlyph& g = lf->glyphs[id];
        // With adv_bits 0 every glyph takes the header's default advance. When adv_fmt is 0 the
        // advance is in whole pixels and is stored in 1/16 pixel: 7 becomes 112.
        uint32_t adv = adv_bits ? br.read(adv_bits) : default_adv;
        g.adv_w = adv_fmt ? adv : adv * 16;
        g.ofs_x = (int16_t)br.read_signed(xy_bits);
        g.ofs_y = (int16_t)br.read_signed(xy_bits);
        g.box_w = (uint16_t)br.read(wh_bits);
        g.box_h = (uint16_t)br.read(wh_bits);
        // The bitmap bits are what follows the header fields. The positions are absolute in the
        // file, which matches d.bitmap pointing at the whole file.
        g.bit_start = br.bit;
        g.bit_end = br.end;
        // A box may hold at most 65536 pixels. An uncompressed glyph must have enough bits: 10×12
        // at 4 bpp needs 480.
        if(br.error || (uint32_t)g.box_w * g.box_h > 256u * 256u ||
           (compression == 0 && (uint64_t)g.box_w * g.box_h * bpp > g.bit_end - g.bit_start)) {
            gfx_mem_free(lf);
            return font_fail("glyph"), nullptr;
        }
        (void)hdr_bits;
    }

    GfxFontData& d = lf->data;
    d.bitmap = f;
    d.bitmap_size = size;
    d.glyphs = lf->glyphs;
    d.glyph_count = glyph_count;
    d.cmaps = lf->cmaps;
    d.cmap_count = (uint16_t)cmap_count;
    d.bpp = bpp;
    d.compression = compression;
    d.glyph_id_bytes = gid_fmt ? 2 : 1;
    d.kern_scale = rd16(h + 32);
    // A kern table whose data does not fit leaves kern_format at 0, so the font works without
    // kerning.
    if(has_kern) {
        const uint8_t* k = f + kern_ofs;
        uint8_t fmt = k[8];
        uint32_t avail = kern_len - 12;
        // Format 0 holds a count, then the id pairs, then one signed byte per pair.
        if(fmt == 0) {
            uint32_t count = rd32(k + 12);
            uint64_t need = 4 + (uint64_t)count * (2u * d.glyph_id_bytes + 1);
            if(need <= avail) {
                d.kern_format = 1;
                d.kern_pair_count = count;
                d.kern_pairs = k + 16;
                d.kern_values = reinterpret_cast<const int8_t*>(k + 16 + count * 2u * d.glyph_id_bytes);
            }
        } else if(fmt == 3) {
            // Format 3 holds m left-class bytes, m right-class bytes, then a grid of wl×hr signed
            // values.
            uint16_t m = rd16(k + 12);
            uint8_t wl = k[14], hr = k[15];
            uint64_t need = 4 + 2ull * m + (uint64_t)wl * hr;
            if(need <= avail) {
                d.kern_format = 3;
                d.kern_class_glyphs = m;
                d.kern_left_classes = wl;
                d.kern_right_classes = hr;
                d.kern_left_class = k + 16;
                d.kern_right_class = k + 16 + m;
                d.kern_class_values = reinterpret_cast<const int8_t*>(k + 16 + 2u * m);
            }
        }
    }
    GfxFont& font = lf->font;
    int16_t ascent = (int16_t)rd16(h + 16), descent = (int16_t)rd16(h + 18);
    // Ascent 12 and descent -4 give a line height of 16 and a base line of 4.
    font.line_height = (int16_t)(ascent - descent);
    font.base_line = (int16_t)-descent;
    font.underline_position = (int16_t)rd16(h + 44);
    font.underline_thickness = (int16_t)rd16(h + 46);
    font.data = &lf->data;
    // Marks the font as made by the loader; gfx_font_free ignores fonts without it.
    font.owned = lf;
    return &lf->font;
}

// Parses a private copy because the tables point into it. The copy is freed if parsing fails;
// otherwise the font owns it until gfx_font_free.
GfxFont* gfx_font_load_from_memory(const void* data, uint32_t size) {
    if(data == nullptr || size > GFX_FONT_FILE_MAX) return nullptr;
    auto* copy = static_cast<uint8_t*>(gfx_mem_alloc(size));
    if(copy == nullptr) return nullptr;
    memcpy(copy, data, size);
    GfxFont* f = parse(copy, size);
    if(f == nullptr) gfx_mem_free(copy);
    return f;
}

// Reads the whole file into one buffer, which must be 1 to GFX_FONT_FILE_MAX bytes. The file is
// closed before parsing, and open or read failures are logged before null is returned.
GfxFont* gfx_font_load(const char* path) {
    GfxFile* file = gfx_fs_open(path, GfxFsModeRead);
    if(file == nullptr) {
        gfx_log(GfxLogLevelWarn, "Font load error: cannot open %s", path);
        return nullptr;
    }
    uint32_t size = 0;
    uint8_t* buf = nullptr;
    uint32_t got = 0;
    bool ok = gfx_fs_size(file, &size) && size > 0 && size <= GFX_FONT_FILE_MAX;
    if(ok) buf = static_cast<uint8_t*>(gfx_mem_alloc(size));
    ok = ok && buf != nullptr && gfx_fs_read(file, buf, size, &got) && got == size;
    gfx_fs_close(file);
    if(!ok) {
        gfx_mem_free(buf);
        gfx_log(GfxLogLevelWarn, "Font load error: cannot read %s", path);
        return nullptr;
    }
    GfxFont* f = parse(buf, size);
    if(f == nullptr) gfx_mem_free(buf);
    return f;
}

// Frees the file copy, then the block that holds the font itself, so font must not be used
// afterwards.
void gfx_font_free(GfxFont* font) {
    if(font == nullptr || font->owned == nullptr) return;
    auto* lf = static_cast<LoadedFont*>(font->owned);
    gfx_mem_free(lf->file);
    gfx_mem_free(lf);
}

// Decodes the character at *index and advances past it; C3 A9 gives 0xE9 and an advance of 2. A
// bad lead or continuation byte yields 0xFFFD and an advance of one byte. Continuation bytes are
// checked in order with short-circuiting, so a terminating NUL stops the reading.
uint32_t gfx_utf8_next(const char* text, uint32_t* index) {
    const auto* s = reinterpret_cast<const uint8_t*>(text) + *index;
    uint32_t c = s[0];
    uint32_t len = 1, cp = 0xFFFD;
    if(c < 0x80) {
        cp = c;
    } else if((c & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80) {
        cp = (c & 0x1F) << 6 | (s[1] & 0x3F);
        len = 2;
    } else if((c & 0xF0) == 0xE0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
        cp = (c & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
        len = 3;
    } else if((c & 0xF8) == 0xF0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80 && (s[3] & 0xC0) == 0x80) {
        cp = (c & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
        len = 4;
    }
    *index += len;
    return cp;
}
