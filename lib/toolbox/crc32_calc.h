// CRC-32 (the standard reflected polynomial 0xEDB88320) of buffers and files.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

// Continues crc (0 to start) over data.
uint32_t crc32_calc_buffer(uint32_t crc, const void* data, size_t size);
// Opens path in file (read access), computes its CRC-32, closes it.
bool crc32_calc_file(File* file, const char* path, uint32_t* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
