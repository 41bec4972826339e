// PNG encoding through libpng, and the panels' pixel formats.
#include "viewer_png.h"
#include "panels.h"

#include <png.h>

namespace viewer {

// The frame stores blue, green, red for each LED, and swapping bytes 0 and 2 gives RGB, so a pixel
// stored as 10, 20, 30 becomes 30, 20, 10.
std::vector<uint8_t> front_to_rgb(const uint8_t* frame) {
    std::vector<uint8_t> rgb(FRONT_PANEL_BUFFER_SIZE);
    for(size_t i = 0; i < FRONT_PANEL_WIDTH * FRONT_PANEL_HEIGHT; i++) {
        rgb[i * 3 + 0] = frame[i * 3 + 2];
        rgb[i * 3 + 1] = frame[i * 3 + 1];
        rgb[i * 3 + 2] = frame[i * 3 + 0];
    }
    return rgb;
}

// Each byte holds two pixels, left in the low nibble, and multiplying a nibble by 17 spreads 0–15
// over 0–255, so the byte 0x3F gives 255 then 51.
std::vector<uint8_t> back_to_grey(const uint8_t* panel) {
    std::vector<uint8_t> grey(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    for(size_t i = 0; i < BACK_PANEL_BUFFER_SIZE; i++) {
        grey[i * 2] = (uint8_t)((panel[i] & 0x0F) * 17);
        grey[i * 2 + 1] = (uint8_t)((panel[i] >> 4) * 17);
    }
    return grey;
}

namespace {
// The io pointer given to png_set_write_fn is the output string, and bytes are appended to it as
// libpng produces them.
void write_to_string(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {
}
} // namespace

std::string encode_png(const std::vector<uint8_t>& pixels, int width, int height, int channels, int scale) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by a longjmp back here; the partly written output is dropped and an
    // empty string is returned.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::string();
    }
    png_set_write_fn(png, &out, write_to_string, flush_nothing);
    png_set_IHDR(png, info, (png_uint_32)(width * scale), (png_uint_32)(height * scale), 8,
        channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Each source pixel is repeated scale times across one row, and that row is written scale
    // times, so every pixel becomes a scale × scale block.
    std::vector<uint8_t> row((size_t)width * scale * channels);
    for(int y = 0; y < height; y++) {
        for(int x = 0; x < width; x++) {
            for(int s = 0; s < scale; s++) {
                for(int c = 0; c < channels; c++) {
                    row[((size_t)x * scale + s) * channels + c] = pixels[((size_t)y * width + x) * channels + c];
                }
            }
        }
        for(int s = 0; s < scale; s++) png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace viewer
