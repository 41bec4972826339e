// NCM transfer blocks with 16-bit offsets (NTB16): the framing that carries Ethernet frames over the bulk
// endpoints of a CDC-NCM network adapter, in both directions. Pure functions on byte buffers, shared by the
// device's class and the computer program.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NCM_NTH16_SIGNATURE 0x484D434Eu // "NCMH"
#define NCM_NDP16_SIGNATURE 0x304D434Eu // "NCM0": no CRC
#define NCM_NTH16_SIZE 12u
#define NCM_NDP16_HEADER_SIZE 8u
#define NCM_DATAGRAM_ALIGN 4u
#define NCM_NTB_DATAGRAMS_MAX 32u // datagrams taken from one block; more are a malformed block
#define NCM_NTB_NDPS_MAX 4u       // pointer tables followed in one block

typedef struct {
    uint16_t offset;
    uint16_t length;
} NcmDatagram;

typedef enum {
    NcmParseOk = 0,
    NcmParseTooShort,
    NcmParseBadSignature,
    NcmParseBadHeaderLength,
    NcmParseBadBlockLength,
    NcmParseBadPointerTable,
    NcmParseBadDatagram,
    NcmParseTooManyDatagrams,
} NcmParseResult;

// Finds the datagrams of a received block of size bytes. Every datagram lies inside the block; none is empty.
NcmParseResult ncm_ntb_parse(const uint8_t* block, size_t size, NcmDatagram* datagrams, size_t capacity,
    size_t* count);
const char* ncm_parse_result_text(NcmParseResult result);

// Builds a block in a caller's buffer: datagrams from offset 12 on, each aligned to 4, one pointer table at the end.
typedef struct {
    uint8_t* buffer;
    size_t capacity;
    size_t position; // where the next datagram may start (before alignment)
    size_t count;
    NcmDatagram datagrams[NCM_NTB_DATAGRAMS_MAX];
} NcmNtbBuilder;

void ncm_ntb_builder_start(NcmNtbBuilder* builder, uint8_t* buffer, size_t capacity);
bool ncm_ntb_builder_can_add(const NcmNtbBuilder* builder, size_t length);
// Where a datagram of length bytes goes; the caller copies it there. Null when it does not fit.
uint8_t* ncm_ntb_builder_add(NcmNtbBuilder* builder, size_t length);
// Writes the header and the pointer table; returns the block's length (0 for a block without datagrams).
size_t ncm_ntb_builder_finish(NcmNtbBuilder* builder, uint16_t sequence);
