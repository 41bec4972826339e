// PNG and frame conversions of the viewer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viewer {

// Front frame (blue, green, red per pixel) to RGB.
std::vector<uint8_t> front_to_rgb(const uint8_t* frame);
// Back panel bytes (two 4-bit pixels a byte, left in the low nibble) to 8-bit grey.
std::vector<uint8_t> back_to_grey(const uint8_t* panel);
// Encodes an image (1 or 3 channels) scaled by an integer factor as PNG.
std::string encode_png(const std::vector<uint8_t>& pixels, int width, int height, int channels, int scale);

} // namespace viewer
