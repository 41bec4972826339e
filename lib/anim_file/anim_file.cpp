// The ".anim" reader: header and section checks, the display-step state machine, frame loading.
#include "anim_file.h"
#include "anim_file_format.h"

#include "rle_encode.h"
#include "tavi/core/check.h"
#include "tavi/core/log.h"
#include "tavi/core/memmgr.h"

#include <cstring>

#define TAG "AnimFile"

namespace {

// Reads little-endian: the bytes 0x34, 0x12 give 0x1234. Callers must pass a buffer holding both
// bytes.
uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads four bytes little-endian, lowest first.
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// A section's play range. start and end are inclusive display frame indexes, and start_offset is
// the file offset of the section's first frame header. flags holds the play flags given to
// anim_file_set_section, or 0 when the range comes from find_section.
struct AnimFileRange {
    uint32_t start;
    uint32_t end;
    uint32_t start_offset;
    uint8_t start_duration_override;
    uint32_t flags;
};

// encoding is the frame's encoding kind, and duration is the number of display frames it stays on
// screen (0 is rejected). encoded_length is the byte count of the data that follows the header.
struct AnimFileFrameHeader {
    uint8_t encoding;
    uint8_t duration;
    uint16_t encoded_length;
};

// Holds header values checked by check_header. file_size is capped there at 32 bits, so the
// uint32_t offsets can address the whole file.
struct AnimFileMeta {
    uint8_t flags;
    AnimFileColorFormat color_format;
    uint16_t max_encoded_length;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    AnimFileInfo info;
    uint8_t* sections; // the whole sections chunk
    uint64_t file_size;
};

// Buffers used by load_frame. packed_size is the byte size of one decoded stored frame: raw data
// must match it exactly, and run-length data must expand to it.
struct AnimFileImg {
    uint8_t* encoded_buffer; // max_encoded_length bytes, none when 0
    uint8_t* packed_buffer;  // Gray4 only; RGB888 frames go straight into the output
    uint8_t* color_buffer;   // the caller's output
    uint32_t packed_size;
};

struct AnimFileSeq {
    uint32_t requested_file_frame; // file offset of the frame header to show
    uint32_t loaded_file_frame;    // file offset of the frame header in the output
    bool loaded_valid;
    AnimFileFrameHeader frame_hdr; // header of the loaded frame
    // The index of the display frame being reported. last_disp_frame is the active section's
    // inclusive end.
    uint32_t disp_frame_idx;
    uint32_t last_disp_frame;
    uint32_t remaining_duration; // display frames the shown stored frame still stays, this one included
    uint32_t flags;              // frame flags waiting for the next loaded frame
    bool shown;                  // the current display frame is on screen (else the next step loads it)
    bool use_override;           // the frame to load is a section's first: take its duration override
    uint8_t duration_override;
    bool finished;
};

// active is the range now playing. pending holds a range requested with
// AnimFilePlayFlagFinishCurrent, which is taken when active reaches its last display frame.
struct AnimFileStart {
    AnimFileRange active;
    AnimFileRange pending;
    bool is_pending;
};

// One open animation. io and io_context come from the caller, and io->close is called when the
// animation is freed.
struct AnimFile {
    const AnimFileIo* io;
    void* io_context;
    AnimFileMeta meta;
    AnimFileImg img;
    AnimFileSeq seq;
    AnimFileStart start;
};

namespace {

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t position;
};

// Copies at most the bytes left after position. A position at or past the end gives 0, which
// read_exact reports as a short read.
size_t memory_read(void* context, void* buffer, size_t size) {
    auto* source = static_cast<MemorySource*>(context);
    const size_t available = source->position < source->size ? source->size - source->position : 0;
    const size_t n = size < available ? size : available;
    if(n > 0) std::memcpy(buffer, source->data + source->position, n);
    source->position += n;
    return n;
}

// Seeking to exactly size is allowed and leaves nothing to read.
bool memory_seek(void* context, uint64_t offset) {
    auto* source = static_cast<MemorySource*>(context);
    if(offset > source->size) return false;
    source->position = static_cast<size_t>(offset);
    return true;
}

uint64_t memory_size(void* context) {
    return static_cast<MemorySource*>(context)->size;
}

// Frees only the MemorySource; the bytes it points at stay with the caller.
void memory_close(void* context) {
    tavi_free(context);
}

constexpr AnimFileIo memory_io = {memory_read, memory_seek, memory_size, memory_close};

// Every read goes through a seek, so no read depends on where the previous one stopped.
bool read_exact(AnimFile* anim, uint64_t offset, void* buffer, size_t size) {
    if(!anim->io->seek(anim->io_context, offset)) return false;
    return anim->io->read(anim->io_context, buffer, size) == size;
}

// Section records, walked in file order: calls visit(record offset, start, end, frame_offs, override, name)
// until it answers false. The chunk is known to end in a 0 byte, so every name is terminated.
template <typename Visit>
uint32_t walk_sections(const AnimFileMeta& meta, Visit visit) {
    // A record holds start at byte 0, end at 4, the first frame header offset at 8 and the
    // duration override at 12, followed by the name. Each record is counted before visit runs, so
    // a rejected record is included in the result.
    uint32_t count = 0;
    uint32_t at = 0;
    // The walk stops once fewer bytes than the smallest record remain. The trailing 0 byte
    // required by check_sections keeps strlen inside the chunk.
    while(meta.sections_chunk_length - at >= ANIM_FILE_SECTION_MIN_SIZE) {
        const uint8_t* record = meta.sections + at;
        const char* name = reinterpret_cast<const char*>(record + ANIM_FILE_SECTION_FIXED_SIZE);
        const size_t name_length = std::strlen(name);
        count++;
        if(!visit(get_u32(record), get_u32(record + 4), get_u32(record + 8), record[12], name)) break;
        at += ANIM_FILE_SECTION_FIXED_SIZE + static_cast<uint32_t>(name_length) + 1;
    }
    return count;
}

bool check_header(AnimFile* anim) {
    uint8_t header[ANIM_FILE_HEADER_SIZE];
    AnimFileMeta& meta = anim->meta;
    // The size is read first because both chunk lengths are checked against it.
    meta.file_size = anim->io->size(anim->io_context);
    if(!read_exact(anim, 0, header, sizeof(header))) return false;
    if(std::memcmp(header, ANIM_FILE_SIGNATURE, ANIM_FILE_SIGNATURE_SIZE) != 0) return false;
    meta.flags = header[ANIM_FILE_OFS_FLAGS];
    const uint8_t width = header[ANIM_FILE_OFS_WIDTH];
    const uint8_t height = header[ANIM_FILE_OFS_HEIGHT];
    const uint8_t color_format = header[ANIM_FILE_OFS_COLOR_FORMAT];
    meta.max_encoded_length = get_u16(header + ANIM_FILE_OFS_MAX_ENCODED_LENGTH);
    meta.sections_chunk_length = get_u32(header + ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH);
    meta.frames_chunk_length = get_u32(header + ANIM_FILE_OFS_FRAMES_CHUNK_LENGTH);
    meta.section_count = get_u32(header + ANIM_FILE_OFS_SECTION_COUNT);
    meta.file_frame_count = get_u32(header + ANIM_FILE_OFS_FILE_FRAME_COUNT);
    const uint32_t display_frames = get_u32(header + ANIM_FILE_OFS_DISPLAY_FRAME_COUNT);

    // Only the two known color formats and no flags are accepted.
    if(color_format > AnimFileColorFormatGray4 || meta.flags != AnimFileFlagNone) return false;
    if(width == 0 || height == 0) return false;
    if(meta.section_count == 0 || display_frames == 0) return false;
    // Added in 64 bits: a wrapped sum must not pass for the file size.
    const uint64_t expected =
        uint64_t{ANIM_FILE_HEADER_SIZE} + uint64_t{meta.sections_chunk_length} + uint64_t{meta.frames_chunk_length};
    // Capping the size at UINT32_MAX lets frame offsets and ends fit in uint32_t.
    if(expected != meta.file_size || meta.file_size > UINT32_MAX) return false;
    if(meta.sections_chunk_length < ANIM_FILE_SECTION_MIN_SIZE) return false;
    if(meta.sections_chunk_length > ANIM_FILE_MAX_SECTIONS_CHUNK) return false;
    if(meta.frames_chunk_length < ANIM_FILE_FRAME_HEADER_SIZE) return false;

    meta.color_format = static_cast<AnimFileColorFormat>(color_format);
    meta.info.width = width;
    meta.info.height = height;
    meta.info.fps = header[ANIM_FILE_OFS_FPS];
    meta.info.frames = display_frames;
    // The output always uses 3 bytes per pixel, Gray4 files included: a 128 by 64 animation needs
    // 24576 bytes.
    meta.info.out_buffer_size = size_t{width} * height * 3u;
    // This is the size of one decoded frame before Gray4 expansion.
    anim->img.packed_size = anim_file_packed_size(width, height, color_format);
    return true;
}

bool check_sections(AnimFile* anim) {
    AnimFileMeta& meta = anim->meta;
    // The buffer lives as long as the AnimFile, because walk_sections and find_section read from
    // it. anim_file_free releases it even when checking fails here.
    meta.sections = static_cast<uint8_t*>(tavi_malloc(meta.sections_chunk_length));
    if(!read_exact(anim, ANIM_FILE_HEADER_SIZE, meta.sections, meta.sections_chunk_length)) return false;
    // The last byte must be 0 so the final name ends inside the buffer.
    if(meta.sections[meta.sections_chunk_length - 1] != 0) return false;

    const uint32_t frames_start = ANIM_FILE_HEADER_SIZE + meta.sections_chunk_length;
    // This is the last offset where a frame header still fits. The minimum frames chunk length
    // checked in the header keeps it at or past frames_start.
    const uint64_t last_header = meta.file_size - ANIM_FILE_FRAME_HEADER_SIZE;
    bool ok = true;
    bool first = true;
    const uint32_t count = walk_sections(meta, [&](uint32_t start, uint32_t end, uint32_t frame_offs, uint8_t, const char* name) {
        // The first record must be the default section: it spans display frames 0 to frames-1 and
        // starts at the first frame header. Opening an animation depends on finding it.
        if(first) {
            first = false;
            if(std::strcmp(name, ANIM_FILE_DEFAULT_SECTION) != 0 || start != 0 || end != meta.info.frames - 1 ||
               frame_offs != frames_start) {
                ok = false;
            }
        }
        // Every section must lie inside the sequence and point at a frame header inside the frames chunk.
        if(start > end || end >= meta.info.frames || frame_offs < frames_start || frame_offs > last_header) {
            ok = false;
        }
        // Returning false stops the walk at the first bad record.
        return ok;
    });
    // The header's section count must equal the number of records walked, so a chunk with extra or
    // missing records fails.
    return ok && count == meta.section_count;
}

// Restarts playback at range. The next anim_file_frame call loads start_offset because shown is
// false, and the range's duration override applies to that first stored frame only. flag is ORed
// into the waiting frame flags and reported with that frame. loaded_valid is kept, so a section
// that starts at the frame already in the output is not read again.
void activate(AnimFile* anim, const AnimFileRange& range, uint32_t flag) {
    AnimFileSeq& seq = anim->seq;
    anim->start.active = range;
    anim->start.is_pending = false;
    seq.disp_frame_idx = range.start;
    seq.last_disp_frame = range.end;
    seq.requested_file_frame = range.start_offset;
    seq.use_override = true;
    seq.duration_override = range.start_duration_override;
    seq.flags |= flag;
    seq.shown = false;
    seq.finished = false;
}

// Every record is walked without stopping, so when names repeat the last match wins. range is left
// untouched when nothing matches.
bool find_section(const AnimFile* anim, const char* name, AnimFileRange* range) {
    bool found = false;
    walk_sections(anim->meta, [&](uint32_t start, uint32_t end, uint32_t frame_offs, uint8_t duration_override, const char* section) {
        if(std::strcmp(section, name) == 0) {
            *range = {start, end, frame_offs, duration_override, 0};
            found = true;
        }
        return true;
    });
    return found;
}

// The high nibble comes first. A byte 0xA3 gives levels 10 then 3, which scale by 16 to 160 and 48
// on all three channels, so levels run from 0 to 240.
void expand_gray4(const uint8_t* packed, uint8_t* out, uint32_t pixels) {
    for(uint32_t i = 0; i < pixels; i++) {
        const uint8_t byte = packed[i / 2];
        const uint8_t g = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
        const uint8_t value = static_cast<uint8_t>(g * 16);
        out[i * 3] = value;
        out[i * 3 + 1] = value;
        out[i * 3 + 2] = value;
    }
}

// Reads and decodes the frame whose header is at `offset`. The output changes only when the frame is
// good: lengths are checked against the file before any read, and a run-length frame is checked whole
// before it is expanded.
bool load_frame(AnimFile* anim, uint32_t offset, AnimFileFrameHeader* hdr) {
    const AnimFileMeta& meta = anim->meta;
    AnimFileImg& img = anim->img;
    const uint64_t frames_start = uint64_t{ANIM_FILE_HEADER_SIZE} + meta.sections_chunk_length;
    // The header must lie wholly inside the frames chunk. The check is done in 64 bits so offset
    // plus length cannot wrap.
    if(offset < frames_start || uint64_t{offset} + ANIM_FILE_FRAME_HEADER_SIZE > meta.file_size) return false;
    uint8_t raw[ANIM_FILE_FRAME_HEADER_SIZE];
    if(!read_exact(anim, offset, raw, sizeof(raw))) return false;
    *hdr = {raw[0], raw[1], get_u16(raw + 2)};
    // Zero duration is rejected, so each loaded frame stays for at least one display frame.
    if(hdr->duration == 0) return false;
    if(uint64_t{offset} + ANIM_FILE_FRAME_HEADER_SIZE + hdr->encoded_length > meta.file_size) return false;

    const bool gray = meta.color_format == AnimFileColorFormatGray4;
    // RGB888 data decodes straight into the caller's buffer, while Gray4 data goes to
    // packed_buffer and is expanded afterwards.
    uint8_t* packed = gray ? img.packed_buffer : img.color_buffer;
    if(hdr->encoding == AnimFileFrameEncodingRaw) {
        if(hdr->encoded_length != img.packed_size) return false;
        // The read continues right after the header, where read_exact left the position.
        if(anim->io->read(anim->io_context, packed, hdr->encoded_length) != hdr->encoded_length) return false;
    } else if(hdr->encoding == AnimFileFrameEncodingRle) {
        // encoded_buffer exists only when the header's max_encoded_length is non-zero, and no
        // frame may be longer than that.
        if(img.encoded_buffer == nullptr || hdr->encoded_length > meta.max_encoded_length) return false;
        if(anim->io->read(anim->io_context, img.encoded_buffer, hdr->encoded_length) != hdr->encoded_length) {
            return false;
        }
        // Runs are made of 1-byte blocks for Gray4 and 3-byte pixels for RGB888.
        const size_t block = gray ? 1 : 3;
        size_t decoded = 0;
        // The decoded length is measured before anything is written, so a bad run-length frame
        // leaves the output untouched.
        if(!rle_decoded_length(img.encoded_buffer, hdr->encoded_length, block, &decoded) || decoded != img.packed_size) {
            return false;
        }
        if(!rle_decompress(img.encoded_buffer, hdr->encoded_length, packed, img.packed_size, block, &decoded)) {
            return false;
        }
    } else {
        return false;
    }
    if(gray) expand_gray4(img.packed_buffer, img.color_buffer, uint32_t{meta.info.width} * meta.info.height);
    return true;
}

} // namespace

