/* The ".anim" frame-animation reader: sections, looping, finish-current switching and per-step frame flags. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimFile AnimFile;

typedef enum {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

typedef enum {
    AnimFileFlagNone = 0,
} AnimFileFlag;

typedef enum {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

/* How a requested section starts and ends. */
typedef enum {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1, /* start once the active section has shown its last frame */
    AnimFilePlayFlagLoop = 2,          /* start over at the end instead of finishing */
} AnimFilePlayFlag;

/* Reported with every step. */
typedef enum {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,             /* the frame could not be read or decoded; the picture stays */
    AnimFileFrameFlagLast = 2,              /* this is the last display frame of the active section */
    AnimFileFrameFlagFinished = 4,          /* a section without loop has ended (reported once) */
    AnimFileFrameFlagLooping = 8,           /* the section started over; reported with its first frame */
    AnimFileFrameFlagSwitchToRequested = 16, /* a requested section started; reported with its first frame */
    AnimFileFrameFlagNoChange = 32,         /* the picture did not change */
} AnimFileFrameFlag;

typedef struct {
    uint16_t width;
    uint16_t height;
    uint8_t fps;
    uint32_t frames;          /* display frames of the whole sequence */
    size_t out_buffer_size;   /* width × height × 3: the RGB888 output */
} AnimFileInfo;

typedef struct {
    uint32_t flags; /* AnimFileFrameFlag bits */
    uint32_t index; /* the display frame shown by this step */
} AnimFileFrameInfo;

/*
 * Where the reader gets its bytes: a file on the card, a buffer in memory. read answers the number of
 * bytes read (fewer at the end or on failure), seek goes to an absolute offset, size is the whole
 * length. close releases the source; it is called by anim_file_free, or at once when opening fails.
 */
typedef struct {
    size_t (*read)(void* context, void* buffer, size_t size);
    bool (*seek)(void* context, uint64_t offset);
    uint64_t (*size)(void* context);
    void (*close)(void* context);
} AnimFileIo;

/*
 * Opens an animation from a byte source: reads and checks the header and the sections and selects
 * "default" without flags. Any failure logs "Load error" (tag "AnimFile"), closes the source and
 * returns NULL.
 */
AnimFile* anim_file_alloc_io(const AnimFileIo* io, void* context);

/* Opens an animation held in memory; data must stay valid until anim_file_free. */
AnimFile* anim_file_alloc_memory(const uint8_t* data, size_t size);

void anim_file_free(AnimFile* anim);

AnimFileInfo anim_file_info(const AnimFile* anim);

/* The caller's RGB888 output of out_buffer_size bytes (blue, green, red a pixel). Must be set once
 * before the first frame; allocates the reader's own buffers. */
void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer);

/*
 * Requests a section by name (with two sections of one name, the later one counts). Without
 * FinishCurrent it starts with the next step; with it, once the active section has shown its last
 * display frame (at once when the active section has already finished). False, and nothing changes,
 * when no section has that name.
 */
bool anim_file_set_section(AnimFile* anim, uint32_t flags, const char* name);

/* One display step: advances one display frame and decodes into the output when the stored frame
 * changes. */
AnimFileFrameInfo anim_file_frame(AnimFile* anim);

#ifdef __cplusplus
}
#endif
