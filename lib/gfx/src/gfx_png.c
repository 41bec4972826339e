/* PNG decoder of the toolkit over libpng, reading through the toolkit's files and memory. */
#include "gfx.h"

#include <png.h>
#include <setjmp.h>
#include <string.h>

/* Ancillary chunks the decoder never needs: text, colour profile and metadata. tRNS stays: it carries
 * transparency. */
static const png_byte kSkippedChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
                                         "sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
/* These are the per-chunk allocation ceiling and the number of ancillary chunks libpng may cache.
   Both keep memory use bounded whatever the input file holds. */
static const png_alloc_size_t kChunkMallocMax = 64 * 1024;
static const png_uint_32 kChunkCacheMax = 32;

/* Passed to libpng as the I/O pointer so that the read callback can reach the open file. */
typedef struct {
    GfxFile* file;
    int failed;
} PngReader;

static png_voidp png_mem_alloc(png_structp png, png_alloc_size_t size) {
    (void)png;
    return gfx_mem_alloc(size);
}

static void png_mem_free(png_structp png, png_voidp ptr) {
    (void)png;
    gfx_mem_free(ptr);
}

/* libpng asks for exact byte counts. A failed or short read raises a libpng error, which ends in
   png_error_cb and a longjmp back into png_run. */
static void png_read_cb(png_structp png, png_bytep data, png_size_t len) {
    PngReader* r = (PngReader*)png_get_io_ptr(png);
    uint32_t got = 0;
    if(!gfx_fs_read(r->file, data, (uint32_t)len, &got) || got != len) {
        r->failed = 1;
        png_error(png, "short read");
    }
}

/* This handler must not return: libpng requires the error handler to leave via longjmp, here to
   the setjmp in png_run. */
static void png_error_cb(png_structp png, png_const_charp msg) {
    gfx_log(GfxLogLevelWarn, "PNG error: %s", msg);
    png_longjmp(png, 1);
}

static void png_warn_cb(png_structp png, png_const_charp msg) {
    (void)png;
    (void)msg;
}

/* Only the last extension counts, and it must be exactly ".png" or ".PNG". For example, "a.b.png"
   passes, while "x.Png" and "png" do not. */
static int is_png_path(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot != NULL && (strcmp(dot, ".png") == 0 || strcmp(dot, ".PNG") == 0);
}

/* Reads the signature and header; with out != NULL also decodes into BGRA rows. */
static GfxResult png_run(const char* path, GfxImageHeader* header, GfxImageDsc* out) {
    GfxFile* file = gfx_fs_open(path, GfxFsModeRead);
    if(file == NULL) return GfxResultInvalid;
    uint8_t sig[8];
    uint32_t got = 0;
    /* The signature is checked before libpng is set up, so a non-PNG file costs no allocation.
       png_set_sig_bytes later tells libpng these 8 bytes were already consumed. */
    if(!gfx_fs_read(file, sig, 8, &got) || got != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        gfx_fs_close(file);
        return GfxResultInvalid;
    }
    PngReader reader = {file, 0};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, NULL, png_error_cb, png_warn_cb, NULL,
                                               png_mem_alloc, png_mem_free);
    png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
    /* These are volatile so that values assigned after setjmp are still correct when the error
       path frees them after a longjmp. */
    uint8_t* volatile pixels = NULL;
    png_bytep* volatile rows = NULL;
    if(png == NULL || info == NULL) {
        png_destroy_read_struct(&png, &info, NULL);
        gfx_fs_close(file);
        return GfxResultInvalid;
    }
    /* Every later libpng error, and each explicit png_longjmp, lands here with all resources
       released and GfxResultInvalid returned. */
    if(setjmp(png_jmpbuf(png))) {
        gfx_mem_free(pixels);
        gfx_mem_free((void*)rows);
        png_destroy_read_struct(&png, &info, NULL);
        gfx_fs_close(file);
        return GfxResultInvalid;
    }
    png_set_read_fn(png, &reader, png_read_cb);
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, 4096, 4096);
    /* A few kilobytes of text or colour profile can inflate to megabytes. Nothing of them is shown, so the
     * ancillary chunks other than transparency are skipped unread, and no chunk may take more than a bounded
     * buffer. */
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, NULL, 0);
    /* Each name in the table is four letters plus a NUL, so dividing the table's size by 5 gives
       the number of names. */
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, (int)(sizeof(kSkippedChunks) / 5));
    png_set_chunk_malloc_max(png, kChunkMallocMax);
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    uint64_t size = (uint64_t)w * h * 4;
    /* On top of libpng's 4096 by 4096 limit, the decoded buffer at 4 bytes per pixel must fit the
       image cache. For example, 1000 by 500 pixels needs 2,000,000 bytes. */
    if(w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF || size > gfx_image_cache_get_size()) {
        gfx_log(GfxLogLevelWarn, "PNG too large: %s", path);
        png_longjmp(png, 1);
    }
    header->cf = GfxColorFormatArgb8888;
    header->flags = 0;
    header->w = (uint16_t)w;
    header->h = (uint16_t)h;
    header->stride = w * 4;
    /* With out == NULL only the header is read, which is what png_dec_info needs. */
    if(out != NULL) {
        /* These transforms turn palette, grey, low-depth and 16-bit input into 8-bit BGRA, add an
           opaque filler where there is no alpha, and handle interlacing. The result is rows of w *
           4 bytes, which the check below enforces. */
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_bgr(png);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if(png_get_rowbytes(png, info) != (png_size_t)w * 4) png_longjmp(png, 1);
        pixels = (uint8_t*)gfx_mem_alloc((size_t)size);
        rows = (png_bytep*)gfx_mem_alloc(sizeof(png_bytep) * h);
        if(pixels == NULL || rows == NULL) png_longjmp(png, 1);
        for(png_uint_32 y = 0; y < h; y++) rows[y] = pixels + (size_t)y * w * 4;
        png_read_image(png, rows);
        gfx_mem_free((void*)rows);
        rows = NULL;
        out->header = *header;
        /* Ownership of the pixel buffer passes to the caller through out; only the row table is
           freed here. */
        out->data = pixels;
        out->data_size = (uint32_t)size;
    }
    png_destroy_read_struct(&png, &info, NULL);
    gfx_fs_close(file);
    return GfxResultOk;
}

static GfxResult png_dec_info(const GfxImageSrc* src, GfxImageHeader* header, void* ctx) {
    (void)ctx;
    if(src->type != GfxImageSrcFile || !is_png_path(src->path)) return GfxResultInvalid;
    return png_run(src->path, header, NULL);
}

static GfxResult png_dec_open(const GfxImageSrc* src, GfxImageDsc* decoded, void* ctx) {
    (void)ctx;
    GfxImageHeader header;
    if(src->type != GfxImageSrcFile || !is_png_path(src->path)) return GfxResultInvalid;
    return png_run(src->path, &header, decoded);
}

const GfxImageDecoder gfx_image_decoder_png = {"PNG", png_dec_info, png_dec_open, NULL};