// The header is checked before the sections because the sections chunk length comes from it. Any
// failure frees through anim_file_free, which also calls io->close.
extern "C" AnimFile* anim_file_alloc_io(const AnimFileIo* io, void* context) {
    tavi_check(io != nullptr);
    AnimFile* anim = tavi::make<AnimFile>();
    anim->io = io;
    anim->io_context = context;
    AnimFileRange range;
    if(!check_header(anim) || !check_sections(anim) || !find_section(anim, ANIM_FILE_DEFAULT_SECTION, &range)) {
        TAVI_LOG_E(TAG, "Load error");
        anim_file_free(anim);
        return nullptr;
    }
    // Opening selects "default" quietly: the first frame reports no switch.
    activate(anim, range, AnimFileFrameFlagNone);
    return anim;
}

// data is not copied. It is read on every frame load, so it must outlive the AnimFile.
// memory_close frees the MemorySource.
extern "C" AnimFile* anim_file_alloc_memory(const uint8_t* data, size_t size) {
    auto* source = static_cast<MemorySource*>(tavi_malloc(sizeof(MemorySource)));
    *source = {data, size, 0};
    return anim_file_alloc_io(&memory_io, source);
}

// color_buffer is not freed because it belongs to the caller.
extern "C" void anim_file_free(AnimFile* anim) {
    if(anim == nullptr) return;
    if(anim->io->close) anim->io->close(anim->io_context);
    tavi_free(anim->meta.sections);
    tavi_free(anim->img.encoded_buffer);
    tavi_free(anim->img.packed_buffer);
    tavi::destroy(anim);
}

