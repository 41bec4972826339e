// MD5 digests of buffers and whole files.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <storage.h>
#include <tavi/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_SIZE 16

void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_DIGEST_SIZE]);
// Opens path in file (read access), digests it, closes it. On failure
// file_error (optional) holds the storage error.
bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_DIGEST_SIZE], FS_Error* file_error);
// The digest as 32 lower-case hexadecimal digits.
bool md5_string_calc_file(File* file, const char* path, TaviString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
