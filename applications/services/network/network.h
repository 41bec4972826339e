// The TCP/IP stack as a service: started once at boot, then used by every thread that opens sockets.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Carries no data: its existence means the stack runs.
#define RECORD_NETWORK "network"

// Start-up hook: starts the stack's core thread, waits until it runs and creates the record "network". A core
// thread that does not come up stops the system.
void network_on_system_start(void);

// Every thread that uses the socket layer calls this once on entry and the other once before it ends: they
// create and free the thread's own socket semaphore.
void network_init_current_thread(void);
void network_deinit_current_thread(void);

#ifdef __cplusplus
}
#endif
