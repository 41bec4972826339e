// Starting the core without the boot sequence, for host tests: what the init
// thread would own (the release loop) and the registries come up with it.
#include "tavi_hal_host.h"

#include "kernel_host.h"
#include "tavi/core/log.h"
#include "tavi/core/record.h"
#include "tavi/core/thread.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

extern "C" void tavi_host_start_detached(void) {
    if(kport_is_running()) return;
    kport_host_start_scheduler_detached();
    tavi_thread_init();
    tavi_record_init();
    tavi_log_init();
    tavi_hal_init_early();
    kport_task_create("Init", 4096, TaviThreadPriorityInit, [](void*) { tavi_thread_scrub(); }, nullptr);
}
