// Images: the decoder registry, the ".image" decoder, the cache of decoded pictures and the image class.
#include "gfx_i.h"

// A cached decoded picture, linked through next from gfx_ctx.cache. It is keyed by source type and
// either the descriptor pointer (dsc_key) or a heap copy of the normalised path. decoded.data and
// path are owned by the entry and freed by entry_free, and last_used holds the cache tick of its
// latest use.
struct GfxImageCacheEntry {
    GfxImageCacheEntry* next;
    GfxImageSrcType type;
    const GfxImageDsc* dsc_key;
    char* path;
    GfxImageDsc decoded;
    uint32_t last_used;
};

namespace {

// Little-endian reads: the bytes 0x34, 0x12 give 0x1234.
inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Formats a caller's descriptor may be drawn in as it is: get_info and cache_open accept those
// without any decoder or cache entry.
bool directly_drawable(uint8_t cf) {
    switch(cf) {
    case GfxColorFormatRgb888:
    case GfxColorFormatArgb8888:
    case GfxColorFormatXrgb8888:
    case GfxColorFormatArgb8888Premultiplied:
    case GfxColorFormatL8:
    case GfxColorFormatA8: return true;
    default: return false;
    }
}

// Bytes for one row of w pixels, rounded up to whole bytes: 10 pixels at 1 bit per pixel need (10
// + 7) / 8 = 2.
uint32_t min_stride(uint8_t cf, uint32_t w) { return (w * gfx_color_format_bpp((GfxColorFormat)cf) + 7) / 8; }

// Palette size of the indexed formats; each entry takes 4 bytes, stored ahead of the pixel rows.
uint32_t palette_entries(uint8_t cf) {
    switch(cf) {
    case GfxColorFormatI1: return 2;
    case GfxColorFormatI2: return 4;
    case GfxColorFormatI4: return 16;
    case GfxColorFormatI8: return 256;
    default: return 0;
    }
}

// Bytes after the header: palette, planes.
uint64_t payload_size(const GfxImageHeader* h) {
    // Counted in 64 bits so the total can be compared with file and buffer sizes without wrapping.
    // I4 with h = 2 and stride = 5 gives 16 * 4 + 2 * 5 = 74 bytes.
    uint64_t n = palette_entries(h->cf) * 4ull + (uint64_t)h->h * h->stride;
    // Rgb565A8 has a second plane of one alpha byte per pixel after the colour rows, half the
    // colour stride per row: stride 20 adds 10 bytes a row.
    if(h->cf == GfxColorFormatRgb565A8) n += (uint64_t)h->h * (h->stride / 2);
    return n;
}

// Format each file format is decoded into: alpha-only formats widen to A8, L8 stays, opaque RGB
// formats go to Rgb888, and everything else, indexed ones included, goes to Argb8888.
uint8_t decoded_cf(uint8_t cf) {
    switch(cf) {
    case GfxColorFormatA1:
    case GfxColorFormatA2:
    case GfxColorFormatA4:
    case GfxColorFormatA8: return GfxColorFormatA8;
    case GfxColorFormatL8: return GfxColorFormatL8;
    case GfxColorFormatRgb888:
    case GfxColorFormatRgb565: return GfxColorFormatRgb888;
    default: return GfxColorFormatArgb8888;
    }
}

// The colour-format codes of the file format. The byte comes from a file: it is checked against them before it
// is ever taken as a GfxColorFormat, which cannot hold every byte.
bool file_format_known(uint8_t cf) {
    switch(cf) {
    case GfxColorFormatL8:
    case GfxColorFormatI1:
    case GfxColorFormatI2:
    case GfxColorFormatI4:
    case GfxColorFormatI8:
    case GfxColorFormatA1:
    case GfxColorFormatA2:
    case GfxColorFormatA4:
    case GfxColorFormatA8:
    case GfxColorFormatRgb888:
    case GfxColorFormatArgb8888:
    case GfxColorFormatXrgb8888:
    case GfxColorFormatRgb565:
    case GfxColorFormatArgb8565:
    case GfxColorFormatRgb565A8:
    case GfxColorFormatAl88: return true;
    default: return false;
    }
}

// Accepts a header only if both the decoded picture and the payload fit in the cache. For example,
// 100 x 50 Rgb565 decodes to Rgb888, which convert writes at 3 bytes a pixel, so 15000 bytes: a
// cache_size under that rejects it. The stride must also hold a whole row.
bool header_valid(const GfxImageHeader* h) {
    if(!file_format_known(h->cf)) return false;
    if(h->w == 0 || h->h == 0) return false;
    if(h->stride < min_stride(h->cf, h->w)) return false;
    uint64_t dec = (uint64_t)h->w * h->h * (gfx_color_format_bpp((GfxColorFormat)decoded_cf(h->cf)) / 8);
    return dec <= gfx_ctx.cache_size && payload_size(h) <= gfx_ctx.cache_size;
}

bool has_extension(const char* path, const char* ext) {
    // Looks only past the last dot: "a.b.image" matches "image", and a name with no dot never
    // matches.
    const char* dot = strrchr(path, '.');
    return dot != nullptr && strcmp(dot + 1, ext) == 0;
}

// Reads and checks the header of a ".image" file; *data_ofs is where the payload starts. The older header,
// without the magic, has the colour format in its first byte and is otherwise laid out as the current one.
bool bin_file_header(GfxFile* f, const char* path, GfxImageHeader* h, uint32_t* data_ofs) {
    // The header is 12 bytes: byte 0 is the magic (or, in the older layout, the format), byte 1
    // the format, then 16-bit little-endian flags, width, height and stride at offsets 2, 4, 6 and
    // 8.
    uint8_t b[12];
    uint32_t got = 0;
    bool res = gfx_fs_read(f, b, sizeof(b), &got);
    if(!res || got != sizeof(b)) {
        gfx_log(GfxLogLevelWarn, "Read file header failed: %d with len: %lu, expected: %zu", res ? 0 : 1,
                (unsigned long)got, sizeof(b));
        return false;
    }
    memset(h, 0, sizeof(*h));
    if(b[0] != 0x19) {
        gfx_log(GfxLogLevelWarn, "Legacy bin image detected: %s", path);
        h->cf = b[0];
    } else {
        h->cf = b[1];
    }
    h->flags = rd16(b + 2);
    h->w = rd16(b + 4);
    h->h = rd16(b + 6);
    h->stride = rd16(b + 8);
    *data_ofs = sizeof(b);
    // Compressed payloads are never decoded: the 4-byte method word right after the header is read
    // only to name it in the log, and the file is rejected.
    if(h->flags & GFX_IMAGE_FLAG_COMPRESSED) {
        uint8_t m[4] = {0, 0, 0, 0};
        gfx_fs_seek(f, *data_ofs, GfxFsWhenceSet);
        gfx_fs_read(f, m, 4, &got);
        uint32_t method = rd32(m);
        if(method == 1) gfx_log(GfxLogLevelWarn, "RLE decompress is not enabled");
        else if(method == 2) gfx_log(GfxLogLevelWarn, "LZ4 decompress is not enabled");
        else gfx_log(GfxLogLevelWarn, "Unknown compression method: %d", (int)method);
        return false;
    }
    if(!header_valid(h)) {
        gfx_log(GfxLogLevelWarn, "Image header rejected: %s", path);
        return false;
    }
    uint32_t size = 0;
    // size < *data_ofs is tested first so the subtraction after it cannot wrap; a file shorter
    // than header plus payload is refused before any payload is read.
    if(!gfx_fs_size(f, &size) || size < *data_ofs || size - *data_ofs < payload_size(h)) {
        gfx_log(GfxLogLevelWarn, "Image file truncated: %s", path);
        return false;
    }
    return true;
}

// Descriptors go through the same checks as file headers, must not be compressed and must hold the
// whole payload. File sources need the "image" extension and are opened just to read and check the
// header.
GfxResult bin_info(const GfxImageSrc* src, GfxImageHeader* header, void*) {
    if(src->type == GfxImageSrcDsc) {
        if(!header_valid(&src->dsc->header) || (src->dsc->header.flags & GFX_IMAGE_FLAG_COMPRESSED) ||
           src->dsc->data_size < payload_size(&src->dsc->header)) {
            return GfxResultInvalid;
        }
        *header = src->dsc->header;
        return GfxResultOk;
    }
    if(src->type != GfxImageSrcFile || !has_extension(src->path, "image")) return GfxResultInvalid;
    GfxFile* f = gfx_fs_open(src->path, GfxFsModeRead);
    if(f == nullptr) return GfxResultInvalid;
    uint32_t ofs;
    bool ok = bin_file_header(f, src->path, header, &ofs);
    gfx_fs_close(f);
    return ok ? GfxResultOk : GfxResultInvalid;
}

// Writes one 4-byte output pixel in the order blue, green, red, alpha.
inline void put_argb(uint8_t* o, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    o[0] = b;
    o[1] = g;
    o[2] = r;
    o[3] = a;
}

inline void rgb565(uint16_t v, uint8_t* b, uint8_t* g, uint8_t* r) {
    // Widens the 5- and 6-bit channels to 8 bits so the top code reaches 255 and 0 stays 0: r5 =
    // 31 gives (16337 + 23) >> 6 = 255, and g6 = 63 gives (16317 + 33) >> 6 = 255.
    uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
    *r = (uint8_t)((r5 * 527 + 23) >> 6);
    *g = (uint8_t)((g6 * 259 + 33) >> 6);
    *b = (uint8_t)((b5 * 527 + 23) >> 6);
}

// Converts a payload (palette and planes) into the decoded picture.
void convert(const GfxImageHeader* h, const uint8_t* in, uint8_t* out) {
    // Output rows are packed, w pixels each with no padding, while input rows are h->stride bytes
    // apart. in points at the palette, and the pixel rows follow it.
    uint32_t w = h->w;
    uint32_t pal_n = palette_entries(h->cf);
    const uint8_t* pal = in;
    const uint8_t* px = in + pal_n * 4;
    uint8_t bpp = gfx_color_format_bpp((GfxColorFormat)h->cf);
    for(uint32_t y = 0; y < h->h; y++) {
        const uint8_t* row = px + y * h->stride;
        for(uint32_t x = 0; x < w; x++) {
            switch(h->cf) {
            case GfxColorFormatI1:
            case GfxColorFormatI2:
            case GfxColorFormatI4:
            case GfxColorFormatI8: {
                // Indexed pixels are packed most significant bits first: I2 at x = 5 starts at bit
                // 10, so byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
                uint32_t bit = x * bpp;
                uint32_t idx = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
                const uint8_t* e = pal + idx * 4;
                put_argb(out + (y * w + x) * 4, e[0], e[1], e[2], e[3]);
                break;
            }
            case GfxColorFormatA1:
            case GfxColorFormatA2:
            case GfxColorFormatA4: {
                uint32_t bit = x * bpp;
                uint32_t v = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
                uint32_t a = 0;
                // Repeats the value across the byte so that full scale is 255: A2 value 2 (binary
                // 10) becomes 10101010, which is 170, and A1 value 1 becomes 255.
                for(int filled = 0; filled < 8; filled += bpp) a = (a << bpp) | v;
                out[y * w + x] = (uint8_t)a;
                break;
            }
            case GfxColorFormatA8:
            case GfxColorFormatL8: out[y * w + x] = row[x]; break;
            // Rgb888 and Argb8888 rows are copied byte for byte; Xrgb8888 keeps the first three
            // bytes and forces alpha to 255.
            case GfxColorFormatRgb888: memcpy(out + (y * w + x) * 3, row + x * 3, 3); break;
            case GfxColorFormatArgb8888: memcpy(out + (y * w + x) * 4, row + x * 4, 4); break;
            case GfxColorFormatXrgb8888: {
                const uint8_t* p = row + x * 4;
                put_argb(out + (y * w + x) * 4, p[0], p[1], p[2], 255);
                break;
            }
            case GfxColorFormatRgb565: {
                uint8_t* o = out + (y * w + x) * 3;
                rgb565(rd16(row + x * 2), &o[0], &o[1], &o[2]);
                break;
            }
            case GfxColorFormatArgb8565: {
                uint8_t r, g, b;
                // Each Argb8565 pixel is 3 bytes: a 16-bit colour, then its alpha byte.
                rgb565(rd16(row + x * 3), &b, &g, &r);
                put_argb(out + (y * w + x) * 4, b, g, r, row[x * 3 + 2]);
                break;
            }
            case GfxColorFormatRgb565A8: {
                uint8_t r, g, b;
                rgb565(rd16(row + x * 2), &b, &g, &r);
                // The alpha plane starts after all h colour rows, and each of its rows is stride /
                // 2 bytes.
                const uint8_t* alpha = px + (uint32_t)h->h * h->stride + y * (h->stride / 2);
                put_argb(out + (y * w + x) * 4, b, g, r, alpha[x]);
                break;
            }
            case GfxColorFormatAl88: {
                const uint8_t* p = row + x * 2;
                // Al88 is a grey byte and an alpha byte; the grey fills all three colour channels.
                put_argb(out + (y * w + x) * 4, p[0], p[0], p[0], p[1]);
                break;
            }
            default: break;
            }
        }
    }
}

// For a descriptor, the payload is read in place; for a file, it is read into a temporary buffer
// that is freed once converted. On success, decoded->data is a new heap buffer of data_size bytes
// that the caller owns, and every failure path frees what was allocated here.
GfxResult bin_open(const GfxImageSrc* src, GfxImageDsc* decoded, void*) {
    GfxImageHeader h;
    const uint8_t* payload = nullptr;
    uint8_t* owned_payload = nullptr;
    if(src->type == GfxImageSrcDsc) {
        if(bin_info(src, &h, nullptr) != GfxResultOk) return GfxResultInvalid;
        payload = src->dsc->data;
    } else {
        if(src->type != GfxImageSrcFile || !has_extension(src->path, "image")) return GfxResultInvalid;
        GfxFile* f = gfx_fs_open(src->path, GfxFsModeRead);
        if(f == nullptr) return GfxResultInvalid;
        uint32_t ofs;
        if(!bin_file_header(f, src->path, &h, &ofs) || !gfx_fs_seek(f, ofs, GfxFsWhenceSet)) {
            gfx_fs_close(f);
            return GfxResultInvalid;
        }
        uint32_t pal_len = palette_entries(h.cf) * 4;
        // The narrowing loses nothing: header_valid has already bounded the payload by cache_size,
        // a uint32_t.
        uint32_t len = (uint32_t)payload_size(&h);
        owned_payload = static_cast<uint8_t*>(gfx_mem_alloc(len));
        if(owned_payload == nullptr) {
            gfx_log(GfxLogLevelWarn, "No memory for rgb file read");
            gfx_fs_close(f);
            return GfxResultInvalid;
        }
        uint32_t got = 0;
        bool res = true;
        if(pal_len > 0) {
            res = gfx_fs_read(f, owned_payload, pal_len, &got);
            if(!res || got != pal_len) {
                gfx_log(GfxLogLevelWarn, "Read palette failed: %d, with len: %lu, expected: %lu", res ? 0 : 1,
                        (unsigned long)got, (unsigned long)pal_len);
                gfx_mem_free(owned_payload);
                gfx_fs_close(f);
                return GfxResultInvalid;
            }
        }
        // The palette and the pixel planes come from two separate reads into one buffer, with the
        // planes right after the palette bytes.
        res = gfx_fs_read(f, owned_payload + pal_len, len - pal_len, &got);
        gfx_fs_close(f);
        if(!res || got != len - pal_len) {
            gfx_log(GfxLogLevelWarn, "Read rgb file failed: %d, with len: %lu, expected: %lu", res ? 0 : 1,
                    (unsigned long)got, (unsigned long)(len - pal_len));
            gfx_mem_free(owned_payload);
            return GfxResultInvalid;
        }
        payload = owned_payload;
    }
    uint8_t cf = decoded_cf(h.cf);
    // Decoded rows carry no padding: a width of 100 in Argb8888, which convert writes at 4 bytes a
    // pixel, gives a stride of 400.
    uint32_t stride = (uint32_t)h.w * (gfx_color_format_bpp((GfxColorFormat)cf) / 8);
    uint32_t size = stride * h.h;
    auto* out = static_cast<uint8_t*>(gfx_mem_alloc(size));
    if(out == nullptr) {
        gfx_log(GfxLogLevelWarn, "No memory for rgb file read");
        gfx_mem_free(owned_payload);
        return GfxResultInvalid;
    }
    convert(&h, payload, out);
    gfx_mem_free(owned_payload);
    decoded->header = {cf, 0, h.w, h.h, stride};
    decoded->data = out;
    decoded->data_size = size;
    return GfxResultOk;
}

// "C:/x" and "/x" name the same file of the default drive.
const char* cache_key(const char* path) {
    // Only the default drive letter is stripped; other drives keep their prefix, so their keys
    // never clash with the default drive's.
    return path[0] == GFX_FS_DEFAULT_LETTER && path[1] == ':' ? path + 2 : path;
}

// Descriptor sources match by pointer identity, not by content; file sources compare the
// normalised path against the entry's stored key.
bool entry_matches(const GfxImageCacheEntry* e, const GfxImageSrc* src) {
    if(e->type != src->type) return false;
    if(src->type == GfxImageSrcDsc) return e->dsc_key == src->dsc;
    return strcmp(e->path, cache_key(src->path)) == 0;
}

// Takes the entry's size off cache_used before freeing; the caller must already have unlinked the
// entry.
void entry_free(GfxImageCacheEntry* e) {
    gfx_ctx.cache_used -= e->decoded.data_size;
    gfx_mem_free(const_cast<uint8_t*>(e->decoded.data));
    gfx_mem_free(e->path);
    gfx_mem_free(e);
}

void evict_lru(void) {
    GfxImageCacheEntry** victim = nullptr;
    // Walks with a pointer to each link so the victim can be unlinked without a previous pointer.
    // The entry with the smallest last_used goes, and an empty cache is left as it is.
    for(GfxImageCacheEntry** pp = &gfx_ctx.cache; *pp != nullptr; pp = &(*pp)->next) {
        if(victim == nullptr || (*pp)->last_used < (*victim)->last_used) victim = pp;
    }
    if(victim == nullptr) return;
    GfxImageCacheEntry* e = *victim;
    *victim = e->next;
    entry_free(e);
}

}  // namespace

