// Pictures of the asset tools: 8-bit RGBA in memory, read from and written to PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace assets {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // row after row, 4 bytes a pixel: red, green, blue, alpha

    Picture() = default;
    Picture(uint32_t w, uint32_t h) : width(w), height(h), rgba(size_t{w} * h * 4, 0) {
    }
    const uint8_t* px(uint32_t x, uint32_t y) const {
        return &rgba[(size_t{y} * width + x) * 4];
    }
    uint8_t* px(uint32_t x, uint32_t y) {
        return &rgba[(size_t{y} * width + x) * 4];
    }
    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
        uint8_t* p = px(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }
};

bool read_png(const std::string& path, Picture* picture, std::string* error);
bool write_png(const std::string& path, const Picture& picture, std::string* error);

// The colour of a pixel laid over black, as the displays show it.
inline void over_black(const uint8_t* p, uint8_t* r, uint8_t* g, uint8_t* b) {
    *r = static_cast<uint8_t>((p[0] * p[3] + 127) / 255);
    *g = static_cast<uint8_t>((p[1] * p[3] + 127) / 255);
    *b = static_cast<uint8_t>((p[2] * p[3] + 127) / 255);
}

// Luminance 0..255 (Rec. 601 weights).
inline uint8_t luminance(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

} // namespace assets
