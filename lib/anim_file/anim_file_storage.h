/* Opening ".anim" files on the card through the storage service. */
#pragma once

#include "anim_file.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;

/* Opens an existing file for reading and checks it as anim_file_alloc_io does; NULL (and "Load error")
 * when it cannot be opened or read. */
AnimFile* anim_file_alloc(Storage* storage, const char* path);

#ifdef __cplusplus
}
#endif