// Decoder named "BIN" for ".image" files and for descriptors in any of the file formats.
const GfxImageDecoder gfx_image_decoder_bin = {"BIN", bin_info, bin_open, nullptr};

void gfx_image_decoder_register(const GfxImageDecoder* d) {
    // Unregistering first moves an already registered decoder to the end, where lookups start, so
    // the latest registration wins. Once all 8 slots are used, a new decoder is left out without
    // notice.
    gfx_image_decoder_unregister(d);
    if(gfx_ctx.decoder_count < sizeof(gfx_ctx.decoders) / sizeof(gfx_ctx.decoders[0])) {
        gfx_ctx.decoders[gfx_ctx.decoder_count++] = d;
    }
}

void gfx_image_decoder_unregister(const GfxImageDecoder* d) {
    for(uint8_t i = 0; i < gfx_ctx.decoder_count; i++) {
        if(gfx_ctx.decoders[i] == d) {
            // Closes the gap so the array stays dense and keeps its order.
            memmove(&gfx_ctx.decoders[i], &gfx_ctx.decoders[i + 1], sizeof(d) * (gfx_ctx.decoder_count - i - 1));
            gfx_ctx.decoder_count--;
            return;
        }
    }
}

const GfxImageDecoder* gfx_image_decoder_find(const char* name) {
    for(uint8_t i = 0; i < gfx_ctx.decoder_count; i++) {
        if(strcmp(gfx_ctx.decoders[i]->name, name) == 0) return gfx_ctx.decoders[i];
    }
    return nullptr;
}

