// Writes ".image" files.
#include "image_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace assets {

namespace {

// Name and bits per pixel of one format; the one table serves all three lookups below.
struct FormatName {
    ImageFormat format;
    const char* name;
    uint32_t bpp;
};

constexpr std::array<FormatName, 16> kFormats = {{
    {ImageL8, "L8", 8},
    {ImageI1, "I1", 1},
    {ImageI2, "I2", 2},
    {ImageI4, "I4", 4},
    {ImageI8, "I8", 8},
    {ImageA1, "A1", 1},
    {ImageA2, "A2", 2},
    {ImageA4, "A4", 4},
    {ImageA8, "A8", 8},
    {ImageRgb888, "RGB888", 24},
    {ImageArgb8888, "ARGB8888", 32},
    {ImageXrgb8888, "XRGB8888", 32},
    {ImageRgb565, "RGB565", 16},
    {ImageArgb8565, "ARGB8565", 24},
    {ImageRgb565A8, "RGB565A8", 16},
    {ImageAl88, "AL88", 16},
}};

// Rounds each channel to 5, 6 and 5 bits, red highest: 255 gives (7905 + 127) / 255 = 31 for red.
uint16_t to565(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint16_t>(((r * 31 + 127) / 255) << 11 | ((g * 63 + 127) / 255) << 5 | ((b * 31 + 127) / 255));
}

// Packs value most significant bits first into a zeroed row: with 2 bpp, pixel 1 starts at bit 2
// and is shifted left by 8 - 2 - 2 = 4. Depths of 1, 2, 4 and 8 keep each pixel within one byte.
void put_bits(uint8_t* row, uint32_t x, uint32_t bpp, uint32_t value) {
    const uint32_t bit = x * bpp;
    row[bit / 8] |= static_cast<uint8_t>(value << (8 - bpp - bit % 8));
}

} // namespace

