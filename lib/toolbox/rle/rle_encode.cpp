// Run-length coding of fixed-size blocks.
#include "rle_encode.h"

#include <cstring>

namespace {

bool blocks_equal(const uint8_t* src, size_t a, size_t b, size_t blk_size) {
    return std::memcmp(src + a * blk_size, src + b * blk_size, blk_size) == 0;
}

// Blocks from `at` that equal the block at `at` (itself included), at most 127.
size_t run_length(const uint8_t* src, size_t at, size_t blocks, size_t blk_size) {
    size_t n = 1;
    while(n < RLE_MAX_PACKET_BLOCKS && at + n < blocks && blocks_equal(src, at, at + n, blk_size)) {
        n++;
    }
    return n;
}

// Length of the literal packet that starts at `at`. Walks the blocks comparing each with its successor:
// short runs (up to three equal comparisons) stay inside the literal, a longer run ends it in front of
// itself so that it becomes a repeat packet of its own.
size_t literal_length(const uint8_t* src, size_t at, size_t blocks, size_t blk_size) {
    size_t length = 0;
    size_t equal = 0;
    for(size_t i = at; i < blocks; i++) {
        const bool last = i + 1 == blocks;
        if(last || !blocks_equal(src, i, i + 1, blk_size)) {
            length += equal + 1;
            equal = 0;
            if(length >= RLE_MAX_PACKET_BLOCKS) return RLE_MAX_PACKET_BLOCKS;
        } else {
            equal++;
            if(equal == 4) break;
        }
    }
    return length;
}

// Writes one packet, its control byte and then `bytes` of data; false when it would not leave one
// byte free after it.
bool put_packet(uint8_t* dest, size_t dest_len, size_t& out, uint8_t control, const uint8_t* data, size_t bytes) {
    if(dest_len <= out || dest_len - out <= 1 + bytes) return false;
    dest[out] = control;
    std::memcpy(dest + out + 1, data, bytes);
    out += 1 + bytes;
    return true;
}

} // namespace

extern "C" bool rle_compress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len) {
    *result_len = 0;
    if(blk_size == 0) return false;
    const size_t blocks = src_len / blk_size;
    size_t out = 0;
    size_t at = 0;
    while(at < blocks) {
        const size_t run = run_length(src, at, blocks, blk_size);
        if(run >= 3) {
            if(!put_packet(dest, dest_len, out, static_cast<uint8_t>(run), src + at * blk_size, blk_size)) return false;
            at += run;
        } else {
            const size_t n = literal_length(src, at, blocks, blk_size);
            if(!put_packet(dest, dest_len, out, static_cast<uint8_t>(0x80u | n), src + at * blk_size, n * blk_size)) {
                return false;
            }
            at += n;
        }
    }
    *result_len = out;
    return true;
}

extern "C" bool rle_decoded_length(const uint8_t* src, size_t src_len, size_t blk_size, size_t* decoded_len) {
    *decoded_len = 0;
    if(blk_size == 0) return false;
    size_t in = 0;
    size_t total = 0;
    while(in < src_len) {
        const uint8_t h = src[in++];
        const size_t count = h & 0x7Fu;
        const size_t stored = (h & 0x80u) ? count * blk_size : blk_size;
        if(src_len - in < stored) return false;
        in += stored;
        total += count * blk_size;
    }
    *decoded_len = total;
    return true;
}

extern "C" bool rle_decompress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len) {
    *result_len = 0;
    if(blk_size == 0) return false;
    size_t in = 0;
    size_t out = 0;
    while(in < src_len) {
        const uint8_t h = src[in++];
        const size_t count = h & 0x7Fu;
        const size_t bytes = count * blk_size;
        if(dest_len - out < bytes) return false;
        if(h & 0x80u) {
            if(src_len - in < bytes) return false;
            std::memcpy(dest + out, src + in, bytes);
            in += bytes;
        } else {
            if(src_len - in < blk_size) return false;
            for(size_t i = 0; i < count; i++) {
                std::memcpy(dest + out + i * blk_size, src + in, blk_size);
            }
            in += blk_size;
        }
        out += bytes;
        *result_len = out;
    }
    return true;
}