GfxResult gfx_image_decoder_get_info(const GfxImageSrc* src, GfxImageHeader* header) {
    if(src == nullptr || src->type == GfxImageSrcNone) return GfxResultInvalid;
    // Descriptors in a directly drawable format are checked here only for stride and data size,
    // with no cache-size limit, since they are never decoded. Any other source goes to the
    // decoders, newest first, and the first whose info callback accepts it wins.
    if(src->type == GfxImageSrcDsc && directly_drawable(src->dsc->header.cf)) {
        const GfxImageHeader& h = src->dsc->header;
        if(h.stride < min_stride(h.cf, h.w) || src->dsc->data_size < (uint64_t)h.stride * h.h) return GfxResultInvalid;
        *header = h;
        return GfxResultOk;
    }
    for(int i = gfx_ctx.decoder_count - 1; i >= 0; i--) {
        const GfxImageDecoder* d = gfx_ctx.decoders[i];
        if(d->info_cb(src, header, d->ctx) == GfxResultOk) return GfxResultOk;
    }
    return GfxResultInvalid;
}

void gfx_image_cache_set_size(uint32_t size) {
    // Shrinking evicts least recently used entries until the usage fits; growing only changes the
    // limit.
    gfx_ctx.cache_size = size;
    while(gfx_ctx.cache_used > size && gfx_ctx.cache != nullptr) evict_lru();
}
uint32_t gfx_image_cache_get_size(void) { return gfx_ctx.cache_size; }
uint32_t gfx_image_cache_get_used(void) { return gfx_ctx.cache_used; }

