// NTB16 parsing and building. A received block comes from the computer and is checked field by field: every
// offset and length is bounded by the block before it is used.
#include "ncm_ntb.h"

#include <string.h>

namespace {

// Fields are little-endian; bytes are assembled one by one, so neither the buffer's alignment nor
// the host's byte order matters.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Keeps only the low 16 bits of value. The builder keeps every offset and total within 0xFFFF, so
// nothing is lost.
void put16(uint8_t* p, size_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* p, uint32_t value) {
    put16(p, value & 0xFFFF);
    put16(p + 2, value >> 16);
}

// Rounds up to a multiple of 4; the mask requires NCM_DATAGRAM_ALIGN to be a power of two. For
// example, 13 becomes 16 and 16 stays 16.
size_t align_up(size_t value) {
    return (value + NCM_DATAGRAM_ALIGN - 1) & ~static_cast<size_t>(NCM_DATAGRAM_ALIGN - 1);
}

// For example, two entries need 8 + 4 * 3 = 20 bytes.
size_t table_size(size_t count) {
    return NCM_NDP16_HEADER_SIZE + 4 * (count + 1); // the entries and the terminating zero entry
}

} // namespace

namespace {

// Checks the header, then follows the chain of pointer tables through each table's next field at
// offset 6, collecting datagrams into the caller's array. The tables counter caps the chain, so a
// table pointing back to itself cannot loop forever.
NcmParseResult parse(const uint8_t* block, size_t size, NcmDatagram* datagrams, size_t capacity, size_t* count) {
    if(size < NCM_NTH16_SIZE) return NcmParseTooShort;
    if(get32(block) != NCM_NTH16_SIGNATURE) return NcmParseBadSignature;
    if(get16(block + 4) != NCM_NTH16_SIZE) return NcmParseBadHeaderLength;
    const size_t block_length = get16(block + 8);
    // From here on, the block length bounds every check; bytes of the buffer beyond it are
    // ignored.
    if(block_length < NCM_NTH16_SIZE || block_length > size) return NcmParseBadBlockLength;
    size_t ndp = get16(block + 10);
    for(size_t tables = 0; ndp != 0; tables++) {
        if(tables == NCM_NTB_NDPS_MAX) return NcmParseBadPointerTable;
        // A table must start after the block header on a 4-byte boundary, and its 8 header bytes
        // must fit in the block.
        if(ndp < NCM_NTH16_SIZE || ndp % 4 != 0 || ndp + NCM_NDP16_HEADER_SIZE > block_length) {
            return NcmParseBadPointerTable;
        }
        const uint8_t* table = block + ndp;
        const size_t length = get16(table + 4);
        // The smallest valid table, table_size(0) = 12, holds just the terminating entry.
        if(get32(table) != NCM_NDP16_SIGNATURE || length < table_size(0) || length % 4 != 0 ||
            ndp + length > block_length) {
            return NcmParseBadPointerTable;
        }
        // Each 4-byte entry is an offset followed by a length; a zero in either ends this table
        // before its declared length.
        for(size_t at = NCM_NDP16_HEADER_SIZE; at + 4 <= length; at += 4) {
            const size_t offset = get16(table + at);
            const size_t datagram_length = get16(table + at + 2);
            if(offset == 0 || datagram_length == 0) break; // the end of the table
            // For example, with a block length of 100, offset 90 and length 20 reach 110 and are
            // refused.
            if(offset < NCM_NTH16_SIZE || offset + datagram_length > block_length) return NcmParseBadDatagram;
            // More datagrams than the caller can hold fail the whole block instead of being cut
            // short.
            if(*count == capacity) return NcmParseTooManyDatagrams;
            datagrams[*count].offset = static_cast<uint16_t>(offset);
            datagrams[*count].length = static_cast<uint16_t>(datagram_length);
            (*count)++;
        }
        ndp = get16(table + 6);
    }
    return NcmParseOk;
}

} // namespace

