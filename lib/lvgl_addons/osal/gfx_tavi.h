// Binds the graphics toolkit to the core runtime: heap, tick, log, mutexes,
// threads and thread sync.
#pragma once

#include "gfx/gfx_port.h"

#ifdef __cplusplus
extern "C" {
#endif

// The port of the toolkit over the core runtime.
GfxPort gfx_tavi_port(void);

#ifdef __cplusplus
}
#endif
