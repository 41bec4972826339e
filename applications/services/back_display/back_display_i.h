// The back display service's parts, for its own start and its tests.
#pragma once

#include "back_display.h"

// Creates the service's state and brings up the panel on the calling thread, without the frame-sync interrupt.
BackDisplaySrv* back_display_alloc(void);
// Releases what back_display_alloc made, on the same thread (the service itself runs for good).
void back_display_free(BackDisplaySrv* srv);
// One pass of the service's loop over these BackDisplayEvent bits.
void back_display_process(BackDisplaySrv* srv, uint32_t events);
