// The toolkit's file-system driver (drive 'C') over the storage service.
#pragma once

#include "gfx/gfx_port.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the driver; files are named by plain storage paths.
void gfx_fs_storage_register(void);

#ifdef __cplusplus
}
#endif