// The name is upper-cased before comparison with the table; an empty name matches nothing.
bool image_format_from_name(const std::string& name, ImageFormat* format) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for(const FormatName& f : kFormats) {
        if(upper == f.name) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

const char* image_format_name(ImageFormat format) {
    for(const FormatName& f : kFormats) {
        if(f.format == format) return f.name;
    }
    // Unknown codes give "?" here and bpp 0 below, which write_image refuses.
    return "?";
}

uint32_t image_format_bpp(ImageFormat format) {
    for(const FormatName& f : kFormats) {
        if(f.format == format) return f.bpp;
    }
    return 0;
}

bool write_image(const Picture& picture, ImageFormat format, std::vector<uint8_t>* out, std::string* error) {
    const uint32_t w = picture.width;
    const uint32_t h = picture.height;
    const uint32_t bpp = image_format_bpp(format);
    if(bpp == 0) {
        *error = "unknown colour format";
        return false;
    }
    if(w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) {
        *error = "pictures must be 1..65535 pixels wide and high";
        return false;
    }
    // Bytes a row, rounded up: 7 pixels at 2 bpp are 14 bits, so 2 bytes.
    const uint32_t stride = (w * bpp + 7) / 8;
    if(stride > 0xFFFF) {
        *error = "rows longer than 65535 bytes";
        return false;
    }

    std::vector<uint8_t> palette;
    std::map<uint32_t, uint32_t> index_of; // RGBA -> palette index
    const bool indexed = format >= ImageI1 && format <= ImageI8;
    if(indexed) {
        const uint32_t entries = 1u << bpp;
        for(uint32_t y = 0; y < h; y++) {
            for(uint32_t x = 0; x < w; x++) {
                const uint8_t* p = picture.px(x, y);
                // Red, green, blue and alpha packed high to low, so colours differing only in
                // alpha take separate entries.
                const uint32_t key = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
                if(index_of.count(key) == 0) {
                    if(index_of.size() == entries) {
                        *error = std::string("more colours than ") + image_format_name(format) + " holds (" +
                                 std::to_string(entries) + ")";
                        return false;
                    }
                    // Indices follow first appearance in row order, so the first pixel's colour is
                    // entry 0.
                    const uint32_t index = static_cast<uint32_t>(index_of.size());
                    index_of[key] = index;
                }
            }
        }
        // The palette always has 2^bpp entries with unused ones zero, e.g. 16 bytes for I2 even
        // with two colours.
        palette.assign(entries * 4, 0);
        for(const auto& [key, index] : index_of) {
            palette[index * 4] = static_cast<uint8_t>(key >> 8);       // blue
            palette[index * 4 + 1] = static_cast<uint8_t>(key >> 16);  // green
            palette[index * 4 + 2] = static_cast<uint8_t>(key >> 24);  // red
            palette[index * 4 + 3] = static_cast<uint8_t>(key);        // alpha
        }
    }
    bool opaque = true;
    // Only the alpha formats read opaque.
    for(uint32_t i = 0; i < w * h; i++) opaque = opaque && picture.rgba[i * 4 + 3] == 255;

    std::vector<uint8_t> rows(size_t{stride} * h, 0);
    std::vector<uint8_t> alpha_plane;
    // Rgb565A8 rows take 2 bytes a pixel, so stride / 2 is the width and the plane holds one alpha
    // byte a pixel, written after all rows.
    if(format == ImageRgb565A8) alpha_plane.assign(size_t{stride / 2} * h, 0);
    for(uint32_t y = 0; y < h; y++) {
        uint8_t* row = rows.data() + size_t{y} * stride;
        for(uint32_t x = 0; x < w; x++) {
            const uint8_t* p = picture.px(x, y);
            uint8_t r, g, b;
            over_black(p, &r, &g, &b);
            const uint8_t a = p[3];
            // L8, RGB888, XRGB8888 and RGB565 use the colour laid over black; the ARGB, RGB565A8
            // and AL88 cases read p directly and keep alpha separately.
            switch(format) {
            case ImageL8: row[x] = luminance(r, g, b); break;
            case ImageI1:
            case ImageI2:
            case ImageI4:
            case ImageI8: put_bits(row, x, bpp, index_of[p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]]); break;
            case ImageA1:
            case ImageA2:
            case ImageA4:
            case ImageA8: {
                const uint32_t level = opaque ? luminance(p[0], p[1], p[2]) : a;
                const uint32_t max = (1u << bpp) - 1;
                // Rescaled with rounding: alpha 128 in A2 gives (128 * 3 + 127) / 255 = 2 of a
                // maximum 3.
                put_bits(row, x, bpp, (level * max + 127) / 255);
                break;
            }
            // Bytes in blue, green, red order, then alpha or 0xFF below, as in the palette.
            case ImageRgb888:
                row[x * 3] = b;
                row[x * 3 + 1] = g;
                row[x * 3 + 2] = r;
                break;
            case ImageArgb8888:
                row[x * 4] = p[2];
                row[x * 4 + 1] = p[1];
                row[x * 4 + 2] = p[0];
                row[x * 4 + 3] = a;
                break;
            case ImageXrgb8888:
                row[x * 4] = b;
                row[x * 4 + 1] = g;
                row[x * 4 + 2] = r;
                row[x * 4 + 3] = 0xFF;
                break;
            case ImageRgb565: {
                const uint16_t v = to565(r, g, b);
                // Little-endian, low byte first.
                row[x * 2] = static_cast<uint8_t>(v);
                row[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
                break;
            }
            case ImageArgb8565: {
                const uint16_t v = to565(p[0], p[1], p[2]);
                row[x * 3] = static_cast<uint8_t>(v);
                row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
                row[x * 3 + 2] = a;
                break;
            }
            case ImageRgb565A8: {
                const uint16_t v = to565(p[0], p[1], p[2]);
                row[x * 2] = static_cast<uint8_t>(v);
                row[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
                alpha_plane[size_t{y} * (stride / 2) + x] = a;
                break;
            }
            case ImageAl88:
                row[x * 2] = luminance(p[0], p[1], p[2]);
                row[x * 2 + 1] = a;
                break;
            }
        }
    }

    // Header: magic, format, two zero bytes, then width, height and stride as little-endian 16-bit
    // values; bytes 10 and 11 stay zero.
    std::vector<uint8_t> file(kImageHeaderSize, 0);
    file[0] = kImageMagic;
    file[1] = format;
    file[4] = static_cast<uint8_t>(w);
    file[5] = static_cast<uint8_t>(w >> 8);
    file[6] = static_cast<uint8_t>(h);
    file[7] = static_cast<uint8_t>(h >> 8);
    file[8] = static_cast<uint8_t>(stride);
    file[9] = static_cast<uint8_t>(stride >> 8);
    // The palette is empty for non-indexed formats and the alpha plane for all but RGB565A8.
    file.insert(file.end(), palette.begin(), palette.end());
    file.insert(file.end(), rows.begin(), rows.end());
    file.insert(file.end(), alpha_plane.begin(), alpha_plane.end());
    *out = std::move(file);
    return true;
}

} // namespace assets
