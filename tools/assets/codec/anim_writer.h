// Writes ".anim" files: frames packed as RGB888 or Gray4, raw or run-length coded, with named sections.
#pragma once

#include "picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace assets {

enum class AnimColor { Rgb888 = 0, Gray4 = 1 };
enum class AnimEncoding { Auto, Raw, Rle }; // Auto: run-length coded where that is shorter

struct AnimFrameDesc {
    Picture picture;
    uint8_t duration = 1; // display frames
};

// A section covers display frames start..end (inclusive).
struct AnimSectionDesc {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

struct AnimDesc {
    uint8_t fps = 10;
    AnimColor color = AnimColor::Rgb888;
    AnimEncoding encoding = AnimEncoding::Auto;
    bool merge_repeats = true; // equal consecutive frames become one stored frame with a longer duration
    std::vector<AnimFrameDesc> frames;
    // "default" (the whole sequence) is always written first; these follow in this order.
    std::vector<AnimSectionDesc> sections;
};

// The packed picture of a frame (blue, green, red a pixel, or Gray4 nibbles, left pixel high).
std::vector<uint8_t> pack_frame(const Picture& picture, AnimColor color);

bool write_anim(const AnimDesc& desc, std::vector<uint8_t>* out, std::string* error);

// Section names the players use.
std::string item_section_name(size_t item);
std::string transition_section_name(size_t from, size_t to);

} // namespace assets
