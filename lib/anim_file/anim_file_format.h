/* Byte layout of the ".anim" file, shared by the reader and the tools that write such files. */
#pragma once

#include <stdint.h>

#define ANIM_FILE_SIGNATURE "bicycle0"
#define ANIM_FILE_SIGNATURE_SIZE 8u

/* Header: signature, flags, width, height, colour format, fps, max_encoded_length (2), reserved,
 * sections_chunk_length (4), frames_chunk_length (4), section_count (4), file_frame_count (4),
 * display_frame_count (4). */
#define ANIM_FILE_HEADER_SIZE 36u
#define ANIM_FILE_OFS_FLAGS 8u
#define ANIM_FILE_OFS_WIDTH 9u
#define ANIM_FILE_OFS_HEIGHT 10u
#define ANIM_FILE_OFS_COLOR_FORMAT 11u
#define ANIM_FILE_OFS_FPS 12u
#define ANIM_FILE_OFS_MAX_ENCODED_LENGTH 13u
#define ANIM_FILE_OFS_RESERVED 15u
#define ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH 16u
#define ANIM_FILE_OFS_FRAMES_CHUNK_LENGTH 20u
#define ANIM_FILE_OFS_SECTION_COUNT 24u
#define ANIM_FILE_OFS_FILE_FRAME_COUNT 28u
#define ANIM_FILE_OFS_DISPLAY_FRAME_COUNT 32u

/* Section record: start (4), end (4), frame_offs (4), duration_override (1), NUL-terminated name. */
#define ANIM_FILE_SECTION_FIXED_SIZE 13u
#define ANIM_FILE_SECTION_MIN_SIZE 14u
#define ANIM_FILE_DEFAULT_SECTION "default"

/* Frame header: encoding (1), duration (1), encoded_length (2). */
#define ANIM_FILE_FRAME_HEADER_SIZE 4u

/* The reader refuses sections chunks larger than this (they would all be held in memory). */
#define ANIM_FILE_MAX_SECTIONS_CHUNK (64u * 1024u)

/* Bytes of the packed picture of one frame. */
static inline uint32_t anim_file_packed_size(uint32_t width, uint32_t height, uint8_t color_format) {
    return color_format == 0 ? width * height * 3u : (width * height + 1u) / 2u;
}