extern "C" AnimFileInfo anim_file_info(const AnimFile* anim) {
    return anim->meta.info;
}

// Must be called once, before the first anim_file_frame. Gray4 expansion writes width*height*3
// bytes, the out_buffer_size reported by anim_file_info.
extern "C" void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer) {
    tavi_check(buffer != nullptr);
    tavi_check(anim->img.color_buffer == nullptr);
    anim->img.color_buffer = buffer;
    if(anim->meta.max_encoded_length > 0) {
        anim->img.encoded_buffer = static_cast<uint8_t*>(tavi_malloc(anim->meta.max_encoded_length));
    }
    if(anim->meta.color_format == AnimFileColorFormatGray4) {
        anim->img.packed_buffer = static_cast<uint8_t*>(tavi_malloc(anim->img.packed_size));
    }
}

// An unknown name returns false and leaves playback unchanged. With AnimFilePlayFlagFinishCurrent,
// the range waits until the active section ends and replaces any earlier pending range. Otherwise,
// or once playback has finished, it starts on the next step.
extern "C" bool anim_file_set_section(AnimFile* anim, uint32_t flags, const char* name) {
    AnimFileRange range;
    if(name == nullptr || !find_section(anim, name, &range)) return false;
    range.flags = flags;
    if((flags & AnimFilePlayFlagFinishCurrent) && !anim->seq.finished) {
        anim->start.pending = range;
        anim->start.is_pending = true;
    } else {
        activate(anim, range, AnimFileFrameFlagSwitchToRequested);
    }
    return true;
}

