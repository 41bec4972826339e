// Digests of whole files, read in 512-byte blocks.
#include "crc32_calc.h"
#include "md5_calc.h"
#include "sha256_calc.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <tavi/core/check.h>

namespace {

constexpr size_t kBlockSize = 512;

// Feeds every block of the file at path to consume; false on any storage error.
template <typename Consume>
bool read_file_blocks(File* file, const char* path, FS_Error* file_error, Consume consume) {
    tavi_check(file && path);
    // Only an existing file is opened; if the open fails, ok stays false, the loop is skipped and
    // the open's error is still reported below.
    bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(ok) {
        uint8_t block[kBlockSize];
        for(;;) {
            const size_t count = storage_file_read(file, block, sizeof(block));
            // The error is checked before the count, so a block from a failed read is never fed to
            // consume.
            if(storage_file_get_error(file) != FSE_OK) {
                ok = false;
                break;
            }
            if(count == 0) break;
            consume(block, count);
            // A short read is taken as the end of the file: a 1300-byte file gives blocks of 512,
            // 512 and 276, while a 1024-byte file needs a third read that returns 0.
            if(count < sizeof(block)) break;
        }
    }
    // file_error is written on success and on failure, before the close, so it holds the state of
    // the open or of the last read.
    if(file_error) *file_error = storage_file_get_error(file);
    if(storage_file_is_open(file)) storage_file_close(file);
    return ok;
}

// The digest of a file, made by calc, as lower-case hexadecimal digits.
template <size_t DigestSize>
bool hex_digest_of_file(bool (*calc)(File*, const char*, uint8_t*, FS_Error*), File* file, const char* path,
    TaviString* output, FS_Error* file_error) {
    // On failure the digest buffer is never formatted and output is left unchanged.
    tavi_check(output);
    uint8_t digest[DigestSize];
    if(!calc(file, path, digest, file_error)) return false;
    // Each byte adds two digits, so MD5 gives 32 characters and SHA-256 gives 64.
    tavi_string_reset(output);
    for(uint8_t byte : digest) tavi_string_cat_printf(output, "%02x", byte);
    return true;
}

} // namespace

extern "C" {

bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_DIGEST_SIZE], FS_Error* file_error) {
    tavi_check(output);
    mbedtls_md5_context context;
    mbedtls_md5_init(&context);
    mbedtls_md5_starts_ret(&context);
    bool ok = read_file_blocks(file, path, file_error,
        [&](const uint8_t* block, size_t count) { mbedtls_md5_update_ret(&context, block, count); });
    // The digest is written only when every read succeeded, but the context is freed on both
    // paths.
    if(ok) mbedtls_md5_finish_ret(&context, output);
    mbedtls_md5_free(&context);
    return ok;
}

bool md5_string_calc_file(File* file, const char* path, TaviString* output, FS_Error* file_error) {
    return hex_digest_of_file<MD5_DIGEST_SIZE>(md5_calc_file, file, path, output, file_error);
}

bool sha256_calc_file(File* file, const char* path, uint8_t output[SHA256_DIGEST_SIZE], FS_Error* file_error) {
    tavi_check(output);
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    mbedtls_sha256_starts_ret(&context, 0);
    bool ok = read_file_blocks(file, path, file_error,
        [&](const uint8_t* block, size_t count) { mbedtls_sha256_update_ret(&context, block, count); });
    if(ok) mbedtls_sha256_finish_ret(&context, output);
    mbedtls_sha256_free(&context);
    return ok;
}

bool sha256_string_calc_file(File* file, const char* path, TaviString* output, FS_Error* file_error) {
    return hex_digest_of_file<SHA256_DIGEST_SIZE>(sha256_calc_file, file, path, output, file_error);
}

bool crc32_calc_file(File* file, const char* path, uint32_t* output, FS_Error* file_error) {
    tavi_check(output);
    // The CRC is chained block by block from 0, so it equals the CRC of the whole file; *output is
    // set only on success.
    uint32_t crc = 0;
    bool ok = read_file_blocks(
        file, path, file_error, [&](const uint8_t* block, size_t count) { crc = crc32_calc_buffer(crc, block, count); });
    if(ok) *output = crc;
    return ok;
}

} // extern "C"