// A malformed block gives no datagram at all, not the ones before the fault.
NcmParseResult ncm_ntb_parse(const uint8_t* block, size_t size, NcmDatagram* datagrams, size_t capacity,
    size_t* count) {
    *count = 0;
    const NcmParseResult result = parse(block, size, datagrams, capacity, count);
    if(result != NcmParseOk) *count = 0;
    return result;
}

const char* ncm_parse_result_text(NcmParseResult result) {
    switch(result) {
    case NcmParseOk:
        return "ok";
    case NcmParseTooShort:
        return "shorter than a transfer block header";
    case NcmParseBadSignature:
        return "bad block signature";
    case NcmParseBadHeaderLength:
        return "bad block header length";
    case NcmParseBadBlockLength:
        return "bad block length";
    case NcmParseBadPointerTable:
        return "bad datagram pointer table";
    case NcmParseBadDatagram:
        return "datagram outside the block";
    case NcmParseTooManyDatagrams:
        return "too many datagrams";
    }
    return "unknown";
}

// The first 12 bytes are left for the header, which ncm_ntb_builder_finish writes last.
void ncm_ntb_builder_start(NcmNtbBuilder* builder, uint8_t* buffer, size_t capacity) {
    builder->buffer = buffer;
    builder->capacity = capacity > 0xFFFF ? 0xFFFF : capacity; // 16-bit offsets
    builder->position = NCM_NTH16_SIZE;
    builder->count = 0;
}

bool ncm_ntb_builder_can_add(const NcmNtbBuilder* builder, size_t length) {
    // The datagram must fit after alignment, followed by an aligned table holding one more entry.
    // For example, at position 12 with length 50: the end is 62, aligned to 64, plus table_size(1)
    // = 16, so the capacity must be at least 80.
    if(length == 0 || builder->count == NCM_NTB_DATAGRAMS_MAX) return false;
    const size_t end = align_up(builder->position) + length;
    return align_up(end) + table_size(builder->count + 1) <= builder->capacity;
}

uint8_t* ncm_ntb_builder_add(NcmNtbBuilder* builder, size_t length) {
    if(!ncm_ntb_builder_can_add(builder, length)) return nullptr;
    const size_t offset = align_up(builder->position);
    // The gap left by alignment is zero, so that a block never carries stale bytes.
    memset(builder->buffer + builder->position, 0, offset - builder->position);
    builder->datagrams[builder->count].offset = static_cast<uint16_t>(offset);
    builder->datagrams[builder->count].length = static_cast<uint16_t>(length);
    builder->count++;
    builder->position = offset + length;
    return builder->buffer + offset;
}

// Puts the one table at the next aligned offset after the last datagram, with no next table, then
// fills the reserved header. For example, one datagram ending at 62 gives the table at 64, 16
// bytes long, and a total of 80.
size_t ncm_ntb_builder_finish(NcmNtbBuilder* builder, uint16_t sequence) {
    if(builder->count == 0) return 0;
    const size_t ndp = align_up(builder->position);
    memset(builder->buffer + builder->position, 0, ndp - builder->position);
    const size_t length = table_size(builder->count);
    uint8_t* table = builder->buffer + ndp;
    put32(table, NCM_NDP16_SIGNATURE);
    put16(table + 4, length);
    put16(table + 6, 0);
    for(size_t i = 0; i < builder->count; i++) {
        put16(table + 8 + 4 * i, builder->datagrams[i].offset);
        put16(table + 10 + 4 * i, builder->datagrams[i].length);
    }
    // The terminating entry: a zero offset and a zero length.
    put32(table + 8 + 4 * builder->count, 0);
    const size_t total = ndp + length;
    uint8_t* header = builder->buffer;
    put32(header, NCM_NTH16_SIGNATURE);
    put16(header + 4, NCM_NTH16_SIZE);
    put16(header + 6, sequence);
    put16(header + 8, total);
    put16(header + 10, ndp);
    return total;
}
