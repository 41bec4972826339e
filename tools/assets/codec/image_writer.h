// Writes ".image" files (12-byte header, palette for indexed formats, rows) in every colour format the
// displays use.
#pragma once

#include "picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace assets {

// Colour format codes of the ".image" header.
enum ImageFormat : uint8_t {
    ImageL8 = 0x06,
    ImageI1 = 0x07,
    ImageI2 = 0x08,
    ImageI4 = 0x09,
    ImageI8 = 0x0A,
    ImageA1 = 0x0B,
    ImageA2 = 0x0C,
    ImageA4 = 0x0D,
    ImageA8 = 0x0E,
    ImageRgb888 = 0x0F,
    ImageArgb8888 = 0x10,
    ImageXrgb8888 = 0x11,
    ImageRgb565 = 0x12,
    ImageArgb8565 = 0x13,
    ImageRgb565A8 = 0x14,
    ImageAl88 = 0x15,
};

constexpr uint8_t kImageMagic = 0x19;
constexpr size_t kImageHeaderSize = 12;

// "L8", "I2", "ARGB8888", ... (upper or lower case); false for an unknown name.
bool image_format_from_name(const std::string& name, ImageFormat* format);
const char* image_format_name(ImageFormat format);
uint32_t image_format_bpp(ImageFormat format);

/*
 * Converts a picture. Colours without alpha are laid over black. Indexed formats take the picture's
 * distinct colours as the palette (an error when there are more than the format holds). Alpha-only
 * formats take the picture's alpha, or, for a fully opaque picture, its luminance (white is opaque), so
 * that a plain black-and-white drawing becomes a mask.
 */
bool write_image(const Picture& picture, ImageFormat format, std::vector<uint8_t>* out, std::string* error);

} // namespace assets