// Each call advances one display frame. Take a stored frame of duration 3: the first call loads
// it, and the next two return NoChange while remaining_duration counts from 3 down to 1. The
// fourth call requests the stored frame that follows this one's data.
extern "C" AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    tavi_check(anim->img.color_buffer != nullptr);
    AnimFileSeq& seq = anim->seq;
    AnimFileStart& start = anim->start;

    // Once playback has finished, every call returns NoChange with the same index until a section
    // is set.
    if(seq.finished) return {AnimFileFrameFlagNoChange, seq.disp_frame_idx};

    if(seq.shown) {
        // The section ends on its last index even if the stored frame's duration has not run out.
        if(seq.disp_frame_idx == seq.last_disp_frame) {
            // The section's last display frame has had its period: switch, loop or finish.
            if(start.is_pending) {
                activate(anim, start.pending, AnimFileFrameFlagSwitchToRequested);
            } else if(start.active.flags & AnimFilePlayFlagLoop) {
                activate(anim, start.active, AnimFileFrameFlagLooping);
            } else {
                seq.finished = true;
                // Any switch or loop flags not yet reported go out together with the finish.
                const uint32_t flags = seq.flags | AnimFileFrameFlagFinished | AnimFileFrameFlagNoChange;
                seq.flags = 0;
                return {flags, seq.disp_frame_idx};
            }
        } else {
            seq.disp_frame_idx++;
            if(seq.remaining_duration > 1) {
                seq.remaining_duration--;
                const bool last = seq.disp_frame_idx == seq.last_disp_frame;
                return {AnimFileFrameFlagNoChange | (last ? uint32_t{AnimFileFrameFlagLast} : 0u), seq.disp_frame_idx};
            }
            // Stored frames sit back to back, so the next header follows this frame's data.
            seq.requested_file_frame =
                seq.loaded_file_frame + ANIM_FILE_FRAME_HEADER_SIZE + seq.frame_hdr.encoded_length;
            seq.use_override = false;
            seq.shown = false;
        }
    }

    // Show the requested stored frame; the one already in the output is not read again.
    uint32_t flags = seq.flags;
    // The same offset comes back when a loop or switch lands on the frame already shown.
    if(seq.loaded_valid && seq.requested_file_frame == seq.loaded_file_frame) {
        flags |= AnimFileFrameFlagNoChange;
    } else {
        AnimFileFrameHeader hdr;
        // Cleared before loading so that a failed load never counts as the frame in the output.
        seq.loaded_valid = false;
        if(!load_frame(anim, seq.requested_file_frame, &hdr)) {
            // Stay on this display frame: the next step tries the same frame again.
            TAVI_LOG_E(TAG, "Load error");
            return {AnimFileFrameFlagError, seq.disp_frame_idx};
        }
        seq.frame_hdr = hdr;
        seq.loaded_file_frame = seq.requested_file_frame;
        seq.loaded_valid = true;
    }
    // The section's override replaces the header duration for its first stored frame only, and
    // only when non-zero: an override of 5 with a header duration of 2 gives 5.
    seq.remaining_duration =
        (seq.use_override && seq.duration_override != 0) ? seq.duration_override : seq.frame_hdr.duration;
    seq.use_override = false;
    seq.shown = true;
    // Flags are reported once, with the frame that was just loaded.
    seq.flags = 0;
    if(seq.disp_frame_idx == seq.last_disp_frame) flags |= AnimFileFrameFlagLast;
    return {flags, seq.disp_frame_idx};
}
