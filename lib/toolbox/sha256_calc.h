// SHA-256 digests of buffers and whole files.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <storage.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_DIGEST_SIZE 32

void sha256_calc_buffer(const void* data, size_t size, uint8_t output[SHA256_DIGEST_SIZE]);
// Opens path in file (read access), digests it, closes it. On failure
// file_error (optional) holds the storage error.
bool sha256_calc_file(File* file, const char* path, uint8_t output[SHA256_DIGEST_SIZE], FS_Error* file_error);
// The digest as 64 lower-case hexadecimal digits.
bool sha256_string_calc_file(File* file, const char* path, TaviString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