void gfx_image_cache_drop(const GfxImageSrc* src) {
    for(GfxImageCacheEntry** pp = &gfx_ctx.cache; *pp != nullptr;) {
        GfxImageCacheEntry* e = *pp;
        // A null src drops every entry; otherwise every entry matching src goes. Pointers returned
        // by gfx_image_cache_open for those entries no longer point at live data.
        if(src == nullptr || entry_matches(e, src)) {
            *pp = e->next;
            entry_free(e);
        } else {
            pp = &e->next;
        }
    }
}

void gfx_image_cache_drop_path(const char* path) {
    // Goes through the same key normalisation, so "C:/x" and "/x" drop the same entry.
    GfxImageSrc src = {GfxImageSrcFile, path, nullptr};
    gfx_image_cache_drop(&src);
}

void gfx_image_cache_clear_all(void) { gfx_image_cache_drop(nullptr); }

// Returns either the caller's own descriptor (for directly drawable formats) or a pointer into a
// cache entry, valid until that entry is evicted or dropped. A hit bumps the entry's tick so it is
// evicted last.
const GfxImageDsc* gfx_image_cache_open(const GfxImageSrc* src) {
    if(src == nullptr || src->type == GfxImageSrcNone) return nullptr;
    if(src->type == GfxImageSrcDsc && directly_drawable(src->dsc->header.cf)) {
        // Drawn straight from the caller's memory: the header must describe no
        // more than the data holds.
        GfxImageHeader header;
        if(src->dsc->data == nullptr || gfx_image_decoder_get_info(src, &header) != GfxResultOk) {
            gfx_log(GfxLogLevelWarn, "Image header rejected: %s", "descriptor");
            return nullptr;
        }
        return src->dsc;
    }
    for(GfxImageCacheEntry* e = gfx_ctx.cache; e != nullptr; e = e->next) {
        if(entry_matches(e, src)) {
            e->last_used = ++gfx_ctx.cache_tick;
            return &e->decoded;
        }
    }
    GfxImageDsc dec;
    bool ok = false;
    // Tries the decoders newest first; when one accepts the source in info but fails in open, the
    // next older one gets a try.
    for(int i = gfx_ctx.decoder_count - 1; i >= 0 && !ok; i--) {
        const GfxImageDecoder* d = gfx_ctx.decoders[i];
        GfxImageHeader h;
        if(d->info_cb(src, &h, d->ctx) != GfxResultOk) continue;
        ok = d->open_cb(src, &dec, d->ctx) == GfxResultOk;
    }
    if(!ok) return nullptr;
    // Eviction cannot make room for a picture bigger than the whole cache, so such a picture is
    // freed and refused. Otherwise, least recently used entries are evicted until it fits, before
    // the new entry is allocated.
    if(dec.data_size > gfx_ctx.cache_size) {
        gfx_log(GfxLogLevelWarn, "Image larger than the cache");
        gfx_mem_free(const_cast<uint8_t*>(dec.data));
        return nullptr;
    }
    while(gfx_ctx.cache_used + dec.data_size > gfx_ctx.cache_size && gfx_ctx.cache != nullptr) evict_lru();
    auto* e = static_cast<GfxImageCacheEntry*>(gfx_mem_zalloc(sizeof(GfxImageCacheEntry)));
    char* path = nullptr;
    if(src->type == GfxImageSrcFile) {
        const char* key = cache_key(src->path);
        size_t n = strlen(key) + 1;
        path = static_cast<char*>(gfx_mem_alloc(n));
        if(path != nullptr) memcpy(path, key, n);
    }
    // On any allocation failure the decoded buffer is freed too, so nothing leaks and the cache
    // gets no new entry.
    if(e == nullptr || (src->type == GfxImageSrcFile && path == nullptr)) {
        gfx_mem_free(e);
        gfx_mem_free(path);
        gfx_mem_free(const_cast<uint8_t*>(dec.data));
        return nullptr;
    }
    e->type = src->type;
    e->dsc_key = src->dsc;
    e->path = path;
    e->decoded = dec;
    e->last_used = ++gfx_ctx.cache_tick;
    // New entries go at the head; the list order plays no part in eviction, which looks only at
    // last_used.
    e->next = gfx_ctx.cache;
    gfx_ctx.cache = e;
    gfx_ctx.cache_used += dec.data_size;
    return &e->decoded;
}

