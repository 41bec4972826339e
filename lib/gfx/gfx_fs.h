// File access of the graphics toolkit through registered drivers named by drive letters.
#pragma once

#include "gfx_port.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GfxFile GfxFile;

#define GFX_FS_DEFAULT_LETTER 'C'

// The driver record must stay valid while registered; a driver of the same letter is replaced.
void gfx_fs_register(const GfxFsDriver* driver);
void gfx_fs_unregister(char letter);

// "X:/path" uses the driver X and "/path"; any other path goes unchanged to the default drive.
GfxFile* gfx_fs_open(const char* path, GfxFsMode mode);
bool gfx_fs_close(GfxFile* file);
bool gfx_fs_read(GfxFile* file, void* buf, uint32_t len, uint32_t* read_len);
bool gfx_fs_write(GfxFile* file, const void* buf, uint32_t len, uint32_t* written);
bool gfx_fs_seek(GfxFile* file, uint32_t pos, GfxFsWhence whence);
bool gfx_fs_tell(GfxFile* file, uint32_t* pos);
// Size by seeking to the end and back.
bool gfx_fs_size(GfxFile* file, uint32_t* size);

#ifdef __cplusplus
}
#endif
