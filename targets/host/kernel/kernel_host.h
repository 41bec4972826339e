// Host-only kernel controls for the device executable and tests.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks the scheduler running without parking the calling thread (tests use
// tavi_host_start_detached, which also brings up the core).
void kport_host_start_scheduler_detached(void);
// Starts the tick at this value, to exercise wrap-around.
void kport_host_set_tick_offset(uint32_t offset);

#ifdef __cplusplus
}
#endif