// ---------------------------------------------------------------------------------------------------------
// Image class

namespace {

// Valid only for objects created with the image class or a class extending it, whose instance
// starts with a GfxImage.
GfxImage* as_image(const GfxObj* obj) { return reinterpret_cast<GfxImage*>(const_cast<GfxObj*>(obj)); }

void image_constructor(const GfxObjClass*, GfxObj* obj) {
    as_image(obj)->scale = 1;
    obj->flags &= ~(uint32_t)GfxObjFlagScrollable;
}

void image_destructor(const GfxObjClass*, GfxObj* obj) {
    GfxImage* img = as_image(obj);
    gfx_mem_free(img->path);
    img->path = nullptr;
}

void image_content_size(GfxObj* obj, GfxCoord* w, GfxCoord* h) {
    GfxImage* img = as_image(obj);
    bool has = img->src.type != GfxImageSrcNone;
    // Fills the width when *w comes in negative and the height otherwise. The value is the header
    // size times the scale, or 0 with no source: a 40-pixel-wide header at scale 2 gives 80.
    if(*w < 0) *w = has ? img->header.w * img->scale : 0;
    else *h = has ? img->header.h * img->scale : 0;
}

// Draws at the content origin, inside the left and top padding, and skips fully transparent images
// before decoding. Each draw goes through the cache, so after the first decode a file is only
// looked up.
void image_draw(GfxObj* obj, GfxDrawCtx* ctx) {
    GfxImage* img = as_image(obj);
    if(img->src.type == GfxImageSrcNone) return;
    GfxOpa opa = gfx_obj_get_style_image_opa(obj, GfxPartMain);
    if(opa == 0) return;
    const GfxImageDsc* dsc = gfx_image_cache_open(&img->src);
    if(dsc == nullptr) return;
    GfxCoord x = obj->coords.x1 + gfx_obj_get_style_pad_left(obj, GfxPartMain);
    GfxCoord y = obj->coords.y1 + gfx_obj_get_style_pad_top(obj, GfxPartMain);
    gfx_draw_image(ctx, x, y, dsc, opa, gfx_obj_get_style_image_recolor(obj, GfxPartMain),
                   gfx_obj_get_style_image_recolor_opa(obj, GfxPartMain), img->scale);
}

}  // namespace

