// The intercom link's wire frame: fixed 1024-byte frames with a CRC-16 check, and the meta frame payload.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024
#define INTERCOM_FRAME_DATA_SIZE 1019
#define INTERCOM_FRAME_HEADER_SIZE 3

// Every frame in both directions; multi-byte fields are little-endian.
typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size; // meaningful bytes of data, 1-1019
    uint8_t data[INTERCOM_FRAME_DATA_SIZE]; // bytes after data_size are filler and not checked
    uint16_t check; // CRC over channel_id, data_size and the meaningful data
} IntercomFrame;

typedef enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
    IntercomMetaFrameTypeMax = 2,
} IntercomMetaFrameType;

// Payload of a frame on the meta channel.
typedef struct __attribute__((packed)) {
    uint8_t type; // IntercomMetaFrameType
    union {
        struct __attribute__((packed)) {
            uint8_t channel_id;
        } channel_ready;
        uint8_t reserved; // 0 in a heartbeat
    };
} IntercomMetaFrame;

typedef enum {
    IntercomFrameValid = 0,
    IntercomFrameInvalidSize = 1, // data_size of 1020 or more
    IntercomFrameInvalidCheck = 2,
} IntercomFrameValidity;

// CRC-16: polynomial 0x0007, initial value 0, most significant bit first, no reflection, no final XOR.
// Continues from crc so that a message can be checked in pieces.
uint16_t intercom_crc16(const uint8_t* data, size_t size, uint16_t crc);

// Fills frame with a header, at most INTERCOM_FRAME_DATA_SIZE bytes of data and the check; returns the number of
// data bytes taken. The filler is left as it was.
size_t intercom_frame_build(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data, size_t size);

IntercomFrameValidity intercom_frame_validate(const IntercomFrame* frame);

#ifdef __cplusplus
}

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is exactly 1024 bytes");
static_assert(sizeof(IntercomMetaFrame) == 2, "a meta frame payload is 2 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame layout is little-endian");
#endif
