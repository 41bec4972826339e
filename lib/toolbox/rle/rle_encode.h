/* Run-length coding of fixed-size blocks: animation frames and streamed screen frames. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The coded stream is a sequence of packets, each led by one control byte h:
 *   h & 0x80 set:   a literal packet, (h & 0x7F) blocks follow as they are;
 *   h & 0x80 clear: a repeat packet, one block follows and stands for h copies of itself.
 * A block is blk_size bytes. The encoder writes repeat packets of 3..127 copies and literal packets of
 * 1..127 blocks.
 */

#define RLE_MAX_PACKET_BLOCKS 127u

/*
 * Encodes the whole blocks of src (a trailing part shorter than one block is left out). Fails, with
 * *result_len 0, when the output does not fit dest_len bytes with at least one byte to spare, or when
 * blk_size is 0.
 */
bool rle_compress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len);

/*
 * Expands packets until src is used up. Fails when a packet would write past dest_len, when a packet
 * is cut short by the end of src, or when blk_size is 0. *result_len is the number of bytes written
 * (also on failure: what was written before the faulty packet).
 */
bool rle_decompress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len);

/*
 * The length that src expands to, without writing anything; false when src is not a well-formed
 * stream (a packet cut short) or blk_size is 0. Lets a caller refuse a stream before it touches the
 * output.
 */
bool rle_decoded_length(const uint8_t* src, size_t src_len, size_t blk_size, size_t* decoded_len);

#ifdef __cplusplus
}
#endif
