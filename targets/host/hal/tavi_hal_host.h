// Host hardware layer controls: the state directory, the console and exit codes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit codes of the device process.
#define TAVI_HOST_EXIT_POWER_OFF 0
#define TAVI_HOST_EXIT_CRASH 70
#define TAVI_HOST_EXIT_RESET 75

// Directory that holds the device's non-volatile state (created when missing).
void tavi_hal_host_set_state_dir(const char* path);
const char* tavi_hal_host_get_state_dir(void);
// Heap region size in bytes (before first use).
void tavi_hal_host_set_heap_size(size_t size);
// Console output file descriptor (1 by default).
void tavi_hal_console_set_fd(int fd);
// After a crash: halt (keep the process for a debugger) instead of exiting.
void tavi_hal_host_set_halt_on_crash(bool halt);
// Starts the scheduler without the boot sequence (tests): the thread release
// loop, the record registry and the console log come up with it; the calling
// thread goes on.
void tavi_host_start_detached(void);
// Called at power-off and reset, before the process ends (e.g. to stop viewers).
typedef void (*TaviHalHostExitHook)(int code);
void tavi_hal_host_set_exit_hook(TaviHalHostExitHook hook);

#ifdef __cplusplus
}
#endif
