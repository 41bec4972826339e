// Digests of buffers: MD5 and SHA-256 from mbedTLS, CRC-32 from zlib.
#include "crc32_calc.h"
#include "md5_calc.h"
#include "sha256_calc.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <tavi/core/check.h>
#include <zlib.h>

extern "C" {

void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_DIGEST_SIZE]) {
    // A null data pointer is accepted only with size zero, so an empty buffer yields the digest of
    // no bytes; output must never be null.
    tavi_check((data || size == 0) && output);
    mbedtls_md5_context context;
    mbedtls_md5_init(&context);
    mbedtls_md5_starts_ret(&context);
    mbedtls_md5_update_ret(&context, static_cast<const unsigned char*>(data), size);
    mbedtls_md5_finish_ret(&context, output);
    mbedtls_md5_free(&context);
}

void sha256_calc_buffer(const void* data, size_t size, uint8_t output[SHA256_DIGEST_SIZE]) {
    tavi_check((data || size == 0) && output);
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    // The 0 selects SHA-256 rather than SHA-224, which the same mbedTLS context can also compute.
    mbedtls_sha256_starts_ret(&context, 0);
    mbedtls_sha256_update_ret(&context, static_cast<const unsigned char*>(data), size);
    mbedtls_sha256_finish_ret(&context, output);
    mbedtls_sha256_free(&context);
}

// Passing a previous result as crc continues it, so the CRC of a then b equals calling this with 0
// over a and feeding that result in over b; crc32_calc_file relies on this.
uint32_t crc32_calc_buffer(uint32_t crc, const void* data, size_t size) {
    tavi_check(data || size == 0);
    const auto* bytes = static_cast<const Bytef*>(data);
    // zlib takes at most UINT_MAX bytes a call.
    while(size > 0) {
        // Chunks are capped at 2^30 bytes: a size of 0x50000000 is processed as 0x40000000 and
        // then 0x10000000.
        const uInt chunk = size > 0x40000000u ? 0x40000000u : (uInt)size;
        crc = (uint32_t)crc32(crc, bytes, chunk);
        bytes += chunk;
        size -= chunk;
    }
    return crc;
}

} // extern "C"
