// Graphics toolkit of the two displays: set-up, the global lock and every public header.
//
// Bring-up: gfx_init(&port); gfx_fs_register(&driver) for the drive letters in use; per display
// gfx_display_create, gfx_display_set_color_format, gfx_display_set_buffer (one full frame, drawn in direct
// mode), gfx_display_set_flush_cb and gfx_display_set_theme; then call gfx_timer_handler periodically on the GUI
// thread. Styles, fonts and objects are made after gfx_init, under gfx_lock from other threads.
#pragma once

#include "gfx_port.h"
#include "gfx_types.h"
#include "gfx_style.h"
#include "gfx_obj.h"
#include "gfx_display.h"
#include "gfx_timer.h"
#include "gfx_anim.h"
#include "gfx_font.h"
#include "gfx_label.h"
#include "gfx_fs.h"
#include "gfx_image.h"
#include "gfx_group.h"
#include "gfx_widgets.h"
#include "gfx_draw.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets the toolkit up with the port (copied). Must be the first call; gfx_deinit releases everything.
void gfx_init(const GfxPort* port);
void gfx_deinit(void);
bool gfx_is_initialized(void);

// The toolkit's global lock (not recursive). Every toolkit call from a thread other than the one running
// gfx_timer_handler is made while holding it.
void gfx_lock(void);
bool gfx_lock_timeout(uint32_t timeout_ms);
void gfx_unlock(void);

uint32_t gfx_tick_get(void);
uint32_t gfx_tick_elaps(uint32_t prev_tick);

// Memory through the port.
void* gfx_mem_alloc(size_t size);
void* gfx_mem_zalloc(size_t size);
void gfx_mem_free(void* ptr);

// Log through the port: the message is formatted and ended with "\n".
void gfx_log(GfxLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
