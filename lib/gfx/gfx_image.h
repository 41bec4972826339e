// Images of the graphics toolkit: descriptors, sources, the decoder registry, the image cache and image objects.
#pragma once

#include "gfx_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GFX_IMAGE_FLAG_COMPRESSED 0x0008u

typedef struct {
    uint8_t cf;        // GfxColorFormat
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint32_t stride;   // bytes a row
} GfxImageHeader;

// A picture in memory, laid out as in a ".image" file after its header (palette first for indexed formats).
typedef struct {
    GfxImageHeader header;
    uint32_t data_size;
    const uint8_t* data;
} GfxImageDsc;

typedef enum {
    GfxImageSrcNone = 0,
    GfxImageSrcFile = 1,
    GfxImageSrcDsc = 2,
} GfxImageSrcType;

typedef struct {
    GfxImageSrcType type;
    const char* path;        // file source
    const GfxImageDsc* dsc;  // in-memory source
} GfxImageSrc;

// A decoder: info reads the header only; open fills a decoded picture whose data the cache owns
// (allocated with gfx_mem_alloc), in one of RGB888, ARGB8888, ARGB8888 premultiplied, L8 or A8.
typedef struct {
    const char* name;
    GfxResult (*info_cb)(const GfxImageSrc* src, GfxImageHeader* header, void* ctx);
    GfxResult (*open_cb)(const GfxImageSrc* src, GfxImageDsc* decoded, void* ctx);
    void* ctx;
} GfxImageDecoder;

// Decoders are asked newest first. The record must stay valid while registered.
void gfx_image_decoder_register(const GfxImageDecoder* decoder);
void gfx_image_decoder_unregister(const GfxImageDecoder* decoder);
const GfxImageDecoder* gfx_image_decoder_find(const char* name);
GfxResult gfx_image_decoder_get_info(const GfxImageSrc* src, GfxImageHeader* header);

// The ".image" decoder ("BIN") and the PNG decoder ("PNG"); gfx_init registers both.
extern const GfxImageDecoder gfx_image_decoder_bin;
extern const GfxImageDecoder gfx_image_decoder_png;

// The cache of decoded pictures (1 MiB by default). A picture larger than the cache is not loaded.
#define GFX_IMAGE_CACHE_SIZE_DEFAULT (1024u * 1024u)
void gfx_image_cache_set_size(uint32_t size);
uint32_t gfx_image_cache_get_size(void);
uint32_t gfx_image_cache_get_used(void);
// Drops the entries of a source (NULL: all); a file source is matched by its path.
void gfx_image_cache_drop(const GfxImageSrc* src);
void gfx_image_cache_drop_path(const char* path);
// Decodes through the cache; the picture stays valid until the next cache change. NULL on failure.
const GfxImageDsc* gfx_image_cache_open(const GfxImageSrc* src);

// Image objects (content-sized; the picture is drawn at the top-left of the content area).
extern const GfxObjClass gfx_image_class;
GfxObj* gfx_image_create(GfxObj* parent);
// False (and nothing shown) when no decoder accepts the source.
bool gfx_image_set_src_file(GfxObj* image, const char* path);
bool gfx_image_set_src_dsc(GfxObj* image, const GfxImageDsc* dsc);
void gfx_image_clear_src(GfxObj* image);
const GfxImageSrc* gfx_image_get_src(const GfxObj* image);
// Whole-pixel enlargement without smoothing (1 or 2).
void gfx_image_set_scale(GfxObj* image, uint8_t factor);

#ifdef __cplusplus
}
#endif
