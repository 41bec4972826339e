// Writes ".anim" files.
#include "anim_writer.h"

#include "anim_file_format.h"
#include "rle_encode.h"

#include <cstring>

namespace assets {

namespace {

// Stores the low 16 bits of v little-endian at a position that already exists; higher bits are
// dropped.
void put_u16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian stores into the zeroed header; append_u32 below grows the file instead.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for(int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One stored frame: the packed picture, its merged duration, the first display frame showing it,
// encoding 0 raw or 1 run-length, the bytes written and its record's file offset.
struct Stored {
    std::vector<uint8_t> packed;
    uint32_t duration = 0;
    uint32_t disp_start = 0;
    uint8_t encoding = 0;
    std::vector<uint8_t> data;
    uint32_t offset = 0;
};

} // namespace

std::string item_section_name(size_t item) {
    return "item-" + std::to_string(item);
}

std::string transition_section_name(size_t from, size_t to) {
    return "transition-" + std::to_string(from) + "-to-" + std::to_string(to);
}

// Pixels are laid over black first. Gray4 rounds luminance to 0..15, e.g. 128 gives (1920 + 127) /
// 255 = 8, two pixels a byte with the even one high.
std::vector<uint8_t> pack_frame(const Picture& picture, AnimColor color) {
    const size_t pixels = size_t{picture.width} * picture.height;
    std::vector<uint8_t> out;
    if(color == AnimColor::Rgb888) {
        out.resize(pixels * 3);
        for(size_t i = 0; i < pixels; i++) {
            uint8_t r, g, b;
            over_black(&picture.rgba[i * 4], &r, &g, &b);
            out[i * 3] = b;
            out[i * 3 + 1] = g;
            out[i * 3 + 2] = r;
        }
    } else {
        // Zero-filled for the OR below; the size rounds up, so 5 pixels take 3 bytes.
        out.assign((pixels + 1) / 2, 0);
        for(size_t i = 0; i < pixels; i++) {
            uint8_t r, g, b;
            over_black(&picture.rgba[i * 4], &r, &g, &b);
            const uint8_t level = static_cast<uint8_t>((luminance(r, g, b) * 15u + 127u) / 255u);
            out[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(level << 4) : level;
        }
    }
    return out;
}

bool write_anim(const AnimDesc& desc, std::vector<uint8_t>* out, std::string* error) {
    if(desc.frames.empty()) {
        *error = "an animation needs at least one frame";
        return false;
    }
    const uint32_t width = desc.frames[0].picture.width;
    const uint32_t height = desc.frames[0].picture.height;
    // Width and height each go into one header byte.
    if(width < 1 || width > 255 || height < 1 || height > 255) {
        *error = "frames must be 1..255 pixels wide and high";
        return false;
    }
    const uint8_t color = static_cast<uint8_t>(desc.color);
    const uint32_t packed_size = anim_file_packed_size(width, height, color);
    // Unit passed to rle_compress: one pixel's three bytes for RGB888, one byte (two pixels) for
    // Gray4.
    const size_t block = desc.color == AnimColor::Rgb888 ? 3 : 1;

    // Stored frames, merging equal neighbours.
    std::vector<Stored> stored;
    uint32_t display_frames = 0;
    for(size_t i = 0; i < desc.frames.size(); i++) {
        const AnimFrameDesc& frame = desc.frames[i];
        if(frame.picture.width != width || frame.picture.height != height) {
            *error = "frame " + std::to_string(i) + " differs in size from the first";
            return false;
        }
        if(frame.duration == 0) {
            *error = "frame " + std::to_string(i) + " has duration 0";
            return false;
        }
        std::vector<uint8_t> packed = pack_frame(frame.picture, desc.color);
        // Merging stops where the sum would overflow the record's one-byte duration: durations 200
        // and 100 stay apart.
        if(desc.merge_repeats && !stored.empty() && stored.back().packed == packed &&
           stored.back().duration + frame.duration <= 255) {
            stored.back().duration += frame.duration;
        } else {
            Stored s;
            s.packed = std::move(packed);
            s.duration = frame.duration;
            // Counted over every input frame, so durations 1, 1, 2 with the last two pictures
            // equal give stored frames starting at display frames 0 and 1.
            s.disp_start = display_frames;
            stored.push_back(std::move(s));
        }
        display_frames += frame.duration;
    }

    // Encoding.
    uint32_t max_encoded = 0;
    for(Stored& s : stored) {
        std::vector<uint8_t> coded;
        bool rle = false;
        if(desc.encoding != AnimEncoding::Raw) {
            // Auto keeps a coding only when it is shorter than the raw picture.
            coded.resize(desc.encoding == AnimEncoding::Rle ? packed_size * 2 + 16 : packed_size);
            size_t n = 0;
            rle = rle_compress(s.packed.data(), s.packed.size(), coded.data(), coded.size(), block, &n);
            coded.resize(n);
            if(desc.encoding == AnimEncoding::Rle && !rle) {
                *error = "run-length coding failed";
                return false;
            }
        }
        if(rle) {
            s.encoding = 1;
            s.data = std::move(coded);
            // Only run-length frames count toward the header's maximum encoded length; an all-raw
            // file writes 0.
            if(s.data.size() > max_encoded) max_encoded = static_cast<uint32_t>(s.data.size());
        } else {
            s.encoding = 0;
            s.data = s.packed;
        }
        // The frame record holds the length in two bytes.
        if(s.data.size() > 0xFFFF) {
            *error = "a frame's data exceeds 65535 bytes; use smaller frames or run-length coding";
            return false;
        }
    }
    if(max_encoded > 0xFFFF) {
        *error = "a coded frame exceeds 65535 bytes";
        return false;
    }

    // Sections: "default" first.
    std::vector<AnimSectionDesc> sections;
    // display_frames is at least 1 here, as there is a frame and no duration is 0.
    sections.push_back({ANIM_FILE_DEFAULT_SECTION, 0, display_frames - 1});
    for(const AnimSectionDesc& s : desc.sections) {
        // Names are written NUL-terminated, so an embedded NUL would cut them short.
        if(s.name.empty() || s.name.find('\0') != std::string::npos) {
            *error = "a section needs a name";
            return false;
        }
        if(s.start > s.end || s.end >= display_frames) {
            *error = "section \"" + s.name + "\" lies outside the " + std::to_string(display_frames) + " display frames";
            return false;
        }
        sections.push_back(s);
    }
    uint32_t sections_length = 0;
    for(const AnimSectionDesc& s : sections) {
        // A section record is start, end and frame offset at 4 bytes each, one byte of remaining
        // duration, then the name and NUL; ANIM_FILE_SECTION_FIXED_SIZE must match that fixed part
        // or the frame offsets below miss their records.
        sections_length += ANIM_FILE_SECTION_FIXED_SIZE + static_cast<uint32_t>(s.name.size()) + 1;
    }

    uint32_t offset = ANIM_FILE_HEADER_SIZE + sections_length;
    for(Stored& s : stored) {
        s.offset = offset;
        // A frame record is encoding, duration and two length bytes, then the data;
        // ANIM_FILE_FRAME_HEADER_SIZE must match those four bytes.
        offset += ANIM_FILE_FRAME_HEADER_SIZE + static_cast<uint32_t>(s.data.size());
    }
    const uint32_t frames_length = offset - ANIM_FILE_HEADER_SIZE - sections_length;

    std::vector<uint8_t> file(ANIM_FILE_HEADER_SIZE, 0);
    std::memcpy(file.data(), ANIM_FILE_SIGNATURE, ANIM_FILE_SIGNATURE_SIZE);
    file[ANIM_FILE_OFS_FLAGS] = 0;
    file[ANIM_FILE_OFS_WIDTH] = static_cast<uint8_t>(width);
    file[ANIM_FILE_OFS_HEIGHT] = static_cast<uint8_t>(height);
    file[ANIM_FILE_OFS_COLOR_FORMAT] = color;
    file[ANIM_FILE_OFS_FPS] = desc.fps;
    put_u16(file, ANIM_FILE_OFS_MAX_ENCODED_LENGTH, max_encoded);
    put_u32(file, ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH, sections_length);
    put_u32(file, ANIM_FILE_OFS_FRAMES_CHUNK_LENGTH, frames_length);
    put_u32(file, ANIM_FILE_OFS_SECTION_COUNT, static_cast<uint32_t>(sections.size()));
    put_u32(file, ANIM_FILE_OFS_FILE_FRAME_COUNT, static_cast<uint32_t>(stored.size()));
    put_u32(file, ANIM_FILE_OFS_DISPLAY_FRAME_COUNT, display_frames);

    for(const AnimSectionDesc& s : sections) {
        // The stored frame on screen at the section's first display frame, and how long it stays.
        const Stored* at = &stored[0];
        // stored ascends in disp_start from 0, so the last match is the frame on screen at
        // s.start.
        for(const Stored& st : stored) {
            if(st.disp_start <= s.start) at = &st;
        }
        // For a stored frame at 4 lasting 2, a section from 4 gets left 2, equal to its duration
        // and so written as 0; one from 5 gets 1.
        const uint32_t left = at->disp_start + at->duration - s.start;
        append_u32(file, s.start);
        append_u32(file, s.end);
        append_u32(file, at->offset);
        file.push_back(left == at->duration ? 0 : static_cast<uint8_t>(left));
        file.insert(file.end(), s.name.begin(), s.name.end());
        file.push_back(0);
    }
    for(const Stored& s : stored) {
        file.push_back(s.encoding);
        // Fits: merged durations are capped at 255 and single ones are uint8_t.
        file.push_back(static_cast<uint8_t>(s.duration));
        file.push_back(static_cast<uint8_t>(s.data.size()));
        file.push_back(static_cast<uint8_t>(s.data.size() >> 8));
        file.insert(file.end(), s.data.begin(), s.data.end());
    }
    *out = std::move(file);
    return true;
}

} // namespace assets