// The instance size is sizeof(GfxImage), so as_image stays inside the allocated object.
const GfxObjClass gfx_image_class = {
    &gfx_obj_class, "image", image_constructor, image_destructor, nullptr, image_draw, image_content_size, nullptr,
    GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, sizeof(GfxImage),
};

GfxObj* gfx_image_create(GfxObj* parent) { return gfx_obj_class_create_obj(&gfx_image_class, parent); }

// Frees the path copy before resetting src, which may point at it. Layout is marked dirty because
// the content size drops to 0.
void gfx_image_clear_src(GfxObj* obj) {
    GfxImage* img = as_image(obj);
    gfx_mem_free(img->path);
    img->path = nullptr;
    img->src = {GfxImageSrcNone, nullptr, nullptr};
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}

// Clears first, so a rejected source leaves the image empty rather than keeping the old one. File
// paths are copied, but a descriptor is kept by pointer, so it must outlive its use by the image.
// The layout was already marked dirty by the clearing call.
static bool set_src(GfxObj* obj, const GfxImageSrc* src) {
    GfxImage* img = as_image(obj);
    gfx_image_clear_src(obj);
    GfxImageHeader h;
    if(gfx_image_decoder_get_info(src, &h) != GfxResultOk) return false;
    if(src->type == GfxImageSrcFile) {
        size_t n = strlen(src->path) + 1;
        img->path = static_cast<char*>(gfx_mem_alloc(n));
        if(img->path == nullptr) return false;
        memcpy(img->path, src->path, n);
        img->src = {GfxImageSrcFile, img->path, nullptr};
    } else {
        img->src = *src;
    }
    img->header = h;
    gfx_obj_invalidate(obj);
    return true;
}

bool gfx_image_set_src_file(GfxObj* obj, const char* path) {
    // A null path clears the image and reports failure, like a rejected source.
    if(path == nullptr) {
        gfx_image_clear_src(obj);
        return false;
    }
    GfxImageSrc src = {GfxImageSrcFile, path, nullptr};
    return set_src(obj, &src);
}

bool gfx_image_set_src_dsc(GfxObj* obj, const GfxImageDsc* dsc) {
    if(dsc == nullptr) {
        gfx_image_clear_src(obj);
        return false;
    }
    GfxImageSrc src = {GfxImageSrcDsc, nullptr, dsc};
    return set_src(obj, &src);
}

const GfxImageSrc* gfx_image_get_src(const GfxObj* obj) { return &as_image(obj)->src; }

void gfx_image_set_scale(GfxObj* obj, uint8_t factor) {
    // Only 2 is kept; every other factor, 0 included, becomes 1.
    as_image(obj)->scale = factor == 2 ? 2 : 1;
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_dirty(obj);
}
